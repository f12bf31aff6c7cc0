// What the tests and fuzz harnesses of the OpenPGP filters share: an input
// that delivers its bytes in chosen pieces, a reader that takes everything
// in chosen pieces, and a fixture that restores the options.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "frontend/services.h"
#include "runtime/iobuf.h"
#include "tests/support/script_filter.h"

namespace ovk::test {

// An input record over `bytes` whose record below delivers them in `cut`'s
// pieces (through `below`, which must outlive the record). NULL when the
// push fails.
inline iobuf* cut_input(const std::string& bytes, script_filter* below, chunker cut) {
  iobuf* in = memory_input(bytes);
  below->pass_through = true;
  below->cut = cut;
  if (iobuf_push_filter(in, script_filter_fn, below)) {
    (void)iobuf_close(in);
    return nullptr;
  }
  return in;
}

// Reads `in` to its end with reads of `cut`'s sizes.
inline std::string read_to_end(iobuf* in, chunker cut) {
  std::string out;
  char buf[9000];
  for (int got; (got = iobuf_read(in, buf, static_cast<unsigned>(cut.next(sizeof buf)))) >= 0;)
    out.append(buf, static_cast<size_t>(got));
  return out;
}

// Reads `in` up to its first short read with reads of `cut`'s sizes: the
// end of a pushed filter's data, where a further read would go on below.
inline std::string read_to_short_read(iobuf* in, chunker cut) {
  std::string out;
  char buf[9000];
  for (;;) {
    unsigned want = static_cast<unsigned>(cut.next(sizeof buf));
    int got = iobuf_read(in, buf, want);
    if (got < 0) break;
    out.append(buf, static_cast<size_t>(got));
    if (static_cast<unsigned>(got) < want) break;
  }
  return out;
}

// The buffer module, the logger and the options as at process start.
class filter_fixture : public iobuf_fixture {
 protected:
  void SetUp() override {
    iobuf_fixture::SetUp();
    saved_ = opt;
  }
  void TearDown() override {
    opt = saved_;
    iobuf_fixture::TearDown();
  }

 private:
  options saved_;
};

}  // namespace ovk::test
