/*
 * Writes new content to a temporary file and moves it over the target with rename. A
 * replace_stream goes from open through any number of writes to one commit; platform_replace_file
 * runs that sequence for a single block. In the stream, fd -1 and a NULL tmp_name mark what abort
 * no longer has to close or unlink. Open and commit clean up after their own failures, while a
 * failed write leaves the stream to the caller, who must call abort. Fault points in front of the
 * system calls let tests make a chosen step fail.
 */
#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fault.h"

namespace ovk {

namespace {

fault_point faults[REPLACE_BACKUP + 1];

bool injected(replace_step step) { return fault_hit(faults[step]); }

// Carries on after short writes: if 60 of 100 bytes are accepted, p moves 60 further and n drops
// to 40. The fault point is asked on each pass, not once per buffer.
bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n) {
    ssize_t r = injected(REPLACE_WRITE) ? -1 : write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A zero return from write sets no errno, so one is supplied for the caller to report.
      if (r == 0) errno = EIO;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Flushes the directory that holds `name`, so that a rename into it is
// on disk.
bool sync_directory(const char* name) {
  const char* slash = std::strrchr(name, '/');
  // "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
  std::string dir = !slash ? "." : slash == name ? "/" : std::string(name, slash);
  if (injected(REPLACE_DIRSYNC)) return false;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  int e = errno;
  close(fd);
  errno = e;
  return ok;
}

// Copies the file `from` to the new file `to` (mode of the original),
// flushed; used where the file system refuses hard links.
bool copy_file(const char* from, const char* to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  // O_EXCL makes the copy fail if `to` exists, so make_backup unlinks that name beforehand.
  int out = fstat(in, &st) == 0
                ? open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777)
                : -1;
  bool ok = out >= 0;
  unsigned char buf[65536];
  while (ok) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = write_all(out, buf, static_cast<size_t>(n));
  }
  if (ok && fsync(out) != 0) ok = false;
  int e = errno;
  if (out >= 0 && close(out) != 0) ok = false;
  close(in);
  // Only a file this call created is removed; if open refused, out is -1 and whatever is there
  // stays.
  if (!ok && out >= 0) unlink(to);
  errno = e;
  return ok;
}

// The backup of `name` under `backup`: a second link where the file system
// allows it, else a copy. No target, no backup.
bool make_backup(const char* name, const char* backup) {
  // link fails on an existing name, so the previous backup goes first; having none is fine.
  if (unlink(backup) != 0 && errno != ENOENT) return false;
  if (injected(REPLACE_BACKUP)) return false;
  if (link(name, backup) == 0) return true;
  if (errno == ENOENT) return true;
  if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOTSUP) return false;
  return copy_file(name, backup);
}

char* dup_string(const char* s) {
  char* d = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  if (d) std::strcpy(d, s);
  return d;
}

}  // namespace

replace_step replace_stream_open(replace_stream* s, const char* name, const char* tmp_name,
                                 unsigned mode) {
  s->fd = -1;
  s->name = dup_string(name);
  // The 8 extra bytes hold ".XXXXXX" (7) and the terminating zero.
  s->tmp_name = tmp_name ? dup_string(tmp_name)
                         : static_cast<char*>(std::malloc(std::strlen(name) + 8));
  if (!s->name || !s->tmp_name) {
    replace_stream_abort(s);
    errno = ENOMEM;
    return REPLACE_CREATE;
  }
  int fd = -1;
  if (injected(REPLACE_CREATE)) {
    fd = -1;
  } else if (tmp_name) {
    // Only the holder of the target's lock writes this name, so whatever is
    // there is left over from a run that died.
    if (unlink(s->tmp_name) != 0 && errno != ENOENT) {
      replace_stream_abort(s);
      return REPLACE_CREATE;
    }
    fd = open(s->tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
              static_cast<mode_t>(mode));
  } else {
    std::strcpy(s->tmp_name, name);
    std::strcat(s->tmp_name, ".XXXXXX");
    fd = mkostemp(s->tmp_name, O_CLOEXEC);
  }
  if (fd < 0) {
    int e = errno;
    // Nothing was created, so a file under this name would belong to someone else; with tmp_name
    // NULL abort does not unlink it.
    std::free(s->tmp_name);
    s->tmp_name = nullptr;  // nothing of ours to remove
    replace_stream_abort(s);
    errno = e;
    return REPLACE_CREATE;
  }
  s->fd = fd;
  // The creation mask must not widen or narrow what the caller asked for.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    replace_stream_abort(s);
    errno = e;
    return REPLACE_CREATE;
  }
  return REPLACE_DONE;
}

replace_step replace_stream_write(replace_stream* s, const void* bytes, size_t length) {
  if (s->fd < 0) {
    errno = EBADF;
    return REPLACE_WRITE;
  }
  return write_all(s->fd, static_cast<const unsigned char*>(bytes), length) ? REPLACE_DONE
                                                                             : REPLACE_WRITE;
}

replace_step replace_stream_commit(replace_stream* s, const char* backup_name) {
  if (s->fd < 0) {
    errno = EBADF;
    return REPLACE_CLOSE;
  }
  replace_step failed = REPLACE_DONE;
  // Flushed before the rename, or a crash could leave the target's name on content that never
  // reached the disk.
  if (injected(REPLACE_FSYNC) || fsync(s->fd) != 0) failed = REPLACE_FSYNC;
  int e = errno;
  int closed = close(s->fd);
  // The descriptor is given up whatever close returned; -1 keeps abort from closing a number that
  // may be in use again.
  s->fd = -1;
  if (!failed && (injected(REPLACE_CLOSE) || closed != 0)) {
    failed = REPLACE_CLOSE;
    e = errno;
  }
  // Has to come before the rename, while `name` still refers to the old content.
  if (!failed && backup_name && !make_backup(s->name, backup_name)) {
    failed = REPLACE_BACKUP;
    e = errno;
  }
  if (!failed && (injected(REPLACE_RENAME) || rename(s->tmp_name, s->name) != 0)) {
    failed = REPLACE_RENAME;
    e = errno;
  }
  if (failed) {
    replace_stream_abort(s);
    errno = e;
    return failed;
  }
  // The temporary name is gone: nothing left for abort to remove.
  std::free(s->tmp_name);
  s->tmp_name = nullptr;
  // Reads s->name, so it runs before the abort below frees it.
  bool synced = sync_directory(s->name);
  e = errno;
  replace_stream_abort(s);
  errno = e;
  return synced ? REPLACE_DONE : REPLACE_DIRSYNC;
}

// Keeps errno across its own calls, so it can run between a failure and its report. The reset
// fields leave a second call nothing to do.
void replace_stream_abort(replace_stream* s) {
  int e = errno;
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  if (s->tmp_name) unlink(s->tmp_name);
  std::free(s->tmp_name);
  std::free(s->name);
  s->tmp_name = s->name = nullptr;
  errno = e;
}

replace_step platform_replace_file(const char* name, const void* bytes, size_t length,
                                   unsigned mode) {
  replace_stream s;
  replace_step step = replace_stream_open(&s, name, nullptr, mode);
  if (step) return step;
  step = replace_stream_write(&s, bytes, length);
  if (step) {
    replace_stream_abort(&s);
    return step;
  }
  return replace_stream_commit(&s, nullptr);
}

void platform_test_fail_replace(replace_step step, int nth, int err) {
  if (step > REPLACE_DONE && step <= REPLACE_BACKUP) fault_arm(faults[step], nth, err);
}

void platform_test_replace_reset() {
  for (fault_point& p : faults) fault_arm(p, 0, 0);
}

}  // namespace ovk
