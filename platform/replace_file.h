// Replacing a small file whole, so that a crash or an error at any point
// leaves either its old content or the new one, never a torn file: the
// bytes go to a new temporary file beside it (created exclusively with the
// given permission bits), are flushed with fsync, the temporary file is
// renamed over the target, and the directory is flushed with fsync so that
// the new name survives a crash. On a failure before the rename the
// temporary file is removed and the target is left as it was; a failure of
// the directory flush comes after the new content is in place.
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
  REPLACE_DIRSYNC,  // renamed, but the directory could not be flushed
};

// Replaces `name` by `length` bytes with permission bits `mode`. Returns
// REPLACE_DONE, or the failing step with errno set to its reason.
replace_step platform_replace_file(const char* name, const void* bytes, size_t length,
                                   unsigned mode);

// Test hooks: the nth (1 = next) system call of `step` fails with errno
// `err` (nth 0 clears that step); the reset clears every step.
void platform_test_fail_replace(replace_step step, int nth, int err);
void platform_test_replace_reset();

}  // namespace ovk
