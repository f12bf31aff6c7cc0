#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <regex>
#include <string>

#include "crypto/cipher.h"
#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "runtime/argparse.h"

namespace ovk {
namespace {

std::string text(int level) {
  const char* s = frontend_usage_text(level);
  return s ? s : "(null)";
}

TEST(UsageTextTest, ProgramTexts) {
  struct row {
    int level;
    const char* expected;
  };
  const row rows[] = {
      {1, "Usage: ovk [options] [files] (-h for help)"},
      {40, "Usage: ovk [options] [files] (-h for help)"},
      {11, "ovk (Orvik)"},
      {17, "Tarwin32"},
      {31, "\nHome: "},
      {33, "\nSupported algorithms:\n"},
      {34, "Pubkey: RSA, RSA-E, RSA-S, ELG-E, DSA\n"},
      {35,
       "Cipher: 3DES, CAST5, BLOWFISH, AES, AES192, AES256, TWOFISH, CAMELLIA128,\n"
       "        CAMELLIA192, CAMELLIA256\n"},
      {36, "Hash: MD5, SHA1, RIPEMD160, SHA256, SHA384, SHA512, SHA224\n"},
      {37, "Compression: Uncompressed, ZIP, ZLIB\n"},
      {41,
       "Syntax: ovk [options] [files]\nsign, check, encrypt or decrypt\n"
       "default operation depends on the input data\n"},
      {12, "(null)"},
      {18, "(null)"},
      {20, "(null)"},
      {0, "(null)"},
      {9, "(null)"},
      {42, "(null)"},
  };
  for (const row& r : rows) EXPECT_EQ(text(r.level), r.expected) << r.level;
  EXPECT_TRUE(std::regex_match(text(13), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << text(13);
  EXPECT_TRUE(std::regex_match(text(19), std::regex("Please report bugs to <[^ >]+@[^ >]+>\\.\n")));
  EXPECT_EQ(text(13), "0.1.0");
  EXPECT_EQ(text(19), "Please report bugs to <bugs@orvik.org>.\n");
  // The lists are built once and kept.
  EXPECT_EQ(frontend_usage_text(35), frontend_usage_text(35));
}

// The texts of `levels`, one after the other, in a fresh process after
// `setup`: the lists are built once per run, so the child must not inherit
// those of earlier tests (the "threadsafe" style runs it anew).
void expect_lists(void (*setup)(), std::initializer_list<int> levels, const char* pattern) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setup();
        for (int level : levels) std::fputs(frontend_usage_text(level), stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), pattern);
}

TEST(UsageTextTest, VerboseListsCarryLetterAndId) {
  expect_lists([] { opt.verbose = 1; }, {37, 34},
               "^Compression: Uncompressed \\(Z0\\), ZIP \\(Z1\\), ZLIB \\(Z2\\)\n"
               "Pubkey: RSA, RSA-E, RSA-S, ELG-E, DSA\n$");
}

// The lists hold what the registries hand out: a disabled algorithm is
// left out, whatever is registered.
TEST(UsageTextTest, ListsLeaveOutDisabledAlgorithms) {
  expect_lists(
      [] {
        cipher_disable_algo(CIPHER_ALGO_BLOWFISH);
        cipher_disable_algo(CIPHER_ALGO_CAMELLIA192);
        pubkey_disable_algo(PUBKEY_ALGO_DSA);
      },
      {35, 34},
      "^Cipher: 3DES, CAST5, AES, AES192, AES256, TWOFISH, CAMELLIA128, CAMELLIA256\n"
      "Pubkey: RSA, RSA-E, RSA-S, ELG-E\n$");
}

TEST(UsageTextTest, HomeDirectoryAndParserDefaults) {
  EXPECT_EQ(frontend_usage_text(32), nullptr);
  opt.homedir = const_cast<char*>("/home/u/.orvik");
  EXPECT_EQ(text(32), "/home/u/.orvik");
  opt.homedir = nullptr;
  for (int level : {10, 14, 15, 16}) {
    ASSERT_NE(argparse_default_usage(level), nullptr);
    EXPECT_EQ(frontend_usage_text(level), argparse_default_usage(level)) << level;
  }
  EXPECT_EQ(text(16).find("WITHOUT ANY WARRANTY") != std::string::npos, true);
}

}  // namespace
}  // namespace ovk
