/*
 * Checks the string, hex, escaping and formatting helpers and the growing buffer against fixed
 * inputs with known results. Functions that return new memory hand it to the caller, and an xptr
 * frees it when it goes out of scope. Where a function edits text in place, the input is a
 * writable array. Where errno is checked it is set just before the call, so that a stale value
 * cannot pass as the result.
 */
#include "runtime/strgutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/memory.h"
#include "tests/support/capture.h"

namespace ovk {
namespace {

using list_ptr = std::unique_ptr<string_list, string_list_deleter>;

std::string texts(const string_list* l) {
  std::string out;
  for (; l; l = l->next) out += std::string(l->text) + ";";
  return out;
}

TEST(StringList, AppendPrependAndWalk) {
  string_list* raw = nullptr;
  EXPECT_EQ(string_list_last(raw), nullptr);
  string_list* b = string_list_append(&raw, "b");
  string_list* c = string_list_append(&raw, "c");
  string_list* a = string_list_prepend(&raw, "a");
  // The list is owned only from here, since the prepend above still changed the head; an owner
  // made before it would free from b on and lose a.
  list_ptr list(raw);
  EXPECT_EQ(texts(raw), "a;b;c;");
  EXPECT_EQ(a->flags | b->flags | c->flags, 0);
  EXPECT_EQ(string_list_last(raw), c);

  EXPECT_EQ(string_list_prev(raw, a), nullptr);
  EXPECT_EQ(string_list_prev(raw, c), b);
  string_list* stranger = nullptr;
  string_list_append(&stranger, "x");
  // For an item that is not in the list the walk runs to its end and the last item is returned,
  // not null.
  EXPECT_EQ(string_list_prev(raw, stranger), c);
  EXPECT_EQ(string_list_prev(nullptr, stranger), nullptr);
  string_list_free(stranger);
}

TEST(StringList, Pop) {
  string_list* l = nullptr;
  EXPECT_EQ(string_list_pop(&l), nullptr);
  string_list_append(&l, "only");
  // The popped text belongs to the caller. Taking the only item sets the head to null, so the list
  // can be filled again.
  xptr<char> s(string_list_pop(&l));
  EXPECT_STREQ(s.get(), "only");
  EXPECT_EQ(l, nullptr);
  string_list_append(&l, "one");
  string_list_append(&l, "two");
  xptr<char> first(string_list_pop(&l));
  EXPECT_STREQ(first.get(), "one");
  EXPECT_EQ(texts(l), "two;");
  string_list_free(l);
}

TEST(AsciiCase, CompareAndSearch) {
  EXPECT_LT(ascii_strcasecmp("ABC", "abd"), 0);
  EXPECT_GT(ascii_strcasecmp("abd", "ABC"), 0);
  EXPECT_EQ(ascii_strcasecmp("MiXeD", "mixed"), 0);
  EXPECT_LT(ascii_strcasecmp("ab", "abc"), 0);
  const char* same = "\xc4";
  EXPECT_EQ(ascii_strcasecmp(same, same), 0);
  // Bytes above 0x7F are compared unchanged: no Latin-1 case folding.
  EXPECT_EQ(ascii_strcasecmp("\xc4", "\xe4"), 0xc4 - 0xe4);
  EXPECT_EQ(ascii_toupper(0xe4), 0xe4);
  EXPECT_EQ(ascii_tolower('Q'), 'q');
  EXPECT_EQ(ascii_toupper('['), '[');

  EXPECT_EQ(ascii_strncasecmp("abcX", "ABCy", 3), 0);
  EXPECT_NE(ascii_strncasecmp("abcX", "ABCy", 4), 0);
  EXPECT_EQ(ascii_strncasecmp("a", "b", 0), 0);
  EXPECT_EQ(ascii_strncasecmp("ab", "AB", 10), 0);

  // Exactly n bytes, NULs included, compared upper-cased.
  EXPECT_EQ(ascii_memcmp_nocase("a\0b", "A\0B", 3), 0);
  EXPECT_EQ(ascii_memcmp_nocase("a\0b", "A\0C", 3), 'B' - 'C');
  // '[' and '{' are 32 apart, as upper and lower case letters are, but lie just outside the
  // letters and must not be folded.
  EXPECT_EQ(ascii_memcmp_nocase("[", "{", 1), '[' - '{');

  // There is no NUL at the end, so the search has to go by the length alone.
  const char buf[] = {'x', 'A', 'l', 'i', 'C', 'e', '@', 'E'};
  EXPECT_EQ(ascii_memstr_nocase(buf, sizeof buf, "alice"), buf + 1);
  EXPECT_EQ(ascii_memstr_nocase(buf, sizeof buf, "@e"), buf + 6);
  // A match must lie wholly inside the buffer.
  EXPECT_EQ(ascii_memstr_nocase(buf, sizeof buf, "@ex"), nullptr);
  EXPECT_EQ(ascii_memstr_nocase(buf, 3, "alice"), nullptr);
  EXPECT_EQ(memstr_nocase(buf, sizeof buf, "ALICE"), buf + 1);
}

TEST(StringUtil, CountTrimAndCut) {
  EXPECT_EQ(string_count_char("a:b::c", ':'), 3u);
  EXPECT_EQ(string_count_char("", ':'), 0u);

  char blanks[] = "   \t ";
  EXPECT_STREQ(trim_whitespace(blanks), "");
  char padded[] = " \t a b \r\n";
  EXPECT_EQ(trim_whitespace(padded), padded);
  EXPECT_STREQ(padded, "a b");

  EXPECT_EQ(trimmed_length_ws("ab \t\r\n", 6), 2u);
  EXPECT_EQ(trimmed_length_ws("ab\v", 3), 3u);  // only blank, tab, CR and LF
  EXPECT_EQ(trimmed_length_ws("   ", 3), 0u);
  char line[] = "key  \r\n";
  EXPECT_EQ(cut_trailing_ws(line, 7), 3u);
  EXPECT_STREQ(line, "key");
  char untouched[] = "abc";
  // Only the first 2 bytes are looked at and they end in no blank, so nothing is written and the c
  // stays.
  EXPECT_EQ(cut_trailing_ws(untouched, 2), 2u);
  EXPECT_STREQ(untouched, "abc");
  char dots[] = "v1.0...";
  // Measuring leaves the text as it is, so length 7 holds for the next call too. That one takes
  // ".0" as a set: it drops the three dots, the 0 and the dot before it, which leaves 2
  // characters.
  EXPECT_EQ(trimmed_length_chars(dots, 7, "."), 4u);
  EXPECT_EQ(cut_trailing_chars(dots, 7, ".0"), 2u);
  EXPECT_STREQ(dots, "v1");
}

TEST(StringUtil, CopyBoundedAndStrsep) {
  char dst[4] = "xyz";
  EXPECT_EQ(string_copy_bounded(dst, "abcdef", 0), dst);
  EXPECT_STREQ(dst, "xyz");
  // The size includes the NUL: 4 leaves room for 3 characters, 0 writes nothing, and with a null
  // destination a size of 3 gives a new string "he".
  EXPECT_STREQ(string_copy_bounded(dst, "abcdef", sizeof dst), "abc");
  EXPECT_STREQ(string_copy_bounded(dst, "a", sizeof dst), "a");
  xptr<char> fresh(string_copy_bounded(nullptr, "hello", 3));
  EXPECT_STREQ(fresh.get(), "he");

  char text[] = "a,b";
  char* cursor = text;
  EXPECT_STREQ(strsep(&cursor, ","), "a");
  EXPECT_STREQ(cursor, "b");
  EXPECT_STREQ(strsep(&cursor, ","), "b");
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(strsep(&cursor, ","), nullptr);
  char rest[] = "x,y";
  cursor = rest;
  EXPECT_STREQ(strsep(&cursor, ""), "x,y");
}

TEST(StringUtil, SystemErrorText) {
  EXPECT_STREQ(system_error_text(ENOENT), std::strerror(ENOENT));
  errno = EACCES;
  std::string want = std::strerror(EACCES);
  // Set again because strerror may change errno, and 0 makes system_error_text read errno.
  errno = EACCES;
  EXPECT_EQ(system_error_text(0), want);
  EXPECT_LT(std::strlen(system_error_text(123456)), 256u);
}

TEST(FormattedAllocation, Forms) {
  xptr<char> s(xasprintf("%s-%04d", "id", 7));
  EXPECT_STREQ(s.get(), "id-0007");
  const char* empty = "";
  xptr<char> e(xasprintf("%s", empty));
  EXPECT_STREQ(e.get(), "");
  xptr<char> t(xtryasprintf("%2$s%1$s", "b", "a"));
  EXPECT_STREQ(t.get(), "ab");
  // Numbered and plain arguments must not be mixed in one format. xtryasprintf reports the bad
  // format with null, where xasprintf ends the process.
  const char* bad = "%1$s %s";
  EXPECT_EQ(xtryasprintf(bad, "x", "y"), nullptr);
}

TEST(FormattedAllocationDeathTest, XasprintfFailureIsFatal) {
  const char* bad = "%k";
  EXPECT_EXIT(
      {
        log_set_name("ovk");
        xasprintf(bad, 1);
      },
      ::testing::ExitedWithCode(2), "ovk: fatal: estream_asprintf failed: Invalid argument\n");
}

TEST(Concat, JoinsUpTo47Strings) {
  xptr<char> s(xstrconcat("a", "bc", "", "d", nullptr));
  EXPECT_STREQ(s.get(), "abcd");
  xptr<char> none(xstrconcat(static_cast<const char*>(nullptr), nullptr));
  EXPECT_STREQ(none.get(), "");
#define X8 "x", "x", "x", "x", "x", "x", "x", "x"
  // Five times 8 plus 7 is 47, the largest count accepted; the next test passes 6 * 8 = 48. X8
  // stays defined for it.
  xptr<char> many(xstrconcat(X8, X8, X8, X8, X8, "x", "x", "x", "x", "x", "x", "x", nullptr));
  EXPECT_EQ(std::strlen(many.get()), 47u);
}

TEST(ConcatDeathTest, FortyEightStringsAreFatal) {
  EXPECT_EXIT(xstrconcat(X8, X8, X8, X8, X8, X8, nullptr), ::testing::ExitedWithCode(2),
              "\nfatal: too many args for xstrconcat\n");
#undef X8
}

std::string escaped(const char* bytes, size_t n, int delim) {
  xptr<char> s(escape_string_dup(bytes, n, delim));
  return s.get();
}

// Goes through a real file, as print_escaped2 needs a stream. Closing it flushes the text and so
// has to come before the read; the directory is removed only after the result has been read.
std::string printed(const char* bytes, size_t n, int d1, int d2) {
  test::temp_dir dir;
  std::string path = dir.file("p");
  FILE* fp = std::fopen(path.c_str(), "w");
  print_escaped2(fp, bytes, n, d1, d2);
  std::fclose(fp);
  return test::read_file(path);
}

TEST(Escaping, ControlBytesAndDelimiters) {
  EXPECT_EQ(escaped("A\n\x1b\x85", 4, 0), "A\\n\\x1b\\x85");
  EXPECT_EQ(escaped("\0\b\v\f\r\x7f\x9f\xa0~", 9, 0), "\\0\\b\\v\\f\\r\\x7f\\x9f\xa0~");
  EXPECT_EQ(escaped("a:b\\c", 5, 0), "a:b\\c");
  // A delimiter also turns on escaping of the backslash; without one, as above, it passes
  // unchanged.
  EXPECT_EQ(escaped("a:b\\c", 5, ':'), "a\\x3ab\\x5cc");
  EXPECT_EQ(escaped("abc", 0, 0), "");

  // The stream form leaves 0x80 to 0x9F alone: they may be UTF-8 bytes.
  EXPECT_EQ(printed("A\n\x1b\x85\x7f", 5, 0, 0), "A\\n\\x1b\x85\\x7f");
  EXPECT_EQ(printed("a:b;c\\", 6, ':', ';'), "a\\x3ab\\x3bc\\x5c");
  EXPECT_EQ(printed("a:b\\", 4, 0, 0), "a:b\\");
  EXPECT_EQ(printed("\r", 1, 0, 0), "\\r");
  test::temp_dir dir;
  FILE* fp = std::fopen(dir.file("q").c_str(), "w");
  print_escaped(fp, "x|\\", 3, '|');
  std::fclose(fp);
  EXPECT_EQ(test::read_file(dir.file("q")), "x\\x7c\\x5c");
}

TEST(Hex, Encode) {
  const unsigned char bytes[] = {0x00, 0xab, 0x1f};
  char buf[10];
  EXPECT_STREQ(bin2hex(bytes, 3, buf), "00AB1F");
  xptr<char> colons(bin2hex_colons(bytes, 3, nullptr));
  EXPECT_STREQ(colons.get(), "00:AB:1F");
  xptr<char> empty(bin2hex(bytes, 0, nullptr));
  EXPECT_STREQ(empty.get(), "");
  errno = 0;
  // Twice this length no longer fits size_t, nor does three times SIZE_MAX / 3 + 1 below. The call
  // must refuse before it reads, since only 3 bytes exist.
  EXPECT_EQ(bin2hex(bytes, SIZE_MAX / 2 + 1, nullptr), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  errno = 0;
  EXPECT_EQ(bin2hex_colons(bytes, SIZE_MAX / 3 + 1, nullptr), nullptr);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(Hex, Decode) {
  EXPECT_EQ(hex_pair_to_byte("0a"), 0x0a);
  EXPECT_EQ(hex_pair_to_byte("fF"), 0xff);
  EXPECT_EQ(hex_pair_to_byte("g0"), -1);
  EXPECT_EQ(hex_pair_to_byte("a"), -1);

  struct row {
    const char* text;
    size_t n;
    bool colons;
    long result;
  };
  // The result counts the characters used, including one blank or tab that ends the digits: "0a1B
  // z" gives 4 + 1 = 5. Other text after the last byte, or too few or too many bytes, gives -1.
  // Colons must stand between all bytes or none.
  const row rows[] = {
      {"0a1B", 2, false, 4},    {"0a1B z", 2, false, 5},    {"0a1B\tz", 2, false, 5},
      {"0a1Bz", 2, false, -1},  {"0a1", 2, false, -1},      {"0a1B2C", 2, false, -1},
      {"0A:1B:2C", 3, true, 8}, {"0A1B2C", 3, true, 6},     {"0A1B:2C", 3, true, -1},
      {"0A:1B2C", 3, true, -1}, {"0A:1B:2C:", 3, true, -1}, {"0A:1B:2C ", 3, true, 9},
      {"0A:1B:", 2, true, -1},  {"", 0, true, 0},
  };
  for (const auto& r : rows) {
    unsigned char out[3] = {};
    long got = r.colons ? hex2bin_colons(r.text, out, r.n) : hex2bin(r.text, out, r.n);
    EXPECT_EQ(got, r.result) << r.text;
    if (got > 0) {
      EXPECT_EQ(out[0], 0x0a) << r.text;
      EXPECT_EQ(out[1], 0x1b) << r.text;
    }
  }
}

TEST(Hex, DecodeStrings) {
  char buf[8];
  size_t len = 99;
  const char* in = "414200";
  // The bytes are 41 42 00. The final 00 serves as the terminator and is not counted, so the
  // length is 2, and the pointer returned is the end of the digits.
  EXPECT_EQ(hex2str(in, buf, sizeof buf, &len), in + 6);
  EXPECT_STREQ(buf, "AB");
  EXPECT_EQ(len, 2u);
  in = "4142 rest";
  // Stops at the blank without passing it, unlike hex2bin.
  EXPECT_EQ(hex2str(in, buf, sizeof buf, &len), in + 4);
  EXPECT_STREQ(buf, "AB");
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(hex2str("4142x", buf, sizeof buf, &len), nullptr);
  EXPECT_EQ(hex2str("414", buf, sizeof buf, &len), nullptr);
  // "AB" and its NUL need three bytes; "AB" ending in 00 fits them too.
  EXPECT_EQ(hex2str("4142", buf, 2, &len), nullptr);
  EXPECT_NE(hex2str("4142", buf, 3, &len), nullptr);
  EXPECT_NE(hex2str("414200", buf, 3, &len), nullptr);
  // With a null buffer the call only checks and counts: 8 digits are 4 bytes.
  EXPECT_NE(hex2str("41424344", nullptr, 0, &len), nullptr);
  EXPECT_EQ(len, 4u);
  EXPECT_NE(hex2str("", buf, 1, &len), nullptr);
  EXPECT_EQ(len, 0u);

  size_t consumed = 99;
  xptr<char> s(hex2str_alloc("616263 tail", &consumed));
  EXPECT_STREQ(s.get(), "abc");
  EXPECT_EQ(consumed, 6u);
  errno = 0;
  // A failure clears the count as well, so the 6 from before does not linger.
  EXPECT_EQ(hex2str_alloc("61z", &consumed), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(consumed, 0u);
}

TEST(MemBuffer, GrowTakeAndStop) {
  mem_buffer mb;
  mem_buffer_init(&mb, 4);
  EXPECT_EQ(mb.size, 4u);
  mem_buffer_append(&mb, "abc", 3);
  EXPECT_EQ(mb.size, 4u);
  // 3 + 1 reaches the size of 4, so the buffer grows by the added length plus 1024, to 1029.
  mem_buffer_append(&mb, "d", 1);  // len + n reaches size
  EXPECT_EQ(mb.size, 4u + 1 + 1024);
  mem_buffer_append(&mb, "efgh", 4);
  size_t len = 0;
  // Taking hands the memory to the caller and sets the error. Later appends are then ignored, so
  // len stays at 8, and a second take gives null.
  xptr<char> data(static_cast<char*>(mem_buffer_take(&mb, &len)));
  EXPECT_EQ(std::string(data.get(), len), "abcdefgh");
  EXPECT_EQ(mb.error, ENOMEM);
  mem_buffer_append(&mb, "zz", 2);
  EXPECT_EQ(mb.len, 8u);
  EXPECT_EQ(mem_buffer_take(&mb, &len), nullptr);
}

}  // namespace
}  // namespace ovk
