// Test-only failure injection, one shape for every seam of the lower layers
// (the file filters' system calls, the steps of a file replacement): the
// nth call (1 = the next one) of a step fails with a chosen errno. Product
// code only asks fault_hit at each step; tests arm the points through the
// owning module's test hook.
#pragma once

#include <cerrno>

namespace ovk {

struct fault_point {
  int nth;  // calls until the failing one; 0 when not armed
  int err;  // errno of the failure
};

// Makes the nth later call of `p` fail with `err`; nth 0 disarms it.
inline void fault_arm(fault_point& p, int nth, int err) { p = {nth > 0 ? nth : 0, err}; }

// True, with errno set, when this call is the one armed to fail.
inline bool fault_hit(fault_point& p) {
  if (!p.nth || --p.nth) return false;
  errno = p.err;
  return true;
}

}  // namespace ovk
