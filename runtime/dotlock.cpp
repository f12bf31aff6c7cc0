#include "runtime/dotlock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

dotlock* all_lockfiles = nullptr;
bool never_lock = false;
bool exit_handler_registered = false;

// Waits grow by a second per attempt up to this many seconds.
constexpr unsigned max_wait_seconds = 11;

void at_exit_trampoline() { dotlock_cleanup_at_exit(); }

void unlink_record(dotlock* h) {
  for (dotlock** p = &all_lockfiles; *p; p = &(*p)->next) {
    if (*p == h) {
      *p = h->next;
      return;
    }
  }
}

// One attempt on byte 0. The lock belongs to the open file description, so
// a second process (or a second record of the same file) conflicts with it,
// and it goes away when the last descriptor of the description is closed.
int set_byte_lock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

dotlock* create_dotlock(const char* name) {
  if (!exit_handler_registered) {
    std::atexit(at_exit_trampoline);
    exit_handler_registered = true;
  }
  if (!name) return nullptr;

  dotlock* h = xcalloc_array<dotlock>(1);
  h->handle = -1;
  h->next = all_lockfiles;
  all_lockfiles = h;
  if (never_lock) {
    h->disable = 1;
    return h;
  }

  h->lockname = xstrconcat(name, ".lock", nullptr);
  // Only the owner may open the lock file: anyone who can open it can hold
  // a lock on it and make every writer wait.
  h->handle = open(h->lockname, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (h->handle == -1) {
    log_error(_("can't create `%s': %s\n"), h->lockname, system_error_text(errno));
    unlink_record(h);
    xfree(h->lockname);
    xfree(h);
    return nullptr;
  }
  return h;
}

int make_dotlock(dotlock* h, long timeout) {
  if (!h) log_bug_here();
  if (h->disable) return 0;
  if (h->locked) {
    log_debug("oops, `%s' is already locked\n", h->lockname);
    return 0;
  }
  for (unsigned waits = 0;;) {
    if (set_byte_lock(h->handle, F_WRLCK) == 0) break;
    int e = errno;
    if (e != EAGAIN && e != EACCES) {
      log_error(_("lock `%s' not made: %s\n"), h->lockname, system_error_text(e));
      return -1;
    }
    if (timeout != -1) return -1;
    log_info(_("waiting for lock %s...\n"), h->lockname);
    waits = std::min(waits + 1, max_wait_seconds);
    platform_sleep_ms(waits * 1000);
  }
  h->locked = 1;
  return 0;
}

int release_dotlock(dotlock* h) {
  if (!all_lockfiles) return 0;
  if (!h) log_bug_here();
  if (h->disable) return 0;
  if (!h->locked) {
    log_debug("oops, `%s' is not locked\n", h->lockname);
    return 0;
  }
  if (set_byte_lock(h->handle, F_UNLCK) == -1) {
    log_error("release_dotlock: error removing lockfile `%s': %s\n", h->lockname,
              system_error_text(errno));
    return -1;
  }
  h->locked = 0;
  return 0;
}

void destroy_dotlock(dotlock* h) {
  if (!h) return;
  unlink_record(h);
  if (!h->disable) {
    if (h->locked) set_byte_lock(h->handle, F_UNLCK);
    if (h->handle != -1) close(h->handle);
  }
  xfree(h->lockname);
  xfree(h);
}

void disable_dotlock() { never_lock = true; }

void dotlock_cleanup_at_exit() {}

void dotlock_test_reset() {
  while (all_lockfiles) destroy_dotlock(all_lockfiles);
  never_lock = false;
}

}  // namespace ovk
