#include "frontend/utility.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <gtest/gtest.h>

#include <string>

#include "crypto/md.h"
#include "frontend/services.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/strgutil.h"
#include "tests/support/capture.h"

namespace ovk {
namespace {

using test::fd_capture;

// The digest line of "abc" for `algo` (negative: without label) under
// `name`, as printed.
std::string human_line(int algo, const std::string& name) {
  md_ptr md(md_open(algo < 0 ? -algo : algo, 0));
  md_write(md.get(), "abc", 3);
  md_final(md.get());
  fd_capture out(1);
  print_digest_human(md.get(), algo, name.empty() ? nullptr : name.c_str());
  return out.release();
}

TEST(PrintDigestTest, HumanLayoutGroupsAndBreaks) {
  struct row {
    int algo;
    std::string name;
    std::string expected;
  };
  const row rows[] = {
      {-DIGEST_ALGO_SHA1, "f", "f: A999 3E36 4706 816A BA3E  2571 7850 C26C 9CD0 D89D\n"},
      {-DIGEST_ALGO_MD5, "", "90 01 50 98 3C D2 4F B0  D6 96 3F 7D 28 E1 7F 72\n"},
      {DIGEST_ALGO_RIPEMD160, "f",
       "f: RMD160 = 8EB2 08F7 E05D 987A 9B04  4A8E 98C6 B087 F15A 0BFC\n"},
      // "%s: " of 40 columns keeps the line; the byte reaching column 78
      // moves the rest under the digest.
      {-DIGEST_ALGO_MD5, std::string(38, 'n'),
       std::string(38, 'n') + ": 90 01 50 98 3C D2 4F B0  D6 96 3F 7D 28\n" +
           std::string(40, ' ') + "E1 7F 72\n"},
      // Longer than 40: the digest starts on the next line, unindented.
      {-DIGEST_ALGO_SHA1, std::string(39, 'n'),
       std::string(39, 'n') + ": \nA999 3E36 4706 816A BA3E  2571 7850 C26C 9CD0 D89D\n"},
      {DIGEST_ALGO_SHA256, std::string(30, 'm'),
       std::string(30, 'm') + ": SHA256 = BA7816BF 8F01CFEA 414140DE 5DAE2223\n" +
           std::string(41, ' ') + "B00361A3 96177A9C B410FF61 F20015AD\n"},
      // Without indentation a break still indents by one blank.
      {-DIGEST_ALGO_SHA512, std::string(45, 'x'),
       std::string(45, 'x') +
           ": \nDDAF35A1 93617ABA CC417349 AE204131 12E6FA4E 89A97EA2 0A9EEEE6 4B55D39A 2192992A\n"
           " 274FC1A8 36BA3C23 A3FEEBBD 454D4423 643CE80E 2A9AC94F A54CA49F\n"},
  };
  for (const row& r : rows) EXPECT_EQ(human_line(r.algo, r.name), r.expected) << r.name;
}

TEST(PrintDigestTest, ColonLineEscapesTheName) {
  md_ptr md(md_open(DIGEST_ALGO_SHA1, 0));
  md_write(md.get(), "abc", 3);
  md_final(md.get());
  fd_capture out(1);
  print_digest_colon_line(md.get(), DIGEST_ALGO_SHA1, "a:b%c d\xe9!\x7f");
  print_digest_colon_line(md.get(), DIGEST_ALGO_SHA1, nullptr);
  EXPECT_EQ(out.release(),
            "a%3Ab%25c%20d%E9!\x7f:2:A9993E364706816ABA3E25717850C26C9CD0D89D:\n"
            ":2:A9993E364706816ABA3E25717850C26C9CD0D89D:\n");
}

TEST(ListConfigTest, GroupsEscapeNameAndMembers) {
  string_list* members = nullptr;
  string_list_append(&members, "m1");
  string_list_append(&members, "x;y:z");
  group_entry second{const_cast<char*>("plain"), nullptr, nullptr};
  group_entry first{const_cast<char*>("a:b"), members, &second};
  opt.groups = &first;
  opt.with_colons = ':';
  char group[] = "GROUP";
  char* argv[] = {group};
  fd_capture out(1);
  run_list_config(1, argv);
  opt.with_colons = 0;
  run_list_config(1, argv);  // only with --with-colons
  EXPECT_EQ(out.release(), "cfg:group:a\\x3ab:m1;x\\x3by\\x3az\ncfg:group:plain:\n");
  opt.groups = nullptr;
  string_list_free(members);
}

// A write that fails when the output is closed (the armor's last lines
// are still buffered then) leaves no file behind.
TEST(ArmorCommandTest, AFailedLastWriteRemovesTheOutput) {
  test::temp_dir dir;
  std::string in = dir.file("in.bin"), out = dir.file("out.asc");
  {
    FILE* f = std::fopen(in.c_str(), "wb");
    std::fputs("some bytes", f);
    std::fclose(f);
  }
  opt.outfile = out.data();
  opt.batch = 1;
  iobuf_test_fail_syscall(IOBUF_TEST_WRITE, 1, ENOSPC);
  {
    fd_capture err(2);
    EXPECT_EQ(enarmor_file(in.c_str()), ERR_FILE_WRITE);
  }
  iobuf_test_reset();
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  EXPECT_EQ(enarmor_file(in.c_str()), 0);
  EXPECT_EQ(access(out.c_str(), F_OK), 0);
  opt.outfile = nullptr;
  opt.batch = 0;
}

}  // namespace
}  // namespace ovk
