// Replacing a file whole: every step can be made to fail on its nth call,
// and each failure before the rename leaves the old file and no temporary
// file; a failed flush of the directory is reported after the rename.
#include "platform/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/capture.h"

namespace ovk {
namespace {

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_test_replace_reset(); }
  void TearDown() override { platform_test_replace_reset(); }

  static replace_step replace(const std::string& name, const std::string& text) {
    return platform_replace_file(name.c_str(), text.data(), text.size(), 0600);
  }
  size_t entries() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, n++;
    return n;
  }

  test::temp_dir dir;
};

TEST_F(ReplaceFileTest, ReplacesAndSetsTheMode) {
  std::string name = dir.file("seed");
  ASSERT_EQ(replace(name, "first"), REPLACE_DONE);
  ASSERT_EQ(chmod(name.c_str(), 0644), 0);
  ASSERT_EQ(replace(name, "second"), REPLACE_DONE);
  EXPECT_EQ(test::read_file(name), "second");
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(), 1u);

  // A bare name lives in the current directory, which is flushed too.
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  platform_test_fail_replace(REPLACE_DIRSYNC, 2, EIO);
  EXPECT_EQ(replace("seed", "third"), REPLACE_DONE);
  EXPECT_EQ(replace("seed", "fourth"), REPLACE_DIRSYNC);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_EQ(test::read_file(name), "fourth");
}

TEST_F(ReplaceFileTest, EveryStepFailsOnItsNthCall) {
  const replace_step steps[] = {REPLACE_CREATE, REPLACE_WRITE, REPLACE_FSYNC, REPLACE_CLOSE,
                                REPLACE_RENAME, REPLACE_DIRSYNC};
  std::string name = dir.file("seed");
  for (replace_step step : steps) {
    for (int nth : {1, 2}) {
      SCOPED_TRACE("step " + std::to_string(step) + ", call " + std::to_string(nth));
      ASSERT_EQ(replace(name, "old"), REPLACE_DONE);
      platform_test_fail_replace(step, nth, ENOSPC);
      if (nth == 2) {
        ASSERT_EQ(replace(name, "kept"), REPLACE_DONE);
      }
      errno = 0;
      EXPECT_EQ(replace(name, "new"), step);
      EXPECT_EQ(errno, ENOSPC);
      // Before the rename the old content stays; after it the new one is in
      // place and only its durability is in doubt.
      std::string before = nth == 2 ? "kept" : "old";
      EXPECT_EQ(test::read_file(name), step == REPLACE_DIRSYNC ? "new" : before);
      EXPECT_EQ(entries(), 1u) << "a temporary file was left";
      // The failure was used up: the next replacement succeeds.
      EXPECT_EQ(replace(name, "after"), REPLACE_DONE);
      EXPECT_EQ(test::read_file(name), "after");
    }
  }
}

TEST_F(ReplaceFileTest, MissingDirectoryFailsAtCreate) {
  errno = 0;
  EXPECT_EQ(replace(dir.file("none/seed"), "x"), REPLACE_CREATE);
  EXPECT_EQ(errno, ENOENT);
}

// The streaming form with a fixed temporary name and a backup: a stale
// temporary file (even a link to elsewhere) is removed, not written
// through; the backup holds the old content; a failure at the backup or
// later leaves the target and no temporary file.
TEST_F(ReplaceFileTest, StreamWithNamedTemporaryAndBackup) {
  std::string name = dir.file("ring.ovk"), tmp = dir.file("ring.tmp"), bak = dir.file("ring.bak");
  std::string victim = dir.file("victim");
  ASSERT_EQ(replace(name, "old"), REPLACE_DONE);
  ASSERT_EQ(replace(victim, "untouched"), REPLACE_DONE);
  ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);

  auto stream = [&](const char* text, const char* backup) {
    replace_stream s;
    replace_step step = replace_stream_open(&s, name.c_str(), tmp.c_str(), 0600);
    if (step) return step;
    step = replace_stream_write(&s, text, 2);
    if (!step) step = replace_stream_write(&s, text + 2, std::strlen(text) - 2);
    if (step) {
      replace_stream_abort(&s);
      return step;
    }
    return replace_stream_commit(&s, backup);
  };
  ASSERT_EQ(stream("new", bak.c_str()), REPLACE_DONE);
  EXPECT_EQ(test::read_file(name), "new");
  EXPECT_EQ(test::read_file(bak), "old");
  EXPECT_EQ(test::read_file(victim), "untouched");
  EXPECT_FALSE(std::filesystem::exists(tmp));

  for (replace_step step : {REPLACE_WRITE, REPLACE_FSYNC, REPLACE_BACKUP, REPLACE_RENAME}) {
    SCOPED_TRACE("step " + std::to_string(step));
    platform_test_fail_replace(step, 1, EIO);
    EXPECT_EQ(stream("newer", bak.c_str()), step);
    EXPECT_EQ(test::read_file(name), "new");
    EXPECT_FALSE(std::filesystem::exists(tmp));
  }
  // No target yet: no backup, and none needed.
  std::string fresh = dir.file("fresh.ovk");
  replace_stream s;
  ASSERT_EQ(replace_stream_open(&s, fresh.c_str(), nullptr, 0600), REPLACE_DONE);
  ASSERT_EQ(replace_stream_commit(&s, dir.file("fresh.bak").c_str()), REPLACE_DONE);
  EXPECT_EQ(test::read_file(fresh), "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("fresh.bak")));
}

}  // namespace
}  // namespace ovk
