// The shape the digest, cipher and public-key registries share: a fixed
// table of descriptors, filled once in lookup order from the modules'
// get-info functions, and one lookup by id (or by name, ASCII case ignored)
// that fills the table at its first miss. A descriptor is a plain record
// with at least `name` and `algo`.
//
// Filling is the one gate through which a module reaches callers: a slot
// counts only once its get-info answered a name. A built-in module that
// answers none (3DES after a failed self-test) is an internal error naming
// the registry's fill function; an optional one (a plug-in) is left out.
// Single-threaded; each table is process-wide.
#pragma once

#include <cstddef>
#include <source_location>

#include "runtime/logger.h"
#include "runtime/strgutil.h"

namespace ovk {

template <typename Descriptor, size_t Capacity>
class descriptor_table {
 public:
  using fill_fn = void (*)();
  explicit constexpr descriptor_table(fill_fn fill) : fill_(fill) {}

  // The descriptor of `algo`, or NULL.
  const Descriptor* find(int algo) {
    return lookup([algo](const Descriptor& d) { return d.algo == algo; });
  }
  // The first descriptor whose name equals `name`, ASCII case ignored.
  const Descriptor* find_name(const char* name) {
    return lookup([name](const Descriptor& d) { return !ascii_strcasecmp(d.name, name); });
  }

  bool filled() const { return filled_; }

  // ---- for the registry's fill function ----

  // Empties the table and marks it filled, before any module is asked, so
  // that a lookup made while filling does not start another fill.
  void begin_fill() {
    for (size_t i = 0; i < count_; i++) entries_[i] = Descriptor{};
    count_ = 0;
    filled_ = true;
  }
  // The next free slot, empty but for `algo`, for a get-info function.
  Descriptor& slot(int algo) {
    if (count_ == Capacity) log_bug_here();
    Descriptor& d = entries_[count_];
    d = Descriptor{};
    d.algo = algo;
    return d;
  }
  // Takes the slot when its get-info answered a name. Without one, a
  // built-in module is an internal error reported at the caller as `who`;
  // an optional module's slot is emptied again.
  void add(const char* who, bool optional = false,
           std::source_location at = std::source_location::current()) {
    Descriptor& d = entries_[count_];
    if (d.name) {
      count_++;
      return;
    }
    if (!optional) log_bug_at(at.file_name(), static_cast<int>(at.line()), who);
    d = Descriptor{};
  }

  // Test hook: empty and not filled, as at process start.
  void reset() {
    begin_fill();
    filled_ = false;
  }

 private:
  template <typename Match>
  const Descriptor* lookup(Match match) {
    for (int pass = 0; pass < 2; pass++) {
      for (size_t i = 0; i < count_; i++)
        if (match(entries_[i])) return &entries_[i];
      if (filled_) break;
      fill_();
      filled_ = true;
    }
    return nullptr;
  }

  Descriptor entries_[Capacity]{};
  size_t count_ = 0;
  bool filled_ = false;
  fill_fn fill_;
};

}  // namespace ovk
