/*
 * Checks a lock on a file that shuts out other processes: creating its record, taking it with or
 * without waiting, releasing it, and the messages on failure. A forked child plays the competing
 * process and obeys commands sent over a pipe, so each step of the contest happens in a known
 * order. A hook receives the sleeps of a waiting call, which lets a test record their lengths and
 * free the lock at a chosen moment. A record goes through create, make, release and destroy, and
 * the settings shared by the process are reset around each test.
 */
#include "runtime/dotlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/logger.h"
#include "tests/support/capture.h"

namespace ovk {
namespace {

using test::fd_capture;
using test::temp_dir;

class DotlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_test_reset();
    log_set_name("ovk");
    dotlock_test_reset();
  }
  void TearDown() override {
    // Removed here so that a test that ends early cannot leave its hook behind; record_sleep
    // follows a pointer to a holder that is gone once its test returns.
    platform_set_sleep_hook(nullptr);
    dotlock_test_reset();
    log_test_reset();
  }
  temp_dir dir;
};

// A second process with its own record of the same file, told over a pipe
// to lock ('L'), unlock ('U') or quit ('Q'); it answers each command with
// the result byte, so the parent knows the lock state when it goes on.
class lock_holder {
 public:
  explicit lock_holder(const std::string& name) {
    int to_child[2], to_parent[2];
    if (pipe(to_child) || pipe(to_parent)) ADD_FAILURE() << "pipe";
    pid_ = fork();
    if (pid_ == 0) {
      // If the child kept its own copy of this write end, its read loop would never see the end of
      // the pipe after the parent closes.
      close(to_child[1]);
      close(to_parent[0]);
      // Created after the fork, so the child opens the lock file itself instead of sharing the
      // parent's descriptor.
      dotlock* h = create_dotlock(name.c_str());
      char c;
      while (read(to_child[0], &c, 1) == 1) {
        char ok = 1;
        // A wait of 0 makes a refused lock answer at once; a waiting child would leave the parent
        // blocked in its read.
        if (c == 'L') ok = h && make_dotlock(h, 0) == 0;
        if (c == 'U') ok = h && release_dotlock(h) == 0;
        if (write(to_parent[1], &ok, 1) != 1 || c == 'Q') break;
      }
      // _exit skips the exit handlers and buffered output that the child copied from the test
      // program.
      _exit(0);
    }
    close(to_child[0]);
    close(to_parent[1]);
    cmd_ = to_child[1];
    ack_ = to_parent[0];
  }
  ~lock_holder() {
    if (pid_ > 0) {
      command('Q');
      waitpid(pid_, nullptr, 0);
    }
    close(cmd_);
    close(ack_);
  }
  // False means that the child's call failed or that the pipe broke.
  bool command(char c) {
    char ok = 0;
    return write(cmd_, &c, 1) == 1 && read(ack_, &ok, 1) == 1 && ok;
  }
  void kill_now() {
    kill(pid_, SIGKILL);
    // Waiting for the child ensures that the kill has taken effect before the caller tries the
    // lock.
    waitpid(pid_, nullptr, 0);
    // Tells the destructor to send no 'Q': with the reader gone, that write would raise SIGPIPE.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int cmd_ = -1;
  int ack_ = -1;
};

TEST_F(DotlockTest, CreatesLockFileAndLeavesIt) {
  std::string name = dir.file("pubring.ovk");
  dotlock* h = create_dotlock(name.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::string(h->lockname), name + ".lock");
  struct stat st;
  ASSERT_EQ(stat(h->lockname, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fcntl(h->handle, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(make_dotlock(h, 0), 0);
  EXPECT_EQ(h->locked, 1);
  EXPECT_EQ(release_dotlock(h), 0);
  EXPECT_EQ(h->locked, 0);
  destroy_dotlock(h);
  // The lock file outlives its record, so its existence alone does not mean that anyone holds the
  // lock.
  EXPECT_EQ(stat((name + ".lock").c_str(), &st), 0);
  EXPECT_EQ(create_dotlock(nullptr), nullptr);
}

TEST_F(DotlockTest, CannotCreateLogsAndReturnsNull) {
  std::string name = dir.file("missing/pubring.ovk");
  fd_capture err(2);
  EXPECT_EQ(create_dotlock(name.c_str()), nullptr);
  EXPECT_EQ(err.release(),
            "ovk: can't create `" + name + ".lock': No such file or directory\n");
}

// Both misuses return 0 and only log a line. Locking again with -1 must not wait for the lock the
// record itself holds.
TEST_F(DotlockTest, DoubleLockAndUnlockedReleaseAreHarmless) {
  dotlock* h = create_dotlock(dir.file("x").c_str());
  ASSERT_NE(h, nullptr);
  fd_capture err(2);
  EXPECT_EQ(release_dotlock(h), 0);
  EXPECT_EQ(make_dotlock(h, 0), 0);
  EXPECT_EQ(make_dotlock(h, -1), 0);
  std::string lock = h->lockname;
  EXPECT_EQ(err.release(), "ovk: DBG: oops, `" + lock + "' is not locked\n" +
                               "ovk: DBG: oops, `" + lock + "' is already locked\n");
  destroy_dotlock(h);  // releases the held lock
  lock_holder other(dir.file("x"));
  EXPECT_TRUE(other.command('L'));
}

TEST_F(DotlockTest, DisabledLocksAreDummies) {
  // Must come before the create call, which then marks the record as disabled and makes no lock
  // file.
  disable_dotlock();
  dotlock* h = create_dotlock(dir.file("x").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->disable, 1);
  fd_capture err(2);
  EXPECT_EQ(make_dotlock(h, -1), 0);
  EXPECT_EQ(make_dotlock(h, 0), 0);
  EXPECT_EQ(release_dotlock(h), 0);
  EXPECT_EQ(release_dotlock(h), 0);
  EXPECT_EQ(err.release(), "");
  EXPECT_NE(access(dir.file("x.lock").c_str(), F_OK), 0);
  destroy_dotlock(h);
}

TEST_F(DotlockTest, HeldByAnotherProcessFailsAtOnceWithoutWait) {
  lock_holder other(dir.file("x"));
  ASSERT_TRUE(other.command('L'));
  dotlock* h = create_dotlock(dir.file("x").c_str());
  ASSERT_NE(h, nullptr);
  platform_set_sleep_hook([](unsigned) { FAIL() << "must not sleep"; });
  fd_capture err(2);
  EXPECT_EQ(make_dotlock(h, 0), -1);
  EXPECT_EQ(err.release(), "");
  EXPECT_EQ(h->locked, 0);
  // Once the other process lets go, the same record gets it.
  ASSERT_TRUE(other.command('U'));
  EXPECT_EQ(make_dotlock(h, 0), 0);
  // The exclusion works both ways: now the child is the one refused.
  EXPECT_FALSE(other.command('L'));
}

// The waits lengthen by a second per attempt up to eleven seconds; the lock
// is let go during the last sleep, so the following attempt succeeds.
lock_holder* releasing_holder;
std::vector<unsigned> sleeps;
size_t release_after;

void record_sleep(unsigned ms) {
  sleeps.push_back(ms);
  // The hook runs before the next attempt. With release_after at 3, the third sleep frees the
  // lock, the fourth attempt gets it, and three waiting lines have been logged.
  if (sleeps.size() == release_after) {
    EXPECT_TRUE(releasing_holder->command('U'));
  }
}

TEST_F(DotlockTest, WaitsWithGrowingSleepsUntilReleased) {
  struct row {
    size_t waits;
    std::vector<unsigned> expected;
  };
  // Thirteen waits go past the limit, so 11000 has to repeat instead of growing to 13000.
  const row rows[] = {
      {3, {1000, 2000, 3000}},
      {13, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000, 11000, 11000}},
  };
  lock_holder other(dir.file("x"));
  releasing_holder = &other;
  dotlock* h = create_dotlock(dir.file("x").c_str());
  ASSERT_NE(h, nullptr);
  std::string line = std::string("ovk: waiting for lock ") + h->lockname + "...\n";
  platform_set_sleep_hook(record_sleep);
  // Both rows use the same record, so the second also shows that each call starts again at 1000.
  // The release at the end of a row is what lets the child lock again.
  for (const row& r : rows) {
    ASSERT_TRUE(other.command('L'));
    sleeps.clear();
    release_after = r.waits;
    fd_capture err(2);
    EXPECT_EQ(make_dotlock(h, -1), 0);
    EXPECT_EQ(sleeps, r.expected);
    std::string expected_log;
    for (size_t i = 0; i < r.waits; i++) expected_log += line;
    EXPECT_EQ(err.release(), expected_log);
    EXPECT_EQ(release_dotlock(h), 0);
  }
}

TEST_F(DotlockTest, LockOfKilledProcessIsReleased) {
  lock_holder other(dir.file("x"));
  ASSERT_TRUE(other.command('L'));
  dotlock* h = create_dotlock(dir.file("x").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(make_dotlock(h, 0), -1);
  other.kill_now();
  // The lock ends with its process, though nobody released it.
  EXPECT_EQ(make_dotlock(h, 0), 0);
}

TEST_F(DotlockTest, SystemFailuresAreReported) {
  dotlock* h = create_dotlock(dir.file("x").c_str());
  ASSERT_NE(h, nullptr);
  std::string lock = h->lockname;
  ASSERT_EQ(make_dotlock(h, 0), 0);
  // Closing the descriptor behind the record's back makes the next system call on it fail with
  // EBADF.
  close(h->handle);
  h->handle = -1;
  fd_capture err(2);
  EXPECT_EQ(release_dotlock(h), -1);
  EXPECT_EQ(h->locked, 1);
  // A failed release leaves the record marked as locked. Clearing the mark by hand makes the next
  // call really try, where it would otherwise just report that the lock is already held.
  h->locked = 0;
  EXPECT_EQ(make_dotlock(h, 0), -1);
  EXPECT_EQ(err.release(),
            "ovk: release_dotlock: error removing lockfile `" + lock + "': Bad file descriptor\n" +
                "ovk: lock `" + lock + "' not made: Bad file descriptor\n");
  EXPECT_EQ(log_get_error_count(0), 2);
}

}  // namespace
}  // namespace ovk
