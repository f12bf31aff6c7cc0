/*
 * Tests the file helpers: names shown to the user, building and splitting paths, comparing names
 * and files, recognising compressed data, and creating temporary directories. The path functions
 * work on strings alone, apart from the HOME variable, while the others run against real files in
 * a temporary directory. Strings returned by the path functions are allocated and go through take,
 * which copies and frees them.
 */
#include "runtime/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/memory.h"
#include "tests/support/capture.h"
#include "tests/support/env.h"

namespace ovk {
namespace {

std::string take(char* s) {
  std::string r = s;
  xfree(s);
  return r;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FileutilTest, DisplayNames) {
  EXPECT_STREQ(input_display_name(nullptr), "[stdin]");
  EXPECT_STREQ(input_display_name("-"), "[stdin]");
  EXPECT_STREQ(input_display_name("-x"), "-x");
  EXPECT_STREQ(output_display_name(nullptr), "[stdout]");
  EXPECT_STREQ(output_display_name("-"), "[stdout]");
  EXPECT_STREQ(output_display_name("f"), "f");
}

// A leading "~" is replaced by HOME only when it is the whole first part or is followed by a
// slash. The parts are joined with slashes, and the null pointer ends the argument list.
TEST(FileutilTest, BuildFilename) {
  test::env_guard home{"HOME"};
  setenv("HOME", "/h", 1);
  EXPECT_EQ(take(build_filename("~", "x", nullptr)), "/h/x");
  EXPECT_EQ(take(build_filename("~/a", "b", nullptr)), "/h/a/b");
  EXPECT_EQ(take(build_filename("~x", "b", nullptr)), "~x/b");  // another user's home: left
  EXPECT_EQ(take(build_filename("a/~", "b", "c", nullptr)), "a/~/b/c");
  EXPECT_EQ(take(build_filename("a", nullptr)), "a");
  home.clear();
  // Without HOME there is nothing to put in, so the tilde stays.
  EXPECT_EQ(take(build_filename("~", "x", nullptr)), "~/x");
}

TEST(FileutilTest, BasenameAndDirname) {
  struct row {
    const char* path;
    const char* base;
    const char* dir;
  };
  // A path ending in a slash has an empty base name, a path without a slash has the directory ".",
  // and a file directly under the root keeps "/" as its directory.
  const row rows[] = {
      {"a/b/c", "c", "a/b"}, {"c", "c", "."},    {"/c", "c", "/"},
      {"a/", "", "a"},       {"c:x", "c:x", "."},  // no drive letters
      {"a\\b", "a\\b", "."},  // a backslash is an ordinary character
  };
  for (const auto& r : rows) {
    EXPECT_EQ(take(dup_basename(r.path)), r.base) << r.path;
    EXPECT_EQ(take(dup_dirname(r.path)), r.dir) << r.path;
  }
}

// Names compare byte for byte: neither case nor slash direction is folded.
TEST(FileutilTest, FilenameCmpIsBytewise) {
  EXPECT_EQ(filename_cmp("a/b", "a/b"), 0);
  EXPECT_NE(filename_cmp("Abc", "abc"), 0);
  EXPECT_NE(filename_cmp("a/b", "a\\b"), 0);
  // The result is the difference of the first unequal bytes: 'a' minus 'b' is -1. In the next line
  // the shorter name ends first, so 'b' is compared with the NUL.
  EXPECT_EQ(filename_cmp("a", "b"), -1);
  EXPECT_EQ(filename_cmp("ab", "a"), 'b');
  EXPECT_GT(filename_cmp("\xff", "a"), 0);  // bytes are unsigned
}

TEST(FileutilTest, IsSameFileByDeviceAndInode) {
  test::temp_dir dir;
  std::string f = dir.file("f"), g = dir.file("g");
  write_file(f, "1");
  write_file(g, "1");
  // A hard link shares the inode and a symbolic link is followed to it, so both must count as the
  // same file; g has equal contents but an inode of its own.
  ASSERT_EQ(link(f.c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(symlink(f.c_str(), dir.file("soft").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);

  EXPECT_EQ(is_same_file(f.c_str(), (dir.path() + "/./f").c_str()), 1);
  EXPECT_EQ(is_same_file(f.c_str(), (dir.path() + "/sub/../f").c_str()), 1);
  EXPECT_EQ(is_same_file(f.c_str(), dir.file("hard").c_str()), 1);
  EXPECT_EQ(is_same_file(dir.file("soft").c_str(), f.c_str()), 1);
  EXPECT_EQ(is_same_file(f.c_str(), g.c_str()), 0);
  EXPECT_EQ(is_same_file(f.c_str(), dir.file("F").c_str()), 0);
  // If one of two different names does not exist, the answer is 0.
  EXPECT_EQ(is_same_file(f.c_str(), dir.file("missing").c_str()), 0);
  // Equal names are the same file without looking at the disk.
  EXPECT_EQ(is_same_file(dir.file("missing").c_str(), dir.file("missing").c_str()), 1);
}

TEST(FileutilTest, FileLooksCompressed) {
  test::temp_dir dir;
  struct row {
    const char* name;
    std::string bytes;
    int result;
    int code;  // 99: left unchanged
  };
  // Four bytes decide: the gzip row passes with 08 as its third byte and fails with 07, and the
  // zip row fails on its fourth. A file of four bytes or more without a match leaves code alone,
  // while "BZh" and the empty file set it to 0. The lengths are given explicitly because the gzip
  // data contains NUL bytes.
  const row rows[] = {
      {"bz2", "BZh91AY", 1, 0},
      {"gz", std::string("\x1f\x8b\x08\x00", 4), 1, 0},
      {"zip", std::string("PK\x03\x04", 4), 1, 0},
      {"gz-stored", std::string("\x1f\x8b\x07\x00", 4), 0, 99},
      {"zip-other", std::string("PK\x03\x05", 4), 0, 99},
      {"text", "hello world", 0, 99},
      {"short", "BZh", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const auto& r : rows) {
    write_file(dir.file(r.name), r.bytes);
    int code = 99;
    EXPECT_EQ(file_looks_compressed(dir.file(r.name).c_str(), &code), r.result) << r.name;
    EXPECT_EQ(code, r.code) << r.name;
  }

  int code = 99;
  EXPECT_EQ(file_looks_compressed(dir.file("missing").c_str(), &code), 0);
  EXPECT_EQ(code, ERR_FILE_OPEN);
  // A file too long for a 32-bit length is still read (sparse, so cheap).
  std::string big = dir.file("big");
  write_file(big, "BZh9");
  // Five GiB is more than 32 bits can express. The check is skipped where the file system refuses
  // such a length.
  if (truncate(big.c_str(), off_t(5) << 30) == 0) {
    code = 99;
    EXPECT_EQ(file_looks_compressed(big.c_str(), &code), 1);
    EXPECT_EQ(code, 0);
  }

  // Special names are not looked at.
  code = 99;
  // None of these calls may touch code, so it is compared once after the last of them.
  EXPECT_EQ(file_looks_compressed("-", &code), 0);
  EXPECT_EQ(file_looks_compressed(nullptr, &code), 0);
  // "-&0" is special only while this switch is on; it is global, so it is turned off again for
  // later tests.
  iobuf_enable_special_filenames(1);
  EXPECT_EQ(file_looks_compressed("-&0", &code), 0);
  iobuf_enable_special_filenames(0);
  EXPECT_EQ(code, 99);
  // Without a place for the code the answer is 0, even for a file that was recognised above.
  EXPECT_EQ(file_looks_compressed(dir.file("bz2").c_str(), nullptr), 0);
}

TEST(FileutilTest, MakeTempDir) {
  test::temp_dir dir;
  std::set<std::string> made;
  // The repeated template must give two different directories, and the one with eight "X" shows
  // that only the last six are replaced.
  for (std::string tail : {"XXXXXX", "XXXXXX", "XXXXXXXX"}) {
    std::string templ = dir.file("t-" + tail);
    std::string before = templ;
    // The name is written into the caller's own buffer and that pointer is returned, so the
    // template must be writable.
    ASSERT_EQ(make_temp_dir(templ.data()), templ.data()) << tail;
    ASSERT_EQ(templ.size(), before.size());
    EXPECT_EQ(templ.compare(0, before.size() - 6, before, 0, before.size() - 6), 0);
    std::string name = templ.substr(before.size() - 6);
    EXPECT_NE(name, "XXXXXX");
    EXPECT_TRUE(made.insert(templ).second) << "a name was made twice: " << templ;
    struct stat st;
    ASSERT_EQ(stat(templ.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask includes the set-id and sticky bits, so the mode must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }

  // Fewer than six "X" leave too few names to choose from.
  for (const char* bad : {"", "abc", "aXXXXXXb", "x", "uX", "uXXXXX"}) {
    std::string templ = dir.file(bad);
    std::string before = templ;
    errno = 0;
    EXPECT_EQ(make_temp_dir(templ.data()), nullptr) << bad;
    EXPECT_EQ(errno, EINVAL);
    // A refused template stays as it was.
    EXPECT_EQ(templ, before);
  }

  // The template itself is valid here; creation fails because the parent directory does not exist.
  std::string templ = dir.file("missing/XXXXXX");
  EXPECT_EQ(make_temp_dir(templ.data()), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace ovk
