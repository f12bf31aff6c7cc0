/*
 * Checks conversion between UTF-8 and a selected native character set in both directions, and how
 * that set is chosen by name or from the locale. The selected set and the record of messages
 * already given are state of the process. The fixture therefore resets them around each test, and
 * table loops reset again where a row must start from the default, iso-8859-1. Messages are
 * compared by capturing descriptor 2, so a capture has to start before the call that may log and
 * be released before the text is checked.
 */
#include "runtime/convert.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "tests/support/capture.h"
#include "tests/support/env.h"

namespace ovk {
namespace {

using test::fd_capture;

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    convert_test_reset();
    log_test_reset();
    // Done after the reset; the expected messages below all start with this name.
    log_set_name("ovk");
  }
  void TearDown() override {
    convert_test_reset();
    log_test_reset();
  }

  // The length is passed apart from the bytes, so the input may hold a NUL. The result is read as
  // a C string, which still works for the NUL row of Latin1Display because that byte comes out as
  // the two characters \0.
  static std::string native(const std::string& bytes, int delim) {
    xptr<char> s(utf8_to_native(bytes.data(), bytes.size(), delim));
    return s.get();
  }
  static std::string to_utf8(const char* s) {
    xptr<char> u(native_to_utf8(s));
    return u.get();
  }

  test::env_guard env_{"LC_ALL", "LC_CTYPE", "LANG"};
};

TEST_F(ConvertTest, SelectByName) {
  struct row {
    const char* name;
    const char* active;
  };
  // Case does not matter, and an "iso" prefix may be followed by a dash, an underscore or nothing.
  // ASCII and its aliases count as iso-8859-1. The two built-in sets report one fixed spelling,
  // while other names keep the one they were given.
  const row rows[] = {
      {"ISO-8859-1", "iso-8859-1"},
      {"iso_8859-1", "iso-8859-1"},
      {"iso8859-1", "iso-8859-1"},
      {"ASCII", "iso-8859-1"},
      {"646", "iso-8859-1"},
      {"ANSI_X3.4-1968", "iso-8859-1"},
      {"utf8", "utf-8"},
      {"UTF-8", "utf-8"},
      {"Utf8", "utf-8"},
      {"iso-utf-8", "utf-8"},
      {"ISO-8859-15", "ISO-8859-15"},
      {"KOI8-R", "KOI8-R"},
  };
  for (const auto& r : rows) {
    // Back to the default, so that a utf-8 row cannot pass on the set left by the row before it.
    convert_test_reset();
    EXPECT_EQ(select_native_charset(r.name), 0) << r.name;
    EXPECT_STREQ(native_charset_name(), r.active) << r.name;
  }
}

TEST_F(ConvertTest, UnknownSetKeepsThePreviousOne) {
  ASSERT_EQ(select_native_charset("utf-8"), 0);
  fd_capture err(2);
  // Three characters are no "iso" prefix: the name goes to iconv as it is.
  EXPECT_EQ(select_native_charset("iso"), 1);
  // This fails like the call before it but adds no text: the captured output holds the message for
  // `iso' alone.
  EXPECT_EQ(select_native_charset("no-such-charset"), 1);
  EXPECT_EQ(err.release(), "ovk: conversion from `utf-8' to `iso' not available\n");
  EXPECT_STREQ(native_charset_name(), "utf-8");
}

TEST_F(ConvertTest, SelectFromTheLocale) {
  struct row {
    const char* var;
    const char* value;
    const char* active;
  };
  // The codeset is what follows the dot, without a modifier: xx_YY.ISO-8859-15@euro gives
  // ISO-8859-15. Code page numbers are mapped to names, so CP20866 becomes KOI8-R. The row without
  // a variable must give the same default as the C locale.
  const row rows[] = {
      {"LC_ALL", "C.UTF-8", "utf-8"},
      {"LC_ALL", "C", "iso-8859-1"},
      {nullptr, nullptr, "iso-8859-1"},
      // Locales that are not installed still name their codeset.
      {"LANG", "xx_YY.ISO-8859-15@euro", "ISO-8859-15"},
      {"LC_CTYPE", "xx_YY.utf8", "utf-8"},
      {"LANG", "xx_YY.CP65001", "utf-8"},
      {"LANG", "xx_YY.CP20866", "KOI8-R"},
  };
  for (const auto& r : rows) {
    // A variable left by an earlier row could otherwise decide the result, LC_ALL above all.
    env_.clear();
    if (r.var) setenv(r.var, r.value, 1);
    convert_test_reset();
    EXPECT_EQ(select_native_charset(nullptr), 0) << (r.value ? r.value : "(none)");
    EXPECT_STREQ(native_charset_name(), r.active) << (r.value ? r.value : "(none)");
  }
  // LC_ALL wins over LANG.
  setenv("LANG", "xx_YY.ISO-8859-15", 1);
  setenv("LC_ALL", "xx_YY.UTF-8", 1);
  // No reset comes first: KOI8-R is still active from the last row, so utf-8 can only come from
  // this call.
  EXPECT_EQ(select_native_charset(nullptr), 0);
  EXPECT_STREQ(native_charset_name(), "utf-8");
}

TEST_F(ConvertTest, Latin1Display) {
  struct row {
    std::string in;
    int delim;
    std::string out;
  };
  // A character up to U+00FF becomes one byte, so C3 A9 gives E9; the euro sign lies above that
  // and each of its bytes is escaped. A wrong byte after a lead byte is escaped with it, even a
  // plain "A" as \x41. Delimiter 0 escapes controls, -1 leaves them alone, and ':' escapes the
  // colon and the backslash too. The literal before "A" is split because A would be read as
  // another hex digit.
  const row rows[] = {
      {"caf\xc3\xa9", 0, "caf\xe9"},
      {"\xe2\x82\xac", 0, "\\xe2\\x82\\xac"},
      {"\xc3"
       "A",
       0, "\\xc3\\x41"},
      {"a\nb", -1, "a\nb"},
      {"a\nb\x7f", 0, "a\\nb\\x7f"},
      {"a:b\\c\t", ':', "a\\x3ab\\x5cc\\x09"},
      {std::string("\0\b\v\f\r", 5), 0, "\\0\\b\\v\\f\\r"},
      // Stray continuation bytes, and those after a broken sequence.
      {"\x80\x81Z", 0, "\\x80\\x81Z"},
      {"\xc3(\xa9Z", 0, "\\xc3\\x28\\xa9Z"},
      {"\xfe\xff", 0, "\\xfe\\xff"},
  };
  for (const auto& r : rows) EXPECT_EQ(native(r.in, r.delim), r.out) << r.in;
}

// Invalid, overlong and truncated UTF-8 and C1 controls are shown as
// escapes in every native set, never passed through.
TEST_F(ConvertTest, MalformedUtf8AndControlsAreEscaped) {
  struct row {
    std::string in;
    int delim;
    std::string latin1;
    std::string utf8;
  };
  // Malformed bytes are escaped even with delimiter -1, while a well-formed C1 control then
  // passes. With delimiter 0 that control shows its Latin-1 value, \x85, in one set and both its
  // UTF-8 bytes, \xc2\x85, in the other. F4 90 80 80 would be U+110000, just past the last code
  // point. The final row is valid UTF-8 and is escaped only because Latin-1 cannot hold it.
  const row rows[] = {
      {"ok\xc3\xa9", 0, "ok\xe9", "ok\xc3\xa9"},
      {"\xc0\xaf", 0, "\\xc0\\xaf", "\\xc0\\xaf"},                 // overlong "/"
      {"\xe0\x83\xa9", -1, "\\xe0\\x83\\xa9", "\\xe0\\x83\\xa9"},  // overlong 0xE9
      {"\xf0\x82\x82\xac", 0, "\\xf0\\x82\\x82\\xac", "\\xf0\\x82\\x82\\xac"},
      {"\xed\xa0\x80", 0, "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},  // surrogate
      {"\xf4\x90\x80\x80", 0, "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xf8\x88\x80\x80\x80", 0, "\\xf8\\x88\\x80\\x80\\x80", "\\xf8\\x88\\x80\\x80\\x80"},
      {"ab\xc3", 0, "ab\\xc3", "ab\\xc3"},  // truncated
      {"ab\xe2\x82", -1, "ab\\xe2\\x82", "ab\\xe2\\x82"},
      {"x\xc2\x85y", 0, "x\\x85y", "x\\xc2\\x85y"},     // C1 NEL
      {"\xc2\x9b[2J", 0, "\\x9b[2J", "\\xc2\\x9b[2J"},  // C1 CSI
      {"x\xc2\x85y", -1, "x\x85y", "x\xc2\x85y"},
      {"\xf0\x9f\x94\x91", 0, "\\xf0\\x9f\\x94\\x91", "\xf0\x9f\x94\x91"},
  };
  for (const auto& r : rows) {
    // The row before ended in utf-8, and the first check needs the Latin-1 default.
    convert_test_reset();
    EXPECT_EQ(native(r.in, r.delim), r.latin1) << r.in;
    ASSERT_EQ(select_native_charset("utf-8"), 0);
    EXPECT_EQ(native(r.in, r.delim), r.utf8) << r.in;
  }
}

TEST_F(ConvertTest, ThroughIconv) {
  ASSERT_EQ(select_native_charset("ISO-8859-15"), 0);
  EXPECT_EQ(native("\xe2\x82\xac \xc3\xa9\n", 0), "\xa4 \xe9\\n");
  // Unlike the built-in Latin-1 path, which shows \x85, a C1 control appears here as its two UTF-8
  // bytes.
  EXPECT_EQ(native("\xc2\x85\xc0\xaf", 0), "\\xc2\\x85\\xc0\\xaf");
  EXPECT_EQ(to_utf8("\xa4\xe9"), "\xe2\x82\xac\xc3\xa9");

  // A character the set cannot show: the Latin-1 rule, with one message.
  fd_capture err(2);
  // U+0416 is missing from the set, so the whole string takes the fallback; E9 still comes out
  // right as both sets place that letter there.
  EXPECT_EQ(native("\xd0\x96\xc3\xa9", 0), "\\xd0\\x96\xe9");
  EXPECT_EQ(native("\xd0\x96", 0), "\\xd0\\x96");
  EXPECT_EQ(err.release(), "ovk: conversion from `utf-8' to `ISO-8859-15' failed: " +
                               std::string(std::strerror(EILSEQ)) + "\n");
  EXPECT_STREQ(native_charset_name(), "ISO-8859-15");
}

TEST_F(ConvertTest, NativeToUtf8) {
  EXPECT_EQ(to_utf8("caf\xe9"), "caf\xc3\xa9");
  EXPECT_EQ(to_utf8(""), "");
  ASSERT_EQ(select_native_charset("utf-8"), 0);
  // With utf-8 as the native set the input is handed on unchecked, even when it is not valid
  // UTF-8.
  EXPECT_EQ(to_utf8("caf\xe9"), "caf\xe9");
  ASSERT_EQ(select_native_charset("KOI8-R"), 0);
  EXPECT_EQ(to_utf8("\xf6"), "\xd0\x96");
  // Bytes the native set does not define: the Latin-1 rule, so the result
  // is still UTF-8, and one message. 0xA5 has no character in ISO-8859-3;
  // a high byte is no ISO-2022-JP, nor is a lone ESC.
  struct row {
    const char* set;
    const char* in;
    const char* out;
  };
  for (const row& r : {row{"ISO-8859-3", "a\xa5", "a\xc2\xa5"}, row{"ISO-8859-3", "b\xa5", "b\xc2\xa5"},
                       row{"ISO-2022-JP", "x\xe9", "x\xc3\xa9"}}) {
    // The reset also lets the message appear again, which the second ISO-8859-3 row relies on.
    convert_test_reset();
    ASSERT_EQ(select_native_charset(r.set), 0) << r.set;
    fd_capture err(2);
    EXPECT_EQ(to_utf8(r.in), r.out) << r.set;
    // The repeated call must give the same text without a second message.
    EXPECT_EQ(to_utf8(r.in), r.out) << r.set;
    EXPECT_EQ(err.release(), "ovk: conversion from `" + std::string(r.set) + "' to `utf-8' failed: " +
                                 std::string(std::strerror(EILSEQ)) + "\n");
  }
}

// A stateful set ends every conversion in its initial shift state: the
// Japanese text is followed by the switch back to ASCII (ESC ( B).
TEST_F(ConvertTest, StatefulSetEndsInItsInitialState) {
  ASSERT_EQ(select_native_charset("ISO-2022-JP"), 0);
  EXPECT_EQ(native("a\xe6\x97\xa5\xe6\x9c\xac", 0), "a\x1b$BF|K\\\x1b(B");
  EXPECT_EQ(native("plain", 0), "plain");
  EXPECT_EQ(to_utf8("\x1b$BF|K\\\x1b(B!"), "\xe6\x97\xa5\xe6\x9c\xac!");
}

TEST_F(ConvertTest, ReportCharsetFailure) {
  ASSERT_EQ(select_native_charset("utf-8"), 0);
  fd_capture err(2);
  // The arguments are the target set, then the source set. errno picks the message, so it is set
  // again right before each call. EINVAL reports a missing conversion once from utf-8 and once to
  // utf-8, which keeps x-two silent; other errors share one general message, so EMFILE adds
  // nothing after ENOMEM.
  errno = EINVAL;
  report_charset_failure("x-one", "utf-8", 0);
  errno = EINVAL;
  report_charset_failure("x-two", "utf-8", 0);
  errno = EINVAL;
  report_charset_failure("utf-8", "x-three", 0);
  errno = ENOMEM;
  report_charset_failure("a", "b", 0);
  errno = EMFILE;
  report_charset_failure("a", "b", 0);
  EXPECT_STREQ(native_charset_name(), "utf-8");
  errno = EINVAL;
  // A last argument of 1 also drops the active set back to iso-8859-1, as the conversion of E9
  // below confirms.
  report_charset_failure("utf-8", "x-four", 1);
  EXPECT_EQ(err.release(),
            "ovk: conversion from `utf-8' to `x-one' not available\n"
            "ovk: conversion from `x-three' to `utf-8' not available\n"
            "ovk: iconv_open failed: " +
                std::string(std::strerror(ENOMEM)) + "\n");
  EXPECT_STREQ(native_charset_name(), "iso-8859-1");
  EXPECT_EQ(to_utf8("\xe9"), "\xc3\xa9");
}

TEST_F(ConvertTest, MaybeLatin1) {
  struct row {
    const char* in;
    const char* out;
  };
  // The text is converted only if nothing in it hints at UTF-8. E9 followed by A9 could be a
  // sequence and stays; FE can never start one, so FE 80 is read as two Latin-1 characters.
  const row rows[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"caf\xe9", "caf\xc3\xa9"},
      {"\xe9\xa9", "\xe9\xa9"},            // looks like a UTF-8 sequence
      {"\xe9 and \xc3", "\xe9 and \xc3"},  // holds 0xC3 somewhere
      {"\xfe\x80", "\xc3\xbe\xc2\x80"},
  };
  for (const auto& r : rows) {
    xptr<char> s(maybe_latin1_to_utf8(r.in));
    EXPECT_STREQ(s.get(), r.out) << r.in;
  }
  EXPECT_EQ(maybe_latin1_to_utf8(nullptr), nullptr);
}

TEST_F(ConvertTest, PrintUtf8) {
  test::temp_dir dir;
  auto printed = [&](auto fn) {
    std::string path = dir.file("out");
    FILE* fp = std::fopen(path.c_str(), "w");
    fn(fp);
    std::fclose(fp);
    return test::read_file(path);
  };
  EXPECT_EQ(printed([](FILE* fp) { print_utf8(fp, "abc", 0); }), "");
  // The backslash stays single here, but is escaped once a delimiter is given, as two checks
  // further down.
  EXPECT_EQ(printed([](FILE* fp) { print_utf8(fp, "a\n\x7f\\", 4); }), "a\\n\\x7f\\");
  EXPECT_EQ(printed([](FILE* fp) { print_utf8(fp, "\xc3\xa9\x1b\xc2\x9b", 5); }), "\xe9\\x1b\\x9b");
  EXPECT_EQ(printed([](FILE* fp) { print_utf8_delim(fp, "a:b\\", 4, ':'); }), "a\\x3ab\\x5c");
  EXPECT_EQ(printed([](FILE* fp) { print_utf8_delim(fp, "\xc3\xa9:", 3, ':'); }), "\xe9\\x3a");
}

TEST_F(ConvertTest, StringListsStoreUtf8) {
  string_list* raw = nullptr;
  string_list_append_utf8(&raw, "caf\xe9", 0);
  string_list_prepend_utf8(&raw, "\xe9t\xe9", 0);
  // The flag 1 says the text is UTF-8 already. With 0 it would be converted again, and C3 A9 would
  // become C3 83 C2 A9.
  string_list_append_utf8(&raw, "caf\xc3\xa9", 1);
  // Ownership is taken only now because the prepend above changes the head of the list.
  std::unique_ptr<string_list, string_list_deleter> list(raw);
  ASSERT_NE(raw->next, nullptr);
  EXPECT_STREQ(raw->text, "\xc3\xa9t\xc3\xa9");
  EXPECT_STREQ(raw->next->text, "caf\xc3\xa9");
  EXPECT_STREQ(raw->next->next->text, "caf\xc3\xa9");
}

}  // namespace
}  // namespace ovk
