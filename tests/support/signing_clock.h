// A clock and a sleep for the tests of signature making: current_time
// answers a fixed time, and each platform sleep advances it by whole
// seconds instead of waiting, so that signatures made "now" are the same
// bytes in every run.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "runtime/datetime.h"

namespace ovk::test {

class fixed_clock {
 public:
  explicit fixed_clock(uint32_t now) {
    now_ = now;
    sleeps_ = 0;
    datetime_test_set_clock([] { return now_; });
    platform_set_sleep_hook([](unsigned ms) {
      now_ += (ms + 999) / 1000;
      sleeps_++;
    });
  }
  ~fixed_clock() {
    datetime_test_set_clock(nullptr);
    platform_set_sleep_hook(nullptr);
  }
  fixed_clock(const fixed_clock&) = delete;
  fixed_clock& operator=(const fixed_clock&) = delete;
  void set(uint32_t now) { now_ = now; }
  int sleeps() const { return sleeps_; }

 private:
  static inline uint32_t now_ = 0;
  static inline int sleeps_ = 0;
};

}  // namespace ovk::test
