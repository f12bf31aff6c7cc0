/*
 * Tests the formatting engine mainly by comparison: the same format and arguments go through the
 * engine and through the C library's vsnprintf, and the two strings must match. Where the engine
 * departs from C, the expected text is written out instead. Below the string functions lies a sink
 * interface, tested with callbacks that count, record or refuse the pieces they are sent. The
 * remaining tests cover buffer growth, stream output and the comparison of the arguments two
 * formats read. Helpers ending in _unchecked carry no format attribute, so they can take formats
 * the compiler would reject.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/estream-printf.h"
#include "tests/support/capture.h"

namespace ovk {
namespace {

std::string ours_v(const char* fmt, va_list ap) {
  char* s = nullptr;
  int n = estream_vasprintf(&s, fmt, ap);
  // A refused format becomes a marker text, so a comparison with the C library fails visibly
  // instead of reading a null s.
  if (n < 0) return "<invalid>";
  std::string r(s, static_cast<size_t>(n));
  // The returned count must equal the distance to the first NUL, which catches both a wrong count
  // and a missing terminator.
  EXPECT_EQ(std::strlen(s), static_cast<size_t>(n));
  std::free(s);
  return r;
}

std::string ours(const char* fmt, ...) OVK_PRINTF(1, 2);
// The attribute sits on a separate declaration because GCC does not accept it on a function
// definition.
std::string ours(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string r = ours_v(fmt, ap);
  va_end(ap);
  return r;
}

// For formats where the engine departs from C, or that are invalid: the
// compiler's format check would flag them.
std::string ours_unchecked(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string r = ours_v(fmt, ap);
  va_end(ap);
  return r;
}

std::string libc(const char* fmt, ...) OVK_PRINTF(1, 2);
std::string libc(const char* fmt, ...) {
  va_list ap, aq;
  va_start(ap, fmt);
  // The measuring pass uses up its argument list, so it runs on a copy and ap stays fresh for the
  // pass that writes.
  va_copy(aq, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, aq);
  va_end(aq);
  std::string r(static_cast<size_t>(n), '\0');
  // The size passed includes the terminating NUL, which lands on the string's own terminator at
  // r[n].
  std::vsnprintf(r.data(), r.size() + 1, fmt, ap);
  va_end(ap);
  return r;
}

std::string libc_unchecked(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Output beyond 511 characters would be cut. The longest number compared through here is 1e300
  // with 17 decimals: 301 digits, the point and 17 more, so 319 characters and a few for sign and
  // brackets.
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Calls without the compiler's format check, for formats it would flag.
int format_unchecked(estream_sink_fn sink, void* arg, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = estream_format(sink, arg, fmt, ap);
  va_end(ap);
  return rc;
}
int vasprintf_unchecked(char** out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = estream_vasprintf(out, fmt, ap);
  va_end(ap);
  return rc;
}
int vsnprintf_unchecked(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = estream_vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return rc;
}

#define EXPECT_AGREE(...) EXPECT_EQ(ours(__VA_ARGS__), libc(__VA_ARGS__)) << #__VA_ARGS__
// Formats where C ignores a flag (the compiler says so) and so does the engine.
#define EXPECT_AGREE_UNCHECKED(...) \
  EXPECT_EQ(ours_unchecked(__VA_ARGS__), libc_unchecked(__VA_ARGS__)) << #__VA_ARGS__

TEST(EstreamPrintf, AgreesWithTheCLibrary) {
  EXPECT_AGREE("plain text");
  EXPECT_AGREE("100%% sure, %%%d", 5);
  EXPECT_AGREE("%d|%i|%d|%d", 0, -1, INT_MIN, INT_MAX);
  // Zero padding goes after the sign: -42 in five columns is "-0042".
  EXPECT_AGREE("[%5d][%-5d][%05d][%+05d][% 05d]", 42, 42, -42, 42, 42);
  EXPECT_AGREE("[%.3d][%8.3d][%-8.3d][%.10d]", 7, -7, -7, -1);
  // A precision or "-" cancels the zero flag, and "+" wins over the space: the results are "[
  // 005][42      ][+5]".
  EXPECT_AGREE_UNCHECKED("[%08.3d][%-08d][%+ d]", 5, 42, 5);
  EXPECT_AGREE("[%+d][% d][%+d]", 5, 5, -5);
  EXPECT_AGREE("[%x][%X][%#x][%#X][%08x][%#08x]", 0xdeadbeefu, 0xbeefu, 255u, 255u, 255u, 255u);
  // With "#", octal gets a leading zero only if the digits lack one: 8 gives "010", "%#.3o" also
  // gives "010" rather than "0010", and a zero with precision 0 still prints "0".
  EXPECT_AGREE("[%o][%#o][%#o][%#.3o][%#5o][%#.0o]", 8u, 8u, 0u, 8u, 8u, 0u);
  // A zero with precision 0 has no digits at all, so "%5.0d" is five spaces.
  EXPECT_AGREE("[%.0d][%.0x][%.0u][%5.0d]", 0, 0u, 0u, 0);
  EXPECT_AGREE("%ld %lu %lx", LONG_MIN, ULONG_MAX, ULONG_MAX);
  EXPECT_AGREE("%lld %llu", LLONG_MIN, ULLONG_MAX);
  EXPECT_AGREE("%jd %ju", INTMAX_MIN, UINTMAX_MAX);
  EXPECT_AGREE("%zu %zx %zd", SIZE_MAX, static_cast<size_t>(0x1234), static_cast<ssize_t>(-1));
  EXPECT_AGREE("%td %tu %tx", static_cast<ptrdiff_t>(-5), static_cast<ptrdiff_t>(-1),
               static_cast<ptrdiff_t>(-1));
  // The arguments arrive as int and must be narrowed before printing: 70000 becomes 4464, -1
  // becomes 65535 and 0x12345 becomes 2345 in hex.
  EXPECT_AGREE("%hd %hu %hx", 70000, -1, 0x12345);
  // Narrowing to one byte gives 44, 255, ff and 127; -129 wraps round to the positive end.
  EXPECT_AGREE("%hhd %hhu %hhx %hhd", 300, -1, 0x1ff, -129);
  EXPECT_AGREE("[%s][%10s][%-10s][%.2s][%.0s][%5.1s]", "abc", "abc", "abc", "abc", "abc", "abc");
  // A negative width taken from an argument means left adjustment, so -4 with 7 prints "7   ". The
  // last item takes width 6, precision 3 and value 9, giving "   009".
  EXPECT_AGREE("[%*d][%-*d][%*d][%.*d][%*.*d]", 5, 42, 5, 42, -4, 7, 3, 5, 6, 3, 9);
  // A negative precision counts as none given, so the first string is printed whole and the second
  // is cut to "a".
  EXPECT_AGREE("[%.*s][%.*s]", -1, "abc", 1, "abc");
  EXPECT_AGREE("%c%c%c", 'x', 'y', 'z');
  EXPECT_AGREE("[%f][%.2f][%e][%E][%g][%G][%a][%A]", 3.14159, 3.14159, 12345.678, 12345.678, 0.0001,
               1e20, 1.0, 255.5);
  EXPECT_AGREE("[%#.0f][%#g][%10.3f][%-10.3f][%+f][% f][%+.1e][%f]", 3.0, 2.0, 3.14159, 3.14159,
               1.5, 1.5, -2.5, -0.0);
  EXPECT_AGREE("[%Lf][%.3Le][%Lg]", 1.5L, 12345.678L, 1e-10L);
  EXPECT_AGREE("[%f][%10f][%+f][%e][%-6f]", INFINITY, -INFINITY, INFINITY, NAN, -NAN);
  EXPECT_AGREE("[%*.*f][%-*.*e]", 12, 4, 2.5, 12, 2, 2.5);
}

// Every combination of the flags C and the engine treat alike, with widths,
// precisions and values around the edges.
TEST(EstreamPrintf, IntegerAndStringCombinations) {
  struct conv {
    char c;
    const char* flags;
  };
  // "+" and " " sign unsigned conversions here, and "#x" of 0 is "0x0".
  const conv convs[] = {{'d', "-+ 0"}, {'i', "-+ 0"}, {'u', "-0"},
                        {'o', "-#0"},  {'x', "-#0"},  {'X', "-#0"}};
  const char* widths[] = {"", "1", "6", "12"};
  const char* precisions[] = {"", ".0", ".3", ".12"};
  const int values[] = {0, 1, -1, 42, 8, INT_MAX, INT_MIN};
  for (const auto& cv : convs) {
    size_t nflags = std::strlen(cv.flags);
    // Each bit of mask selects one flag: for "-+ 0", mask 5 has bits 0 and 2 set and gives "- ".
    for (unsigned mask = 0; mask < (1u << nflags); mask++) {
      std::string flags;
      for (size_t i = 0; i < nflags; i++)
        if (mask & (1u << i)) flags += cv.flags[i];
      for (const char* w : widths)
        for (const char* p : precisions) {
          std::string fmt = "[%" + flags + w + p + cv.c + "]";
          for (int v : values) {
            // For hex conversions the engine prefixes even a zero with "0x" and C does not, so
            // that pair is skipped; octal zero agrees and stays in.
            if (v == 0 && flags.find('#') != std::string::npos && cv.c != 'o') continue;
            EXPECT_EQ(ours_unchecked(fmt.c_str(), v), libc_unchecked(fmt.c_str(), v))
                << fmt << " " << v;
          }
        }
    }
  }
  for (const char* w : {"", "2", "8"})
    for (const char* p : {"", ".0", ".2", ".9"})
      for (const char* f : {"", "-"}) {
        std::string fmt = std::string("[%") + f + w + p + "s]";
        EXPECT_EQ(ours_unchecked(fmt.c_str(), "abcde"), libc_unchecked(fmt.c_str(), "abcde"))
            << fmt;
      }
}

TEST(EstreamPrintf, FloatingPointCombinations) {
  // The zero flag has no effect on floating point here, so it is left out.
  const char flagset[] = "-+ #";
  // Negative zero and negative NaN are here for their sign bit, and 1e300 for its length without
  // an exponent.
  const double values[] = {0.0, -0.0, 1.5, -2.25e-7, 123456789.125, 1e300, INFINITY, -NAN};
  for (char c : std::string("fFeEgGaA"))
    for (unsigned mask = 0; mask < 16; mask++) {
      std::string flags;
      for (int i = 0; i < 4; i++)
        if (mask & (1u << i)) flags += flagset[i];
      for (const char* w : {"", "9", "30"})
        for (const char* p : {"", ".0", ".4", ".17"}) {
          std::string fmt = "[%" + flags + w + p + c + "]";
          for (double v : values)
            EXPECT_EQ(ours_unchecked(fmt.c_str(), v), libc_unchecked(fmt.c_str(), v))
                << fmt << " " << v;
        }
    }
}

TEST(EstreamPrintf, PositionalArguments) {
  EXPECT_AGREE("[%2$s %1$s]", "a", "b");
  // The value is argument 3 and its width argument 1, so 42 is printed in five columns, followed
  // by argument 2: "[   42][7]".
  EXPECT_AGREE("[%3$*1$d][%2$d]", 5, 7, 42);
  EXPECT_AGREE("[%3$*1$.*2$d]", 6, 3, 9);
  EXPECT_AGREE("%3$s %1$d %2$c", 7, 'q', "str");
  // Ten values read out of order: all argument types must be known before the first value can be
  // fetched from the list.
  EXPECT_AGREE("%4$d%3$d%2$d%1$d%8$d%7$d%6$d%5$d%10$d%9$d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
}

// Past five specifications and eight values the tables move to the heap.
TEST(EstreamPrintf, ManySpecificationsAndValues) {
  EXPECT_AGREE("%d %s %d %s %d %s %d %s %d %s %d %s %d %s %d %s %d %s %d %s %d %s %d %s", 1, "a", 2,
               "b", 3, "c", 4, "d", 5, "e", 6, "f", 7, "g", 8, "h", 9, "i", 10, "j", 11, "k", 12,
               "l");
  // Four specifications stay within the first limit, but each one takes a width, a precision and a
  // value, so twelve values exceed the second limit alone.
  EXPECT_AGREE("%*.*f %*.*f %*.*f %*.*f", 8, 2, 1.0, 8, 2, 2.0, 8, 2, 3.0, 8, 2, 4.0);
}

// Pins the results that differ from C or that C leaves open. Signs apply to unsigned numbers, "'"
// groups digits by apostrophes whatever the locale, "%c" ignores its width, and "%p" prints "0x"
// with 16 digits, ignoring width. The zero flag pads floating point and strings with spaces, and a
// null string prints as "(null)", which a precision can cut. Zeros added as padding are not
// grouped: 1234567 in twelve columns is "0001'234'567".
TEST(EstreamPrintf, DeparturesFromC) {
  struct row {
    std::string got;
    const char* want;
  };
  const row rows[] = {
      {ours_unchecked("[%+u][% u][%+x]", 5u, 5u, 255u), "[+5][ 5][+ff]"},
      {ours_unchecked("[%#x][%#X][%#.0x]", 0u, 0u, 0u), "[0x0][0X0][0x]"},
      {ours_unchecked("[%'d][%'d][%'u][%'d][%'.0d]", 9876543, -1234567, 1000u, 123, 0),
       "[9'876'543][-1'234'567][1'000][123][]"},
      {ours_unchecked("[%'12d][%'012d]", 1234567, 1234567), "[   1'234'567][0001'234'567]"},
      {ours_unchecked("[%5c][%-5c]", 'x', 'y'), "[x][y]"},
      {ours_unchecked("[%p][%20p][%-p]", reinterpret_cast<void*>(0x1234), nullptr,
                      reinterpret_cast<void*>(~uintptr_t{0})),
       "[0x0000000000001234][0x0000000000000000][0xffffffffffffffff]"},
      {ours_unchecked("[%08.3f][%-08.1f][%010s]", 3.14159, 2.0, "ab"),
       "[   3.142][2.0     ][        ab]"},
      {ours_unchecked("[%s][%.3s][%8s]", static_cast<const char*>(nullptr),
                      static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)),
       "[(null)][(nu][  (null)]"},
      {ours_unchecked("[%.150f]", 1.0), nullptr},
  };
  for (const auto& r : rows) {
    // A null want marks the row whose text is built at run time and compared after the loop.
    if (r.want) {
      EXPECT_EQ(r.got, r.want);
    }
  }
  // A floating-point precision is at most 100.
  EXPECT_EQ(rows[std::size(rows) - 1].got, "[1." + std::string(100, '0') + "]");
}

TEST(EstreamPrintf, InvalidFormatsSendNothing) {
  // Kinds of invalid format: cut off before the conversion, numbered and unnumbered arguments
  // mixed, one argument read twice, a gap in the numbering such as "%3$d %1$d" without argument 2,
  // unknown conversions, modifiers on "%%", and widths or precisions too large for an int.
  const char* formats[] = {
      "%",       "abc%",         "text %1$s %s", "%s %1$s",       "%1$s %1$s",
      "%2$s",    "%3$d %1$d",    "%k",           "%lk",           "%5%",
      "%-",      "%.00d",        "%.-1d",        "%99999999999d", "%.99999999999d",
      "%1$*d",   "%1$.*d",       "%*1$d %d",     "%9$d",          "%hhy",
      "%1$*1$d", "%2$*1$d %1$d",
  };
  for (const char* f : formats) {
    // The sink counts its calls. Zero calls for "abc%" shows that the whole format is parsed
    // before even the leading plain text goes out.
    int calls = 0;
    auto sink = [](void* arg, const void*, size_t) {
      ++*static_cast<int*>(arg);
      return 0;
    };
    errno = 0;
    EXPECT_EQ(format_unchecked(sink, &calls, f, 1, 2, 3), -1) << f;
    EXPECT_EQ(errno, EINVAL) << f;
    EXPECT_EQ(calls, 0) << f;
    // Starting from a non-null value proves that the failing call itself stores the null pointer.
    char* s = reinterpret_cast<char*>(1);
    EXPECT_EQ(vasprintf_unchecked(&s, f, 1, 2, 3), -1) << f;
    EXPECT_EQ(s, nullptr) << f;
  }
  char* s = reinterpret_cast<char*>(1);
  errno = 0;
  EXPECT_EQ(vasprintf_unchecked(&s, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(s, nullptr);
}

TEST(EstreamPrintf, EmptyFormatIsAnEmptyString) {
  char* s = nullptr;
  // Even an empty result is an allocated block holding just the NUL, and the caller has to free
  // it.
  EXPECT_EQ(vasprintf_unchecked(&s, ""), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  std::free(s);
  char buf[4] = "xyz";
  EXPECT_EQ(vsnprintf_unchecked(buf, sizeof buf, ""), 0);
  EXPECT_STREQ(buf, "");
}

TEST(EstreamPrintf, ErrnoTextAtEntry) {
  errno = ENOENT;
  // "%m" takes no argument, so "x" belongs to "%s". A precision cuts the message as it would a
  // string: "No such file or directory" becomes "No".
  EXPECT_EQ(ours("[%m][%.2m][%s]", "x"), std::string("[") + std::strerror(ENOENT) + "][No][x]");
  errno = EACCES;
  EXPECT_EQ(ours("%d %m", 1), std::string("1 ") + std::strerror(EACCES));
}

TEST(EstreamPrintf, CountStoresThroughEachType) {
  // Each object starts with all bits set so that a short store would show.
  signed char c = -1;
  short h = -1;
  int i = -1;
  long l = -1;
  long long ll = -1;
  intmax_t j = -1;
  size_t z = SIZE_MAX;
  ptrdiff_t t = -1;
  // Each "%n" stores the number of characters produced before it: 1 after "a", 3 after "bb", 5
  // after "cc", then one more per letter up to 10.
  EXPECT_EQ(ours("a%hhnbb%hncc%nd%lne%llnf%jng%znh%tn", &c, &h, &i, &l, &ll, &j, &z, &t),
            "abbccdefgh");
  EXPECT_EQ(c, 1);
  EXPECT_EQ(h, 3);
  EXPECT_EQ(i, 5);
  EXPECT_EQ(l, 6);
  EXPECT_EQ(ll, 7);
  EXPECT_EQ(j, 8);
  EXPECT_EQ(z, 9u);
  EXPECT_EQ(t, 10);
  int pos = -1;
  // Output order decides the count, not argument order: the five characters of argument 2 are out
  // before argument 1 is stored to.
  EXPECT_EQ(ours("%2$s%1$n", &pos, "12345"), "12345");
  EXPECT_EQ(pos, 5);
}

// Numbers too long for the engine's 350-byte number buffer.
TEST(EstreamPrintf, HugeFloatingPointNumbers) {
  // 301 digits, the point and 100 decimals make 402 characters.
  EXPECT_AGREE("[%.100f]", 1e300);
  EXPECT_AGREE("[%f]", -1.7976931348623157e308);
  // The value 1e4000 needs a long double with a wider exponent range than double, such as the
  // 80-bit x87 type.
  std::string huge = ours("%Lf", 1e4000L);
  EXPECT_EQ(huge, libc("%Lf", 1e4000L));
  EXPECT_GT(huge.size(), 4000u);
  char buf[16];
  std::string want = libc("%.100Lf", -1e4000L);
  EXPECT_GT(want.size(), 4000u);
  // The return value is the full length even though only 15 characters and the NUL fit into buf.
  EXPECT_EQ(estream_snprintf(buf, sizeof buf, "%.100Lf", -1e4000L), static_cast<int>(want.size()));
  EXPECT_EQ(std::string(buf), want.substr(0, 15));
}

// The size includes the terminating NUL, and the result is the length the whole text would have
// had, so a result not below the size means the text was cut.
TEST(EstreamPrintf, SnprintfTruncatesAndCounts) {
  char buf[8];
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(estream_snprintf(buf, 4, "abcdef"), 6);
  EXPECT_STREQ(buf, "abc");
  // The byte just past the four allowed must keep its filler.
  EXPECT_EQ(buf[4], 'Z');
  std::memset(buf, 'Z', sizeof buf);
  // With size 0 not even a NUL may be written.
  EXPECT_EQ(estream_snprintf(buf, 0, "abcdef"), 6);
  EXPECT_EQ(buf[0], 'Z');
  // A null buffer only counts, whatever size is passed with it.
  EXPECT_EQ(estream_snprintf(nullptr, 100, "%d", 12345), 5);
  EXPECT_EQ(estream_snprintf(buf, 7, "abcdef"), 6);
  EXPECT_STREQ(buf, "abcdef");
  EXPECT_EQ(estream_snprintf(buf, 6, "abc%s", "def"), 6);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(estream_snprintf(buf, 1, "%s", "abc"), 3);
  EXPECT_STREQ(buf, "");
  std::memset(buf, 'Z', sizeof buf);
  // An invalid format still leaves a terminated, empty string, without the "ab" that precedes the
  // bad part.
  EXPECT_EQ(vsnprintf_unchecked(buf, sizeof buf, "ab%"), -1);
  EXPECT_STREQ(buf, "");
}

TEST(EstreamPrintf, AsprintfLongOutput) {
  std::string big(5000, 'q');
  char* s = nullptr;
  // The three extra characters are "<", "|" and ">".
  EXPECT_EQ(estream_asprintf(&s, "<%s|%600d>", big.c_str(), 1), 5000 + 600 + 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), "<" + big + "|" + std::string(599, ' ') + "1>");
  std::free(s);
}

// A field this wide is sent as half a million padding pieces; the buffer
// must double, not grow piece by piece, for this to finish at once.
TEST(EstreamPrintf, SixteenMillionColumnField) {
  constexpr int width = 16000000;
  char* s = nullptr;
  ASSERT_EQ(estream_asprintf(&s, "[%*d|%-*s]", width, 42, width, "left"), 2 * width + 3);
  ASSERT_NE(s, nullptr);
  std::string out(s);
  std::free(s);
  ASSERT_EQ(out.size(), size_t{2} * width + 3);
  // The bracket is at index 0 and the field fills 1 to 16000000, so "42" takes the last two
  // columns and starts at 15999999.
  EXPECT_EQ(out.find_first_not_of(' ', 1), size_t{width} - 1);
  EXPECT_EQ(out.substr(width - 1, 8), "42|left ");
  // The scan starts at the space after "left", so the first other character must be the closing
  // bracket at the very end.
  EXPECT_EQ(out.find_first_not_of(' ', width + 6), out.size() - 1);
  EXPECT_EQ(out.back(), ']');
}

// State behind recording_sink: the bytes accepted so far, the largest piece seen, and the call on
// which to fail. The default of -1 matches no call, because counting starts at 0.
struct recorder {
  std::string text;
  size_t max_piece = 0;
  int fail_after = -1;  // fail on this call, counting from 0
  int calls = 0;
};

int recording_sink(void* arg, const void* bytes, size_t n) {
  auto* r = static_cast<recorder*>(arg);
  // A refused piece is counted as a call but not recorded. The 7 is arbitrary; what matters is
  // that the formatter hands back this very value.
  if (r->calls++ == r->fail_after) return 7;
  r->text.append(static_cast<const char*>(bytes), n);
  if (n > r->max_piece) r->max_piece = n;
  return 0;
}

int run(recorder& r, const char* fmt, ...) OVK_PRINTF(2, 3);
int run(recorder& r, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = estream_format(recording_sink, &r, fmt, ap);
  va_end(ap);
  return rc;
}

TEST(EstreamPrintf, SinkResultsStopTheFormatting) {
  recorder padding;
  EXPECT_EQ(run(padding, "%100d|%-70s|", 1, "x"), 0);
  EXPECT_EQ(padding.text, std::string(99, ' ') + "1|x" + std::string(69, ' ') + "|");
  // Padding goes out in pieces of at most 32 bytes rather than as one block.
  EXPECT_LE(padding.max_piece, 32u);

  recorder failing;
  failing.fail_after = 1;
  // Call 0 takes "ab" and call 1 refuses the "5"; nothing after that reaches the sink, so two
  // calls are all.
  EXPECT_EQ(run(failing, "ab%dcd%s", 5, "never"), 7);
  EXPECT_EQ(failing.text, "ab");
  EXPECT_EQ(failing.calls, 2);

  size_t counter = 0;
  recorder pad_fail;
  pad_fail.fail_after = 2;
  EXPECT_EQ(estream_write_padding(recording_sink, &pad_fail, '.', 100, &counter), 7);
  // The 100 dots start with pieces of 32; two are accepted and the third is refused, so the
  // counter holds 64, the accepted bytes only.
  EXPECT_EQ(counter, 64u);
  EXPECT_EQ(pad_fail.text, std::string(64, '.'));
}

TEST(EstreamPrintf, GrowingBufferFailureWipesAndSticks) {
  char* block = static_cast<char*>(std::malloc(16));
  std::memcpy(block, "secret", 6);
  // In order: no error, 16 bytes allocated, 6 used, and the block itself.
  estream_growing_buffer gb{0, 16, 6, block};
  // The 6 bytes in use plus SIZE_MAX - 8 come to SIZE_MAX - 2, which no allocation can satisfy.
  // The call must fail before copying, as "x" is far shorter than the length claims.
  EXPECT_EQ(estream_sink_growing_buffer(&gb, "x", SIZE_MAX - 8), -1);
  EXPECT_EQ(gb.error, ENOMEM);
  EXPECT_EQ(std::memcmp(gb.buffer, "\0\0\0\0\0\0", 6), 0);
  errno = 0;
  // The stored error makes later calls fail too, however small; errno was cleared to show that
  // this call sets it again.
  EXPECT_EQ(estream_sink_growing_buffer(&gb, "y", 1), -1);
  EXPECT_EQ(errno, ENOMEM);
  std::free(gb.buffer);

  // Growth keeps the bytes and leaves room for the terminating NUL.
  estream_growing_buffer grow{0, 0, 0, nullptr};
  EXPECT_EQ(estream_sink_growing_buffer(&grow, "abc", 3), 0);
  // The block grows to the three bytes needed plus 512.
  EXPECT_EQ(grow.alloced, 515u);
  EXPECT_EQ(std::string(grow.buffer, grow.used), "abc");
  std::free(grow.buffer);
}

TEST(EstreamPrintf, StreamForms) {
  test::temp_dir dir;
  std::string path = dir.file("out");
  FILE* fp = std::fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  // The stream forms return 0 for success, not the number of characters as C's fprintf does.
  EXPECT_EQ(estream_fprintf(fp, "%s=%d\n", "n", 3), 0);
  std::fclose(fp);
  EXPECT_EQ(test::read_file(path), "n=3\n");

  FILE* ro = std::fopen(path.c_str(), "r");
  ASSERT_NE(ro, nullptr);
  // Writing to a stream opened for reading fails, which must come back as -1.
  EXPECT_EQ(estream_fprintf(ro, "%s", "x"), -1);
  std::fclose(ro);

  // estream_printf writes to standard error, so descriptor 2 is the one captured.
  test::fd_capture err(2);
  EXPECT_EQ(estream_printf("to %s", "stderr"), 0);
  EXPECT_EQ(err.release(), "to stderr");
}

// Two formats are the same when they read equal argument types in equal positions; the wording
// around them and the order of output do not matter. Widths count as arguments: "%*ld" reads int
// then long, while "%1$*2$ld" reads long then int, so they differ. "%n" reads a pointer, "%m" and
// "%%" read nothing, and a null or invalid format matches nothing here.
TEST(EstreamPrintf, SameArguments) {
  struct row {
    const char* a;
    const char* b;
    int same;
  };
  const row rows[] = {
      {"%s: %d\n", "%s - %d\n", 1},
      {"%s: %d\n", "%2$d: %1$s\n", 1},
      {"%s: %d\n", "%d: %s\n", 0},
      {"%d keys", "%s keys", 0},
      {"%lu", "%u", 0},
      {"%d", "%i", 1},
      {"%*d", "%2$d %1$*3$d", 0},
      {"%*ld", "%1$*2$ld", 0},
      {"%*d", "%2$*1$d", 1},
      {"text", "Text", 1},
      {"text", "Text %n", 0},
      {"100%%", "100 %%", 1},
      {"%s", "%m %s", 1},
      {"%s", "100%", 0},
      {"", "", 1},
      {nullptr, "", 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(estream_same_arguments(r.a, r.b), r.same) << (r.a ? r.a : "NULL") << " / " << r.b;
}

}  // namespace
}  // namespace ovk
