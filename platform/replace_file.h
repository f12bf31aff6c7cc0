// Replacing a small file whole, so that a crash or an error at any point
// leaves either its old content or the new one, never a torn file: the
// bytes go to a new temporary file beside it (created exclusively with the
// given permission bits), are flushed with fsync, and the temporary file is
// renamed over the target. On failure the temporary file is removed and the
// target is left as it was.
#pragma once

#include <cstddef>

namespace ovk {

// The step of a replacement that failed.
enum replace_step {
  REPLACE_DONE = 0,
  REPLACE_CREATE,  // the temporary file could not be created
  REPLACE_WRITE,
  REPLACE_FSYNC,
  REPLACE_CLOSE,
  REPLACE_RENAME,
};

// Replaces `name` by `length` bytes with permission bits `mode`. Returns
// REPLACE_DONE, or the failing step with errno set to its reason.
[[nodiscard]] replace_step platform_replace_file(const char* name, const void* bytes, size_t length,
                                                 unsigned mode);

// Test hook: every later replacement fails at `step` with EIO, until the
// hook is called again with REPLACE_DONE.
void platform_test_fail_replace_at(replace_step step);

}  // namespace ovk
