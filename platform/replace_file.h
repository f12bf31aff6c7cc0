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
  REPLACE_BACKUP,   // the backup of the old content could not be made
};

// Replaces `name` by `length` bytes with permission bits `mode`. Returns
// REPLACE_DONE, or the failing step with errno set to its reason.
[[nodiscard]] replace_step platform_replace_file(const char* name, const void* bytes, size_t length,
                                                 unsigned mode);

// The streaming form, for content written piece by piece. Open creates the
// temporary file: with `tmp_name` NULL a new unique name beside the target,
// else exactly that name (a file left there by an interrupted run is
// removed first; the new one is created exclusively, never through a
// link). Write appends. Commit flushes and closes the temporary file, makes
// the backup when `backup_name` is given (the old target linked, or copied
// where links are refused, under that name; a missing target needs none),
// renames the temporary file over the target and flushes the directory.
// Every failure before the rename removes the temporary file and leaves the
// target as it was; abort does that on the caller's behalf. Each answers
// REPLACE_DONE or its failing step with errno set.
struct replace_stream {
  int fd;          // the temporary file; -1 when none is open
  char* tmp_name;  // owned (malloc)
  char* name;      // owned copy of the target
};
[[nodiscard]] replace_step replace_stream_open(replace_stream* s, const char* name,
                                               const char* tmp_name, unsigned mode);
[[nodiscard]] replace_step replace_stream_write(replace_stream* s, const void* bytes,
                                                size_t length);
[[nodiscard]] replace_step replace_stream_commit(replace_stream* s, const char* backup_name);
// Closes and removes the temporary file and frees the names; also after a
// commit (then it only frees). Safe on a stream that failed to open.
void replace_stream_abort(replace_stream* s);

// Test hooks: the nth (1 = next) system call of `step` fails with errno
// `err` (nth 0 clears that step); the reset clears every step.
void platform_test_fail_replace(replace_step step, int nth, int err);
void platform_test_replace_reset();

}  // namespace ovk
