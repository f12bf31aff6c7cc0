// Counts the plain-heap allocations of 64 bytes or more made while a
// malloc_count lives, to show that code keeps secrets out of the plain heap
// (small records, such as the 32-byte integer record, are plain by design).
// This header defines malloc and realloc for the whole program: include it
// in exactly one file of a test program. Under the address sanitizer,
// which brings its own allocator, nothing is counted and OVK_MALLOC_COUNT
// is not defined.
#pragma once

#include <cstddef>

#if !defined(__SANITIZE_ADDRESS__)
#define OVK_MALLOC_COUNT 1

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace ovk::test {

inline bool malloc_counting = false;
inline int malloc_big_count = 0;

// While it lives, big plain allocations are counted in `count()`.
class malloc_count {
 public:
  malloc_count() {
    malloc_big_count = 0;
    malloc_counting = true;
  }
  ~malloc_count() { malloc_counting = false; }
  malloc_count(const malloc_count&) = delete;
  malloc_count& operator=(const malloc_count&) = delete;
  int count() const { return malloc_big_count; }
};

}  // namespace ovk::test

extern "C" void* malloc(size_t n) {
  if (ovk::test::malloc_counting && n >= 64) ovk::test::malloc_big_count++;
  return __libc_malloc(n);
}
extern "C" void* realloc(void* p, size_t n) {
  if (ovk::test::malloc_counting && n >= 64) ovk::test::malloc_big_count++;
  return __libc_realloc(p, n);
}
#endif
