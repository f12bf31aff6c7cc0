// The file layer of the buffers: the bottom filters over descriptors and
// sockets, the handle cache, the openers, the special file names, and the
// operations that reach through a chain to its file.
//
// How the design's Windows conventions map to Linux (all of it is here):
// - A Windows file handle is a POSIX descriptor (int); the invalid handle is
//   -1. Every descriptor opened here is opened with O_CLOEXEC.
// - GetStdHandle (0, 1, 2) is descriptors 0, 1 and 2 themselves; it cannot
//   fail, so its failure line does not exist. file_filter never closes any
//   of the three: closing 2 would let the next open reuse it, and log lines
//   would land in that file.
// - CreateFileA: open existing for reading is open(O_RDONLY), where a
//   directory is refused with EISDIR as CreateFileA refuses it; create
//   always is open(O_WRONLY | O_CREAT | O_TRUNC, 0666) (the caller's umask
//   decides the mode); open existing for read and write is open(O_RDWR).
//   Share modes have no counterpart.
// - ReadFile/WriteFile are read/write, retried on EINTR; a read of 0 bytes
//   is end of file, which also covers the Windows broken-pipe case.
//   SIGPIPE is ignored by platform_init, so a write to a closed pipe is an
//   EPIPE write error. CloseHandle is close.
// - SetFilePointer is lseek; GetFileSizeEx/GetFileSize are fstat (no library
//   lookup is needed). The texts of their failure messages stay as they
//   are, with the descriptor in the place of the handle.
// - The FSYNC control is a real fsync of the named file.
// - File names in the handle cache compare byte for byte ('/' is the only
//   separator); a cached handle is reused only when the name still refers
//   to the same device and inode, and only read handles are ever cached.
// - Special names: "-&N" is descriptor N; a number too large for an int is
//   not a special name (atoi's result would be undefined).
// - osfhandle_to_fd: a handle is already a descriptor; one that is not open
//   is reported and returned unchanged.
// - Sockets are descriptors too: recv/send, and send never raises SIGPIPE.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fault.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/iobuf-private.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

int special_names_enabled = 0;

// ---- system calls, with the test hook for injected failures ----

fault_point injections[IOBUF_TEST_FSYNC + 1];

bool injected(int op) { return fault_hit(injections[op]); }

ssize_t sys_read(int fd, void* buffer, size_t n) {
  if (injected(IOBUF_TEST_READ)) return -1;
  ssize_t r;
  do r = ::read(fd, buffer, n);
  while (r < 0 && errno == EINTR);
  return r;
}

ssize_t sys_write(int fd, const void* buffer, size_t n) {
  if (injected(IOBUF_TEST_WRITE)) return -1;
  ssize_t r;
  do r = ::write(fd, buffer, n);
  while (r < 0 && errno == EINTR);
  return r;
}

// Linux releases the descriptor even when close reports an error, so it
// is never retried.
int sys_close(int fd) {
  if (injected(IOBUF_TEST_CLOSE)) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return ::close(fd);
}

int sys_fsync(int fd) {
  if (injected(IOBUF_TEST_FSYNC)) return -1;
  return ::fsync(fd);
}

// A descriptor where the design prints a handle with %p.
void* handle_ptr(int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd)); }

bool is_standard_fd(int fd) { return fd >= 0 && fd <= 2; }

// Reading never takes a directory, as on the system the design was made for.
int open_for_reading(const char* name) {
  int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd == -1) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

bool same_file(int fd, const char* name) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(name, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// ---- the handle cache ----

struct fd_cache_entry {
  fd_cache_entry* next;
  int handle;     // -1: a free slot
  char name[1];   // NUL-terminated, stored inline
};

fd_cache_entry* fd_cache = nullptr;

// Puts a read handle of `name` into the cache.
void fd_cache_close(const char* name, int fd) {
  for (fd_cache_entry* e = fd_cache; e; e = e->next) {
    if (e->handle == -1 && !std::strcmp(e->name, name)) {
      if (iobuf_debug_mode) log_debug("fd_cache_close (%s) used existing slot\n", name);
      e->handle = fd;
      return;
    }
  }
  if (iobuf_debug_mode) log_debug("fd_cache_close (%s) new slot created\n", name);
  auto* e = static_cast<fd_cache_entry*>(xmalloc(sizeof(fd_cache_entry) + std::strlen(name)));
  std::strcpy(e->name, name);
  e->handle = fd;
  e->next = fd_cache;
  fd_cache = e;
}

// Takes a cached handle of `name` out of the cache: the descriptor, -1
// when there is none (or it no longer is that file).
int fd_cache_open(const char* name) {
  for (fd_cache_entry* e = fd_cache; e; e = e->next) {
    if (e->handle != -1 && !std::strcmp(e->name, name)) {
      int fd = e->handle;
      e->handle = -1;
      if (same_file(fd, name)) {
        if (iobuf_debug_mode) log_debug("fd_cache_open (%s) using cached fp\n", name);
        return fd;
      }
      // The name now refers to another file (a key ring renamed over it).
      ::close(fd);
      break;
    }
  }
  if (iobuf_debug_mode) log_debug("fd_cache_open (%s) not cached\n", name);
  return -1;
}

// ---- the file filter ----

file_filter_ctx* new_file_ctx(int fd, const char* name, int print_only_name, int for_write) {
  auto* ctx = static_cast<file_filter_ctx*>(xmalloc_zeroed(sizeof(file_filter_ctx) + std::strlen(name)));
  ctx->handle = fd;
  ctx->print_only_name = print_only_name;
  ctx->for_write = for_write;
  std::strcpy(ctx->name, name);
  return ctx;
}

int file_filter_release(file_filter_ctx* ctx) {
  int rc = 0;
  int fd = ctx->handle;
  if (!is_standard_fd(fd)) {
    if (iobuf_debug_mode) log_debug("%s: close handle %p\n", ctx->name, handle_ptr(fd));
    if (!ctx->keep_open) {
      if (fd < 0) log_bug_here();
      if (ctx->for_write || ctx->no_cache || !*ctx->name) {
        if (iobuf_debug_mode) log_debug("fd_cache_close (%d) real\n", fd);
        // The last chance to hear of a failed write-back (NFS, quotas):
        // an output file whose close fails is not complete.
        if (sys_close(fd) && ctx->for_write) {
          log_error(_("%s: close failed: %s\n"), ctx->name, system_error_text(errno));
          rc = ERR_FILE_CLOSE;
        }
      } else {
        fd_cache_close(ctx->name, fd);
      }
    }
  }
  xfree(ctx);
  return rc;
}

// The bottom record's file_filter context, or NULL.
file_filter_ctx* bottom_file_ctx(iobuf* a) {
  if (!a) return nullptr;
  iobuf* b = iobuf_bottom(a);
  return b->filter == file_filter ? static_cast<file_filter_ctx*>(b->filter_ctx) : nullptr;
}

sock_filter_ctx* bottom_sock_ctx(iobuf* a) {
  if (!a) return nullptr;
  iobuf* b = iobuf_bottom(a);
  return b->filter == sock_filter ? static_cast<sock_filter_ctx*>(b->filter_ctx) : nullptr;
}

iobuf* new_file_record(int use, int fd, const char* shown, int print_only_name,
                       const char* real_name) {
  iobuf* a = iobuf_alloc(use, IOBUF_BUFFER_SIZE);
  file_filter_ctx* ctx = new_file_ctx(fd, shown, print_only_name, use == IOBUF_USE_OUTPUT);
  if (real_name) a->real_name = xstrdup(real_name);
  iobuf_attach_bottom(a, file_filter, ctx);
  return a;
}

// The descriptor of a special "-&N" name, or -1 for any other name.
int special_fd(const char* name) {
  if (!special_names_enabled || name[0] != '-' || name[1] != '&') return -1;
  const char* digits = name + 2;
  long value = 0;
  for (const char* p = digits; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return -1;
  }
  return static_cast<int>(value);
}

int fsync_file(const char* name) {
  int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  int rc = fd == -1 ? -1 : sys_fsync(fd);
  if (rc) log_error(_("%s: fsync failed: %s\n"), name, system_error_text(errno));
  if (fd != -1) ::close(fd);
  return rc ? -1 : 0;
}

// One read into a filter's buffer, shared by the file and socket filters:
// 0 with bytes, -1 at end of data (remembered), ERR_FILE_READ after
// `report` logged the failure.
template <typename Read, typename Report>
int read_once(int fd, int* eof_seen, unsigned char* buffer, size_t* length, Read rd, Report report) {
  if (!*length) log_bug_here();
  if (*eof_seen) {
    *length = 0;
    return -1;
  }
  ssize_t n = rd(fd, buffer, *length);
  if (n <= 0) {
    if (n < 0)
      report();
    else
      *eof_seen = 1;
    *length = 0;
    return n < 0 ? ERR_FILE_READ : -1;
  }
  *length = static_cast<size_t>(n);
  return 0;
}

// Writes all of a filter's buffer; on failure *length is what was written.
template <typename Write, typename Report>
int write_all(int fd, const unsigned char* buffer, size_t* length, Write wr, Report report) {
  size_t done = 0;
  while (done < *length) {
    ssize_t n = wr(fd, buffer + done, *length - done);
    if (n <= 0) {
      if (!n) errno = ENOSPC;
      report();
      *length = done;
      return ERR_FILE_WRITE;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

ssize_t sock_recv(int sock, void* buffer, size_t n) {
  ssize_t r;
  do r = ::recv(sock, buffer, n, 0);
  while (r < 0 && errno == EINTR);
  return r;
}

ssize_t sock_send(int sock, const void* buffer, size_t n) {
  ssize_t r;
  do r = ::send(sock, buffer, n, MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

int file_filter(void* vctx, int control, iobuf* /*chain*/, unsigned char* buffer,
                size_t* length) {
  auto* ctx = static_cast<file_filter_ctx*>(vctx);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW:
      return read_once(ctx->handle, &ctx->eof_seen, buffer, length, sys_read,
                       [ctx] {
                         log_error(_("%s: read error: %s\n"), ctx->name, system_error_text(errno));
                       });
    case IOBUFCTRL_FLUSH:
      return write_all(ctx->handle, buffer, length, sys_write,
                       [ctx] {
                         log_error(_("%s: write error: %s\n"), ctx->name, system_error_text(errno));
                       });
    case IOBUFCTRL_INIT:
      ctx->eof_seen = ctx->keep_open = ctx->no_cache = 0;
      return 0;
    case IOBUFCTRL_DESCRIBE:
      iobuf_describe_as(buffer, "file_filter(fd)");
      return 0;
    case IOBUFCTRL_FREE:
      return file_filter_release(ctx);
    default:
      return 0;
  }
}

int sock_filter(void* vctx, int control, iobuf* /*chain*/, unsigned char* buffer,
                size_t* length) {
  auto* ctx = static_cast<sock_filter_ctx*>(vctx);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW:
      return read_once(ctx->sock, &ctx->eof_seen, buffer, length, sock_recv,
                       [] { log_error(_("socket read error: ec=%d\n"), errno); });
    case IOBUFCTRL_FLUSH:
      return write_all(ctx->sock, buffer, length, sock_send,
                       [] { log_error(_("socket write error: ec=%d\n"), errno); });
    case IOBUFCTRL_INIT:
      ctx->eof_seen = ctx->keep_open = ctx->no_cache = 0;
      return 0;
    case IOBUFCTRL_DESCRIBE:
      iobuf_describe_as(buffer, "sock_filter");
      return 0;
    case IOBUFCTRL_FREE:
      if (!ctx->keep_open) ::close(ctx->sock);
      xfree(ctx);
      return 0;
    default:
      return 0;
  }
}

int fd_cache_invalidate(const char* name) {
  if (!name) {
    if (iobuf_debug_mode) log_debug("fd_cache_invalidate (all)\n");
    for (fd_cache_entry* e = fd_cache; e; e = e->next) {
      if (e->handle != -1) {
        ::close(e->handle);
        e->handle = -1;
      }
    }
    return 0;
  }
  if (iobuf_debug_mode) log_debug("fd_cache_invalidate (%s)\n", name);
  int rc = 0;
  for (fd_cache_entry* e = fd_cache; e; e = e->next) {
    if (e->handle != -1 && !std::strcmp(e->name, name)) {
      if (iobuf_debug_mode) log_debug("                did (%s)\n", e->name);
      if (sys_close(e->handle)) rc = -1;
      e->handle = -1;
    }
  }
  return rc;
}

// ---- openers ----

void iobuf_enable_special_filenames(int flag) { special_names_enabled = flag; }

bool iobuf_is_special_filename(const char* name) {
  if (!name || !std::strcmp(name, "-")) return true;
  return special_fd(name) != -1;
}

iobuf* iobuf_open(const char* name) {
  iobuf* a;
  if (!name || !std::strcmp(name, "-")) {
    a = new_file_record(IOBUF_USE_INPUT, 0, "[stdin]", 1, nullptr);
  } else {
    int fd = special_fd(name);
    if (fd != -1) return iobuf_fdopen(fd, "rb");
    fd = fd_cache_open(name);
    if (fd != -1 && lseek(fd, 0, SEEK_SET) == static_cast<off_t>(-1)) {
      log_error(_("rewind file failed on handle %p: %s\n"), handle_ptr(fd),
                system_error_text(errno));
      ::close(fd);
      return nullptr;
    }
    if (fd == -1) fd = open_for_reading(name);
    if (fd == -1) return nullptr;
    a = new_file_record(IOBUF_USE_INPUT, fd, name, 0, name);
  }
  if (iobuf_debug_mode) {
    auto* ctx = static_cast<file_filter_ctx*>(a->filter_ctx);
    log_debug("iobuf-%d.%d: open `%s' fd=%d\n", a->serial, a->depth, ctx->name, ctx->handle);
  }
  return a;
}

iobuf* iobuf_create(const char* name) {
  iobuf* a;
  if (!name || !std::strcmp(name, "-")) {
    a = new_file_record(IOBUF_USE_OUTPUT, 1, "[stdout]", 1, nullptr);
  } else {
    int fd = special_fd(name);
    if (fd != -1) return iobuf_fdopen(fd, "wb");
    // Drops cached read handles of the old file; one that fails to close
    // does not stand in the way of the new file.
    (void)fd_cache_invalidate(name);
    // Created exclusively first, so that iobuf_cancel knows whether the
    // file is this run's own; an existing file is truncated. A dangling
    // link falls through to the plain create, which counts as not ours.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
    bool created = true;
    fd = ::open(name, flags | O_CREAT | O_EXCL, 0666);
    if (fd == -1 && errno == EEXIST) {
      created = false;
      fd = ::open(name, flags | O_TRUNC);
      if (fd == -1 && errno == ENOENT) fd = ::open(name, flags | O_CREAT | O_TRUNC, 0666);
    }
    if (fd == -1) return nullptr;
    a = new_file_record(IOBUF_USE_OUTPUT, fd, name, 0, name);
    static_cast<file_filter_ctx*>(a->filter_ctx)->created = created;
  }
  if (iobuf_debug_mode)
    log_debug("iobuf-%d.%d: create `%s'\n", a->serial, a->depth,
              static_cast<file_filter_ctx*>(a->filter_ctx)->name);
  return a;
}

iobuf* iobuf_openrw(const char* name) {
  if (!name) return nullptr;
  (void)fd_cache_invalidate(name);  // as in iobuf_create
  int fd = ::open(name, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd == -1) return nullptr;
  iobuf* a = new_file_record(IOBUF_USE_OUTPUT, fd, name, 0, name);
  if (iobuf_debug_mode) log_debug("iobuf-%d.%d: openrw `%s'\n", a->serial, a->depth, name);
  return a;
}

iobuf* iobuf_fdopen(int fd, const char* mode) {
  int use = std::strchr(mode, 'w') ? IOBUF_USE_OUTPUT : IOBUF_USE_INPUT;
  char shown[32];
  std::snprintf(shown, sizeof shown, "[fd %d]", fd);
  iobuf* a = new_file_record(use, fd, shown, 1, nullptr);
  iobuf_set_no_cache(a);
  if (iobuf_debug_mode) log_debug("iobuf-%d.%d: fdopen `%s'\n", a->serial, a->depth, shown);
  return a;
}

iobuf* iobuf_sockopen(int sock, const char* mode) {
  int use = std::strchr(mode, 'w') ? IOBUF_USE_OUTPUT : IOBUF_USE_INPUT;
  char shown[32];
  std::snprintf(shown, sizeof shown, "[sock %d]", sock);
  iobuf* a = iobuf_alloc(use, IOBUF_BUFFER_SIZE);
  auto* ctx = static_cast<sock_filter_ctx*>(xmalloc_zeroed(sizeof(sock_filter_ctx) + std::strlen(shown)));
  ctx->sock = sock;
  ctx->print_only_name = 1;
  std::strcpy(ctx->name, shown);
  iobuf_attach_bottom(a, sock_filter, ctx);
  if (iobuf_debug_mode) log_debug("iobuf-%d.%d: sockopen `%s'\n", a->serial, a->depth, shown);
  return a;
}

// ---- positioning, queries and control ----

int iobuf_seek(iobuf* a, off_t offset) {
  file_filter_ctx* ctx = bottom_file_ctx(a);
  if (!ctx) return -1;
  if (lseek(ctx->handle, offset, SEEK_SET) == static_cast<off_t>(-1)) {
    log_error(_("SetFilePointer failed on handle %p: %s\n"), handle_ptr(ctx->handle),
              system_error_text(errno));
    return -1;
  }
  if (a->chain) {
    if (iobuf_debug_mode) log_debug("pop_filter called in iobuf_seek - please report\n");
    if (iobuf_pop_all_filters(a)) return -1;  // the head would not read the file
  }
  a->d.len = a->d.start = 0;
  a->read_count = 0;
  a->limit = 0;
  a->slow_path &= ~1;
  a->read_total = static_cast<uint32_t>(offset);
  a->error = 0;
  return 0;
}

int iobuf_get_fd(iobuf* a) {
  file_filter_ctx* ctx = bottom_file_ctx(a);
  return ctx ? ctx->handle : -1;
}

const char* iobuf_get_real_filename(iobuf* a) {
  if (!a) return nullptr;
  if (a->real_name) return a->real_name;
  file_filter_ctx* ctx = bottom_file_ctx(a);
  return ctx && !ctx->print_only_name ? ctx->name : nullptr;
}

const char* iobuf_get_filename(iobuf* a) {
  file_filter_ctx* ctx = bottom_file_ctx(a);
  return ctx ? ctx->name : nullptr;
}

uint32_t iobuf_get_filelength(iobuf* a, int* overflow) {
  if (overflow) *overflow = 0;
  file_filter_ctx* ctx = bottom_file_ctx(a);
  if (!ctx) return 0;
  struct stat st;
  if (fstat(ctx->handle, &st)) {
    log_error(_("GetFileSize for handle %p failed: %s\n"), handle_ptr(ctx->handle),
              system_error_text(errno));
    return 0;
  }
  if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    if (overflow) *overflow = 1;
    return 0;
  }
  return static_cast<uint32_t>(st.st_size);
}

int iobuf_ioctl(iobuf* a, int command, int value, const char* name) {
  int serial = a ? a->serial : -1;
  int depth = a ? a->depth : -1;
  const char* desc = a ? iobuf_desc(a) : "?";
  switch (command) {
    case IOBUF_IOCTL_KEEP_OPEN:
    case IOBUF_IOCTL_NO_CACHE: {
      bool keep = command == IOBUF_IOCTL_KEEP_OPEN;
      if (iobuf_debug_mode)
        log_debug(keep ? "iobuf-%d.%d: ioctl `%s' keep=%d\n" : "iobuf-%d.%d: ioctl `%s' no_cache=%d\n",
                  serial, depth, desc, value);
      if (file_filter_ctx* fc = bottom_file_ctx(a)) {
        (keep ? fc->keep_open : fc->no_cache) = value;
        return 0;
      }
      if (sock_filter_ctx* sc = bottom_sock_ctx(a)) {
        (keep ? sc->keep_open : sc->no_cache) = value;
        return 0;
      }
      return -1;
    }
    case IOBUF_IOCTL_INVALIDATE_CACHE:
      if (iobuf_debug_mode) log_debug("iobuf-*.*: ioctl `%s' invalidate\n", name ? name : "[all]");
      return !a && !value ? fd_cache_invalidate(name) : -1;
    case IOBUF_IOCTL_FSYNC:
      if (iobuf_debug_mode) log_debug("iobuf-*.*: ioctl `%s' fsync\n", name ? name : "<null>");
      return !a && !value && name ? fsync_file(name) : -1;
    default:
      return -1;
  }
}

// A chain without a file descriptor has nothing to keep out of the cache.
void iobuf_set_no_cache(iobuf* a) { (void)iobuf_ioctl(a, IOBUF_IOCTL_NO_CACHE, 1, nullptr); }

int osfhandle_to_fd(int handle, int /*for_write*/) {
  if (is_standard_fd(handle)) return handle;
  if (fcntl(handle, F_GETFD) == -1) log_error(_("failed to translate osfhandle %p\n"), handle_ptr(handle));
  return handle;
}

// ---- test hooks ----

void iobuf_test_reset() {
  (void)fd_cache_invalidate(nullptr);  // 0 for all handles
  while (fd_cache) {
    fd_cache_entry* next = fd_cache->next;
    xfree(fd_cache);
    fd_cache = next;
  }
  iobuf_chain_test_reset();
  special_names_enabled = 0;
  iobuf_debug_mode = 0;
  for (fault_point& p : injections) fault_arm(p, 0, 0);
}

void iobuf_test_fail_syscall(int op, int nth, int err) {
  if (op < IOBUF_TEST_READ || op > IOBUF_TEST_FSYNC) return;
  fault_arm(injections[op], nth, err);
}

}  // namespace ovk
