// Buffers over files, descriptors, the standard streams and sockets: the
// openers and special names, the handle cache, positioning and queries,
// the control commands, and the operating system's failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "tests/support/capture.h"
#include "tests/support/script_filter.h"

namespace ovk {
namespace {

using test::fd_capture;
using test::read_file;
using test::script_filter;
using test::script_filter_fn;
using test::temp_dir;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// are in the file before the caller opens it. An existing file is truncated in place and keeps its
// inode. A failed open is silent here and shows up only in the caller's later checks.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Only -1 ends the loop; a short count just leads to the next read. A read error ends the data in
// the same way, so a caller that cares must look at a->error afterwards.
std::string read_all(iobuf* a) {
  std::string out;
  char buf[4096];
  for (int n; (n = iobuf_read(a, buf, sizeof buf)) != -1;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// F_GETFD fails on a closed descriptor and changes nothing on an open one. It tells only that the
// number is in use, not by which file, so ask before another open can take the number again.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

class IobufFileTest : public test::iobuf_fixture {
 protected:
  void SetUp() override {
    iobuf_fixture::SetUp();
    // Without this the write to a pipe with no reader in WriteFailures would kill the process
    // instead of failing with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);  // as platform_init does
  }
  // Googletest builds a new fixture object for each test, so names such as "in" or "data" in one
  // test do not meet those of another.
  temp_dir dir;
};

TEST_F(IobufFileTest, CreateWriteOpenRead) {
  std::string name = dir.file("data");
  std::string data(30000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  iobuf* out = iobuf_create(name.c_str());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->use, IOBUF_USE_OUTPUT);
  EXPECT_STREQ(out->description, "file_filter(fd)");
  // The flag keeps the descriptor from being inherited by a program started with exec. It is
  // checked on the output here and again on the input below.
  EXPECT_EQ(fcntl(iobuf_get_fd(out), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(iobuf_write(out, data.data(), static_cast<unsigned>(data.size())), 0);
  EXPECT_EQ(iobuf_close(out), 0);
  EXPECT_EQ(read_file(name), data);

  iobuf* in = iobuf_open(name.c_str());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->use, IOBUF_USE_INPUT);
  EXPECT_STREQ(iobuf_get_real_filename(in), name.c_str());
  EXPECT_STREQ(iobuf_get_filename(in), name.c_str());
  EXPECT_EQ(fcntl(iobuf_get_fd(in), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Starting from -1 shows that the call really stores 0 and does not just leave the variable
  // alone.
  int overflow = -1;
  EXPECT_EQ(iobuf_get_filelength(in, &overflow), data.size());
  EXPECT_EQ(overflow, 0);
  EXPECT_EQ(read_all(in), data);
  EXPECT_EQ(iobuf_get_fd(in), -1);  // the file filter ended with the data
  EXPECT_EQ(iobuf_close(in), 0);
}

// Writes `text` through a buffer that `name` creates on standard output,
// which it shows as `shown` and without a real file name; what arrived.
std::string write_to_stdout(const char* name, const char* shown, const char* text) {
  // The capture has to stand before the buffer is created, and it is released only after the
  // close, because text still held in the buffer reaches the descriptor at the close at the
  // latest. The function returns a value, so it cannot use ASSERT_ macros and leaves by hand when
  // the create fails.
  fd_capture out(1);
  iobuf* o = iobuf_create(name);
  EXPECT_NE(o, nullptr) << name;
  if (!o) return out.release();
  EXPECT_STREQ(iobuf_get_filename(o), shown);
  EXPECT_EQ(iobuf_get_real_filename(o), nullptr);
  EXPECT_EQ(iobuf_writestr(o, text), 0);
  EXPECT_EQ(iobuf_close(o), 0);
  return out.release();
}

// A null name and "-" select the same standard stream. Closing or cancelling such a buffer must
// leave descriptors 0 and 1 open, since the process goes on using them.
TEST_F(IobufFileTest, StandardStreams) {
  iobuf* in = iobuf_open(nullptr);
  ASSERT_NE(in, nullptr);
  EXPECT_STREQ(iobuf_get_filename(in), "[stdin]");
  EXPECT_EQ(iobuf_get_real_filename(in), nullptr);
  EXPECT_EQ(iobuf_get_fd(in), 0);
  EXPECT_EQ(iobuf_close(in), 0);
  in = iobuf_open("-");
  EXPECT_STREQ(iobuf_get_filename(in), "[stdin]");
  EXPECT_EQ(iobuf_close(in), 0);
  EXPECT_TRUE(fd_open(0));

  EXPECT_EQ(write_to_stdout("-", "[stdout]", "to stdout\n"), "to stdout\n");
  fd_capture out(1);
  EXPECT_EQ(iobuf_cancel(iobuf_create(nullptr)), 0);  // removes nothing
  EXPECT_EQ(out.release(), "");
  EXPECT_TRUE(fd_open(1));
}

// The two columns are the results with special names switched off and on. A null name and "-" do
// not depend on the switch. The "-&" forms need it, and what follows must be empty or a plain
// decimal number: "-&5" passes, while "-&12x" has a trailing letter, "-&-1" a sign, and
// "-&99999999999" does not fit a 32-bit int. The prefix must also stand at the very start, so
// "--&5" is an ordinary name.
TEST_F(IobufFileTest, SpecialFilenames) {
  struct row {
    const char* name;
    int disabled;
    int enabled;
  };
  const row rows[] = {
      {nullptr, 1, 1}, {"-", 1, 1},      {"-&", 0, 1},     {"-&5", 0, 1},
      {"-&12x", 0, 0}, {"-&-1", 0, 0},   {"-&99999999999", 0, 0},
      {"&5", 0, 0},    {"--&5", 0, 0},   {"file", 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name ? r.name : "NULL");
    iobuf_enable_special_filenames(0);
    EXPECT_EQ(iobuf_is_special_filename(r.name), r.disabled);
    iobuf_enable_special_filenames(1);
    EXPECT_EQ(iobuf_is_special_filename(r.name), r.enabled);
  }
}

TEST_F(IobufFileTest, SpecialNamesOpenDescriptors) {
  // With the switch off, "-&1" would be taken for an ordinary file name.
  iobuf_enable_special_filenames(1);
  // Standard output through "-&1": written, never cached, never closed.
  EXPECT_EQ(write_to_stdout("-&1", "[fd 1]", "via fd 1"), "via fd 1");
  // "-&2" must not close standard error: the next open would take its
  // number and log lines would land in that file.
  {
    fd_capture err(2);
    iobuf* o = iobuf_create("-&2");
    ASSERT_EQ(iobuf_writestr(o, "via fd 2"), 0);
    EXPECT_EQ(iobuf_close(o), 0);
    EXPECT_TRUE(fd_open(2));
    EXPECT_EQ(err.release(), "via fd 2");
  }
  // Any other number is that descriptor, closed at the end.
  std::string name = dir.file("in");
  write_file(name, "from a descriptor");
  int fd = ::open(name.c_str(), O_RDONLY);
  // The number is whatever the system handed out, so the name is built from it; descriptor 5 gives
  // "-&5".
  std::string special = "-&" + std::to_string(fd);
  iobuf* in = iobuf_open(special.c_str());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(iobuf_get_fd(in), fd);
  EXPECT_EQ(read_all(in), "from a descriptor");
  EXPECT_EQ(iobuf_close(in), 0);
  // The buffer took over the descriptor and closed it, so the test must not close it a second
  // time.
  EXPECT_FALSE(fd_open(fd));
}

// Follows one name through the cache: a closed read handle is kept, handed out again from the
// start of the file, passed over once the name means another file, and dropped when the name is
// created anew.
TEST_F(IobufFileTest, HandleCacheReusesReadHandlesOfTheSameFile) {
  std::string name = dir.file("ring");
  write_file(name, "first contents");
  iobuf* a = iobuf_open(name.c_str());
  int fd = iobuf_get_fd(a);
  char buf[5];
  // Reading a part moves the file position away from 0, so the full text after the second open
  // proves that the cached handle was rewound.
  ASSERT_EQ(iobuf_read(a, buf, 5), 5);
  EXPECT_EQ(iobuf_close(a), 0);
  EXPECT_TRUE(fd_open(fd));  // kept in the cache

  a = iobuf_open(name.c_str());
  EXPECT_EQ(iobuf_get_fd(a), fd);
  EXPECT_EQ(read_all(a), "first contents");  // rewound
  EXPECT_EQ(iobuf_close(a), 0);

  // A file renamed over the name is not read through the old handle.
  std::string fresh = dir.file("ring.tmp");
  write_file(fresh, "second contents");
  // The rename puts a different inode under the name while the cached descriptor still refers to
  // the old one. Rewriting the file in place would not show the difference, because the old
  // descriptor would then see the new bytes too.
  ASSERT_EQ(std::rename(fresh.c_str(), name.c_str()), 0);
  a = iobuf_open(name.c_str());
  EXPECT_EQ(read_all(a), "second contents");
  EXPECT_EQ(iobuf_close(a), 0);

  // Creating the name closes its cached handle first.
  a = iobuf_open(name.c_str());
  EXPECT_EQ(iobuf_close(a), 0);
  // Debug output is on only around the create, so the "did" line in the capture can come only from
  // dropping the handle that was cached just above.
  iobuf_debug_mode = 1;
  fd_capture err(2);
  iobuf* o = iobuf_create(name.c_str());
  EXPECT_NE(err.release().find("DBG:                 did (" + name + ")\n"), std::string::npos);
  iobuf_debug_mode = 0;
  ASSERT_EQ(iobuf_writestr(o, "third"), 0);
  // The number has to be fetched before the close, as the buffer may not be used after it.
  int out_fd = iobuf_get_fd(o);
  EXPECT_EQ(iobuf_close(o), 0);
  // Write handles are never cached: an open after a write reads the file.
  EXPECT_FALSE(fd_open(out_fd));
  a = iobuf_open(name.c_str());
  EXPECT_EQ(read_all(a), "third");
  EXPECT_EQ(iobuf_close(a), 0);
}

// With a name, invalidation closes the cached handle of that file alone; with a null name it
// closes what is left. A value other than 0 is refused.
TEST_F(IobufFileTest, InvalidatingTheCache) {
  std::string one = dir.file("one"), two = dir.file("two");
  write_file(one, "1");
  write_file(two, "2");
  iobuf* a = iobuf_open(one.c_str());
  iobuf* b = iobuf_open(two.c_str());
  int fa = iobuf_get_fd(a), fb = iobuf_get_fd(b);
  EXPECT_EQ(iobuf_close(a), 0);
  EXPECT_EQ(iobuf_close(b), 0);
  EXPECT_EQ(iobuf_ioctl(nullptr, IOBUF_IOCTL_INVALIDATE_CACHE, 0, one.c_str()), 0);
  EXPECT_FALSE(fd_open(fa));
  EXPECT_TRUE(fd_open(fb));
  EXPECT_EQ(iobuf_ioctl(nullptr, IOBUF_IOCTL_INVALIDATE_CACHE, 0, nullptr), 0);
  EXPECT_FALSE(fd_open(fb));
  EXPECT_EQ(iobuf_ioctl(nullptr, IOBUF_IOCTL_INVALIDATE_CACHE, 1, nullptr), -1);

  // A failing close of a cached handle is reported by the result.
  a = iobuf_open(one.c_str());
  EXPECT_EQ(iobuf_close(a), 0);
  // The counter picks which coming call of that kind fails, here the very next close. It is armed
  // after iobuf_close, which only moves the handle into the cache; the real close happens in the
  // invalidation.
  iobuf_test_fail_syscall(IOBUF_TEST_CLOSE, 1, EIO);
  EXPECT_EQ(fd_cache_invalidate(one.c_str()), -1);
  // The failure is reported once; asking again for the same name succeeds.
  EXPECT_EQ(fd_cache_invalidate(one.c_str()), 0);
}

TEST_F(IobufFileTest, ControlCommands) {
  std::string name = dir.file("f");
  write_file(name, "abc");
  iobuf* t = iobuf_temp();
  // The commands differ in what they act on. Keep-open and no-cache need a buffer over a file, so
  // both a null buffer and the temporary one give -1. Invalidate and fsync work on a name and want
  // a null buffer and the value 0; fsync also needs the name itself.
  struct row {
    iobuf* a;
    int command, value;
    const char* name;
    int expected;
  };
  const row rows[] = {
      {nullptr, IOBUF_IOCTL_KEEP_OPEN, 1, nullptr, -1},
      {t, IOBUF_IOCTL_KEEP_OPEN, 1, nullptr, -1},
      {t, IOBUF_IOCTL_NO_CACHE, 1, nullptr, -1},
      {t, IOBUF_IOCTL_INVALIDATE_CACHE, 0, nullptr, -1},
      {nullptr, IOBUF_IOCTL_FSYNC, 0, name.c_str(), 0},
      {nullptr, IOBUF_IOCTL_FSYNC, 0, nullptr, -1},
      {nullptr, IOBUF_IOCTL_FSYNC, 1, name.c_str(), -1},
      {t, IOBUF_IOCTL_FSYNC, 0, name.c_str(), -1},
      {nullptr, 5, 0, nullptr, -1},
  };
  for (const row& r : rows) EXPECT_EQ(iobuf_ioctl(r.a, r.command, r.value, r.name), r.expected);
  EXPECT_EQ(iobuf_close(t), 0);

  // Keep open: the descriptor survives the close, in no cache.
  iobuf* a = iobuf_open(name.c_str());
  int fd = iobuf_get_fd(a);
  EXPECT_EQ(iobuf_ioctl(a, IOBUF_IOCTL_KEEP_OPEN, 1, nullptr), 0);
  EXPECT_EQ(iobuf_close(a), 0);
  EXPECT_TRUE(fd_open(fd));
  a = iobuf_open(name.c_str());
  // The kept descriptor is still open and was not cached, so the new open must get another number.
  // From here on it belongs to the test, which closes it by hand.
  EXPECT_NE(iobuf_get_fd(a), fd);
  ::close(fd);
  // No cache: closed for real.
  fd = iobuf_get_fd(a);
  // Without this the close would leave the handle in the cache, as in the handle cache test, and
  // the descriptor would stay open.
  iobuf_set_no_cache(a);
  EXPECT_EQ(iobuf_close(a), 0);
  EXPECT_FALSE(fd_open(fd));
}

// The injected EIO comes back as -1 with a log line, which shows that the result of the system
// call is looked at. The missing file fails without any injection, with the system's own ENOENT.
TEST_F(IobufFileTest, FsyncIsReal) {
  std::string name = dir.file("synced");
  write_file(name, "x");
  EXPECT_EQ(iobuf_ioctl(nullptr, IOBUF_IOCTL_FSYNC, 0, name.c_str()), 0);
  iobuf_test_fail_syscall(IOBUF_TEST_FSYNC, 1, EIO);
  fd_capture err(2);
  EXPECT_EQ(iobuf_ioctl(nullptr, IOBUF_IOCTL_FSYNC, 0, name.c_str()), -1);
  EXPECT_EQ(iobuf_ioctl(nullptr, IOBUF_IOCTL_FSYNC, 0, dir.file("missing").c_str()), -1);
  EXPECT_EQ(err.release(), "?: " + name + ": fsync failed: Input/output error\n?: " +
                               dir.file("missing") + ": fsync failed: No such file or directory\n");
}

// On Linux a plain read-only open() of a directory succeeds, so EISDIR in the first row has to
// come from a check in the opener itself.
TEST_F(IobufFileTest, OpenFailures) {
  struct row {
    std::string name;
    bool create;
    int expected_errno;
  };
  const row rows[] = {
      {dir.path(), false, EISDIR},
      {dir.path(), true, EISDIR},
      {dir.file("missing"), false, ENOENT},
      {dir.file("no/such/dir"), true, ENOENT},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fd_capture err(2);
    errno = 0;
    iobuf* a = r.create ? iobuf_create(r.name.c_str()) : iobuf_open(r.name.c_str());
    // errno is saved at once, since the assertions below may make calls that change it.
    int e = errno;
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(e, r.expected_errno);
    EXPECT_EQ(err.release(), "");  // the callers report it
  }
  EXPECT_EQ(iobuf_openrw(nullptr), nullptr);
  EXPECT_EQ(iobuf_openrw(dir.file("missing").c_str()), nullptr);
}

TEST_F(IobufFileTest, WriteFailures) {
  // A full device and a pipe without a reader fail the flush; the close
  // says so too, so that a truncated file never looks complete.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  std::string fd_name = "[fd " + std::to_string(pipe_fds[1]) + "]";
  // Each row opens its target through a lambda without captures, which converts to a plain
  // function pointer. The first one ignores the pipe descriptor it is given.
  struct row {
    iobuf* (*open)(int fd);
    std::string shown;
    const char* reason;
  };
  const row rows[] = {
      {[](int) { return iobuf_create("/dev/full"); }, "/dev/full", "No space left on device"},
      {[](int fd) { return iobuf_fdopen(fd, "wb"); }, fd_name, "Broken pipe"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.shown);
    log_test_reset();
    iobuf* a = r.open(pipe_fds[1]);
    ASSERT_NE(a, nullptr);
    std::string data(100, 'd');
    ASSERT_EQ(iobuf_write(a, data.data(), static_cast<unsigned>(data.size())), 0);
    fd_capture err(2);
    // The 100 bytes are still in the buffer after the write, so the write succeeds and the
    // device's refusal first appears here.
    EXPECT_EQ(iobuf_flush(a), ERR_FILE_WRITE);
    EXPECT_EQ(a->error, 1);
    // The record is already marked with an error but still takes bytes. They give the close
    // something to flush, which fails again: hence the write error line twice in the expected log,
    // then the line of the close itself.
    ASSERT_EQ(iobuf_write(a, data.data(), static_cast<unsigned>(data.size())), 0);
    EXPECT_EQ(iobuf_close(a), ERR_FILE_WRITE);
    std::string line = "?: " + r.shown + ": write error: " + r.reason + "\n";
    EXPECT_EQ(err.release(), line + line + "?: iobuf_flush failed on close: file write error\n");
  }
}

TEST_F(IobufFileTest, FailedCloseOfAnOutputFileIsAnError) {
  std::string name = dir.file("out");
  iobuf* a = iobuf_create(name.c_str());
  ASSERT_EQ(iobuf_writestr(a, "all of it"), 0);
  // Armed after the data is buffered, so the first close that fails is that of the output file. An
  // operating system may report a lost write only at this point, so the result must reach the
  // caller.
  iobuf_test_fail_syscall(IOBUF_TEST_CLOSE, 1, EIO);
  fd_capture err(2);
  EXPECT_EQ(iobuf_close(a), ERR_FILE_CLOSE);
  EXPECT_EQ(err.release(), "?: " + name + ": close failed: Input/output error\n"
                           "?: IOBUFCTRL_FREE failed on close: file close error\n");
}

TEST_F(IobufFileTest, ReadErrorEndsTheDataAndMarksTheRecord) {
  std::string name = dir.file("in");
  write_file(name, std::string(10000, 'r'));
  iobuf* a = iobuf_open(name.c_str());
  // The first read fills one buffer and the second fails, so the caller gets exactly
  // IOBUF_BUFFER_SIZE of the 10000 bytes. The close still returns 0, which leaves a->error as the
  // way to tell this from a normal end.
  iobuf_test_fail_syscall(IOBUF_TEST_READ, 2, EIO);
  fd_capture err(2);
  EXPECT_EQ(read_all(a).size(), IOBUF_BUFFER_SIZE);
  EXPECT_EQ(a->error, 1);
  EXPECT_EQ(err.release(), "?: " + name + ": read error: Input/output error\n");
  EXPECT_EQ(iobuf_close(a), 0);
}

TEST_F(IobufFileTest, CancelRemovesOnlyTheFileItWrote) {
  std::string name = dir.file("partial");
  iobuf* a = iobuf_create(name.c_str());
  // A filter above the file shows that the cancel message passes through the whole chain, and
  // reaches it exactly once.
  script_filter f;
  f.pass_through = true;
  ASSERT_EQ(iobuf_push_filter(a, script_filter_fn, &f), 0);
  ASSERT_EQ(iobuf_writestr(a, "half"), 0);
  EXPECT_EQ(iobuf_cancel(a), 0);
  EXPECT_EQ(f.count(IOBUFCTRL_CANCEL), 1);
  EXPECT_FALSE(std::filesystem::exists(name));

  // A file that existed before is truncated but never removed.
  write_file(name, "old");
  a = iobuf_create(name.c_str());
  ASSERT_EQ(iobuf_writestr(a, "half"), 0);
  EXPECT_EQ(iobuf_cancel(a), 0);
  EXPECT_TRUE(std::filesystem::exists(name));
  // Removed by hand so that the next create makes the file itself. Otherwise it would count as one
  // that existed before, and the case below would prove nothing.
  ASSERT_EQ(std::remove(name.c_str()), 0);

  // A file that took the name meanwhile stays.
  a = iobuf_create(name.c_str());
  std::string other = dir.file("other");
  write_file(other, "keep me");
  // The name now leads to another inode than the one the buffer is writing, so the name alone must
  // not decide what is removed.
  ASSERT_EQ(std::rename(other.c_str(), name.c_str()), 0);
  EXPECT_EQ(iobuf_cancel(a), 0);
  EXPECT_EQ(read_file(name), "keep me");

  // Input is only closed.
  a = iobuf_open(name.c_str());
  EXPECT_EQ(iobuf_cancel(a), 0);
  EXPECT_TRUE(std::filesystem::exists(name));
  EXPECT_EQ(iobuf_cancel(nullptr), 0);
}

// The digits "6789" stand at offsets 6 to 9, so each names its own position. Four characters
// replace four, and the length stays 20000.
TEST_F(IobufFileTest, SeekPositionsTheFile) {
  std::string name = dir.file("s");
  std::string data(20000, '0');
  data.replace(6, 4, "6789");
  write_file(name, data);
  iobuf* a = iobuf_open(name.c_str());
  script_filter f;
  f.pass_through = true;
  ASSERT_EQ(iobuf_push_filter(a, script_filter_fn, &f), 0);
  // This get fills the buffers ahead of the position, so the seek must also throw away what they
  // hold; otherwise old bytes would come before those at offset 6.
  EXPECT_EQ(iobuf_get(a), '0');
  iobuf_set_limit(a, 1);
  EXPECT_EQ(iobuf_seek(a, 6), 0);  // pops the filter, drops the limit
  EXPECT_EQ(a->chain, nullptr);
  EXPECT_EQ(a->slow_path, 0);
  EXPECT_EQ(iobuf_tell(a), 6u);
  EXPECT_EQ(read_all(a), data.substr(6));
  EXPECT_EQ(iobuf_seek(a, 0), -1);  // the file filter has ended
  EXPECT_EQ(iobuf_close(a), 0);

  iobuf* t = iobuf_temp();
  EXPECT_EQ(iobuf_seek(t, 0), -1);
  int overflow = -1;
  EXPECT_EQ(iobuf_get_filelength(t, &overflow), 0u);
  EXPECT_EQ(overflow, 0);
  EXPECT_EQ(iobuf_get_fd(t), -1);
  EXPECT_EQ(iobuf_get_filename(t), nullptr);
  EXPECT_EQ(iobuf_get_real_filename(t), nullptr);
  EXPECT_EQ(iobuf_close(t), 0);

  // A pipe cannot be positioned.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  a = iobuf_fdopen(p[0], "rb");
  fd_capture err(2);
  EXPECT_EQ(iobuf_seek(a, 0), -1);
  EXPECT_NE(err.release().find("SetFilePointer failed on handle 0x"), std::string::npos);
  EXPECT_EQ(iobuf_close(a), 0);
  ::close(p[1]);
}

// The length is 2^32 + 1, whose low 32 bits are 1. Expecting 0 together with the overflow flag
// shows that the cut-off value is not returned as if it were a length. The file is sparse, so no 4
// GiB are written.
TEST_F(IobufFileTest, LengthAboveFourGibibytesOverflows) {
  std::string name = dir.file("sparse");
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(ftruncate(fd, (off_t{1} << 32) + 1), 0);
  ::close(fd);
  iobuf* a = iobuf_open(name.c_str());
  int overflow = 0;
  EXPECT_EQ(iobuf_get_filelength(a, &overflow), 0u);
  EXPECT_EQ(overflow, 1);
  EXPECT_EQ(iobuf_close(a), 0);
}

// Writing starts at offset 0 without truncating: "XY" replaces "ab" and the other four bytes stay.
TEST_F(IobufFileTest, OpenForReadingAndWriting) {
  std::string name = dir.file("rw");
  write_file(name, "abcdef");
  iobuf* a = iobuf_openrw(name.c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->use, IOBUF_USE_OUTPUT);
  ASSERT_EQ(iobuf_writestr(a, "XY"), 0);
  EXPECT_EQ(iobuf_close(a), 0);
  EXPECT_EQ(read_file(name), "XYcdef");
}

TEST_F(IobufFileTest, Sockets) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  iobuf* out = iobuf_sockopen(sv[0], "w");
  iobuf* in = iobuf_sockopen(sv[1], "r");
  EXPECT_STREQ(out->description, "sock_filter");
  EXPECT_EQ(iobuf_get_fd(out), -1);
  EXPECT_EQ(iobuf_ioctl(out, IOBUF_IOCTL_KEEP_OPEN, 0, nullptr), 0);
  ASSERT_EQ(iobuf_writestr(out, "over a socket"), 0);
  // The order matters: closing the sender closes its end of the pair, and that is what gives
  // read_all its end of data. With the sender open, the read would wait forever. The 13 bytes fit
  // in the socket's own buffer, so one thread can do both sides.
  EXPECT_EQ(iobuf_close(out), 0);
  EXPECT_EQ(read_all(in), "over a socket");
  EXPECT_EQ(iobuf_close(in), 0);
}

TEST_F(IobufFileTest, DescriptorTranslation) {
  fd_capture err(2);
  for (int fd : {0, 1, 2}) EXPECT_EQ(osfhandle_to_fd(fd, 0), fd);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(osfhandle_to_fd(p[1], 1), p[1]);
  EXPECT_EQ(err.text(), "");
  ::close(p[0]);
  ::close(p[1]);
  // After the close the same number is no longer valid. It is still returned unchanged, and the
  // failure shows only in the log, so nothing may open a descriptor in between and take the
  // number.
  EXPECT_EQ(osfhandle_to_fd(p[1], 1), p[1]);
  EXPECT_NE(err.release().find("failed to translate osfhandle 0x"), std::string::npos);
}

// Two rounds of open and close walk the cache through its states: the first open finds nothing and
// its close makes a slot, the second open uses the handle and its close goes back to the same
// slot. The invalidation then empties it. The check looks for each line anywhere in the log and
// does not test their order.
TEST_F(IobufFileTest, OpenerDebugLines) {
  std::string name = dir.file("dbg");
  write_file(name, "x");
  iobuf_debug_mode = 1;
  fd_capture err(2);
  iobuf* a = iobuf_open(name.c_str());
  int fd = iobuf_get_fd(a);
  EXPECT_EQ(iobuf_close(a), 0);
  a = iobuf_open(name.c_str());
  EXPECT_EQ(iobuf_close(a), 0);
  EXPECT_EQ(iobuf_ioctl(nullptr, IOBUF_IOCTL_INVALIDATE_CACHE, 0, name.c_str()), 0);
  std::string log = err.release();
  iobuf_debug_mode = 0;
  for (std::string line :
       {"DBG: fd_cache_open (" + name + ") not cached\n",
        "DBG: iobuf-1.0: open `" + name + "' fd=" + std::to_string(fd) + "\n",
        "DBG: fd_cache_close (" + name + ") new slot created\n",
        "DBG: fd_cache_open (" + name + ") using cached fp\n",
        "DBG: fd_cache_close (" + name + ") used existing slot\n",
        "DBG: iobuf-*.*: ioctl `" + name + "' invalidate\n",
        "DBG: fd_cache_invalidate (" + name + ")\n", "DBG:                 did (" + name + ")\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

}  // namespace
}  // namespace ovk
