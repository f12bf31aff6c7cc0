// Lock files: the one cross-process guard of files that several ovk runs may
// update at once (key rings, trust database). The lock of "<file>" is an
// open-file-description lock on byte 0 of "<file>.lock"; the file's mere
// presence means nothing, and the kernel drops the lock of a process that
// dies, so a crashed run never leaves a stale lock behind.
//
// A record is made by create_dotlock and freed by destroy_dotlock; the lock
// file stays open (close-on-exec) in between and is never deleted. make_ and
// release_dotlock answer 0 or -1 and log their own failures. After
// disable_dotlock every new record is a dummy whose locks always succeed.
// Within the process there is no locking: one record per guarded file.
#pragma once

namespace ovk {

struct dotlock {
  dotlock* next;   // the process-wide list, newest first
  char* lockname;  // the guarded file's name followed by ".lock"
  int locked;      // 1 while this process holds the lock
  int disable;     // 1 for a dummy record made while locking is off
  int handle;      // the open lock file
};

// Registers the (empty) exit handler on the first call. NULL only does that
// and returns NULL. Otherwise opens, creating it when missing, the lock file
// of `name`; NULL after "can't create" is logged.
[[nodiscard]] dotlock* create_dotlock(const char* name);

// Takes the lock: 0 when held, -1 when not (0/-1, not an ERR_* code). `timeout` -1 waits as long as
// another process holds it, logging each wait; any other value tries once.
[[nodiscard]] int make_dotlock(dotlock* h, long timeout);

// Gives the lock up: 0, or -1 after a logged failure (0/-1 as above).
[[nodiscard]] int release_dotlock(dotlock* h);

// Releases a held lock, closes the lock file and frees the record. NULL does
// nothing.
void destroy_dotlock(dotlock* h);

// Every record created from now on is a dummy; existing ones keep working.
void disable_dotlock();

// The exit handler. Open descriptors and their locks end with the process.
void dotlock_cleanup_at_exit();

// Test hook: destroys every record and switches locking on again.
void dotlock_test_reset();

}  // namespace ovk
