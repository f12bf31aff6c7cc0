/*
 * Checks how error codes become text: known codes have fixed strings, while the others get their
 * number printed as "q24err=N" into one buffer that the next such call overwrites.
 */
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace ovk {
namespace {

TEST(ErrorCodeText, TableAndFallback) {
  struct row {
    int code;
    const char* text;
  };
  const row rows[] = {
      {ERR_EOF, "eof"},
      {ERR_OKAY, "okay"},
      {ERR_GENERAL, "general error"},
      {ERR_CANT_OPEN_KEYRING, "can't open the keyring"},
      {ERR_BAD_MPI, "bad MPI"},
      {ERR_WEAK_KEY, "weak key"},
      {ERR_WRONG_KEY_LENGTH, "q24err=44"},
      {ERR_CODE_49, "q24err=49"},
      {ERR_SELFTEST_FAILED, "selftest failed"},
      {ERR_NO_DATA, "no data"},
      {59, "q24err=59"},
      {-2, "q24err=-2"},
  };
  for (const auto& r : rows) EXPECT_STREQ(error_code_text(r.code), r.text) << r.code;
}

TEST(ErrorCodeText, EveryCodeHasAText) {
  for (int code = -1; code <= 58; code++) {
    std::string text = error_code_text(code);
    EXPECT_FALSE(text.empty()) << code;
    // These two codes lie inside the range but have no wording of their own, so only they may
    // print as numbers.
    if (code != 44 && code != 49) {
      EXPECT_EQ(text.find("q24err"), std::string::npos) << code;
    }
  }
}

TEST(ErrorCodeText, FallbackBufferIsShared) {
  const char* a = error_code_text(44);
  // This call replaces the text a points to, so a caller must copy a fallback text before asking
  // for another.
  const char* b = error_code_text(49);
  EXPECT_STREQ(a, "q24err=49");
  EXPECT_STREQ(b, "q24err=49");
}

}  // namespace
}  // namespace ovk
