/*
 * Converts text between UTF-8 and one process-wide native character set. select_native_charset
 * makes that choice, from the locale when it gets no name, and both converters read it to pick
 * plain UTF-8, the Latin-1 rule or iconv. Text for display first passes a decoder that escapes
 * what is malformed, and only then, for an iconv set, goes through iconv, which is opened anew for
 * each conversion. If iconv cannot be opened during a conversion, the shared choice itself drops
 * to Latin-1 and later calls follow it; if iconv merely rejects a text, the choice stays and that
 * one text takes the Latin-1 route.
 */
#include "runtime/convert.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

constexpr const char LATIN1[] = "iso-8859-1";
constexpr const char UTF8[] = "utf-8";

// These three change together: at most one of the two flags is true, and both false means the
// Latin-1 rule. native_name points at a constant or at iconv_name.
const char* native_name = LATIN1;
bool native_is_utf8 = false;
bool use_iconv = false;
// The name iconv accepted, owned here so that callers need not keep theirs.
char* iconv_name = nullptr;

// Each of these messages is written at most once per run.
bool said_not_available_to_utf8 = false;
bool said_not_available_from_utf8 = false;
bool said_iconv_open_failed = false;
bool said_failure_from_utf8 = false;
bool said_failure_to_utf8 = false;

// Windows code pages as a codeset name may give them ("CP65001"), and the
// names iconv knows them by.
struct codepage_row {
  const char* codepage;
  const char* name;
};
constexpr codepage_row codepage_table[] = {
    {"CP936", "GBK"},          {"CP1361", "JOHAB"},       {"CP20127", "ASCII"},
    {"CP20866", "KOI8-R"},     {"CP21866", "KOI8-RU"},    {"CP28591", "ISO-8859-1"},
    {"CP28592", "ISO-8859-2"}, {"CP28593", "ISO-8859-3"}, {"CP28594", "ISO-8859-4"},
    {"CP28595", "ISO-8859-5"}, {"CP28596", "ISO-8859-6"}, {"CP28597", "ISO-8859-7"},
    {"CP28598", "ISO-8859-8"}, {"CP28599", "ISO-8859-9"}, {"CP28605", "ISO-8859-15"},
    {"CP65001", "UTF-8"},
};

// Leaves iconv_name allocated, so a name a caller still holds stays readable after a fallback; the
// next iconv selection or the test reset frees it.
void set_latin1() {
  native_name = LATIN1;
  native_is_utf8 = false;
  use_iconv = false;
}

// The codeset of the user's locale, read without changing the process
// locale. A locale that is not installed still names its codeset after the
// ".", as in "de_DE.UTF-8"; without any setting the C locale's codeset holds.
const char* locale_codeset() {
  // The result lives in this buffer and is overwritten by the next call.
  static char codeset[64];
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (loc) {
    // Copied before freelocale, because the string from nl_langinfo_l may belong to the locale
    // object.
    string_copy_bounded(codeset, nl_langinfo_l(CODESET, loc), sizeof codeset);
    freelocale(loc);
    return codeset;
  }
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(var);
    if (!value || !*value) continue;
    const char* dot = std::strchr(value, '.');
    // The first variable that is set decides, even when it names no codeset: LC_ALL=C with
    // LANG=de_DE.UTF-8 ends the search here and gives the ASCII name below.
    if (!dot || !dot[1] || dot[1] == '@') break;
    // A modifier is cut off: "de_DE.UTF-8@euro" yields "UTF-8".
    size_t len = std::strcspn(dot + 1, "@");
    if (len >= sizeof codeset) len = sizeof codeset - 1;
    std::memcpy(codeset, dot + 1, len);
    codeset[len] = 0;
    return codeset;
  }
  return "ANSI_X3.4-1968";
}

// The match is exact and case-sensitive; a name without a row comes back unchanged, as the same
// pointer.
const char* codepage_name(const char* codeset) {
  for (const auto& row : codepage_table)
    if (!std::strcmp(row.codepage, "*") || !std::strcmp(row.codepage, codeset)) return row.name;
  return codeset;
}

// Output of the UTF-8 decoder: counts in the first pass (no buffer) and
// writes in the second.
struct decoder_output {
  char* buffer;
  size_t len;

  // The length advances with or without a buffer, so the counting pass measures exactly what the
  // writing pass stores.
  void put(unsigned char c) {
    if (buffer) buffer[len] = static_cast<char>(c);
    len++;
  }
  void put_hex(unsigned char c) {
    static constexpr char digits[] = "0123456789abcdef";
    put('\\');
    put('x');
    put(static_cast<unsigned char>(digits[c >> 4]));
    put(static_cast<unsigned char>(digits[c & 15]));
  }
  void put_hex(const unsigned char* bytes, size_t n) {
    for (size_t i = 0; i < n; i++) put_hex(bytes[i]);
  }
};

// Includes 0xC0 and 0xC1, which can only start overlong forms; the minimum check in decode_utf8
// rejects those once the sequence is complete.
bool is_lead_byte(unsigned char c) { return c >= 0xc0 && c <= 0xfd; }

// Decodes UTF-8 for display. With `keep_sequences` (native UTF-8 or iconv)
// valid sequences stay UTF-8; otherwise the Latin-1 rule applies: code
// points up to 0xFF become single bytes and the others escapes.
void decode_utf8(const unsigned char* s, size_t n, int delim, bool keep_sequences,
                 decoder_output& out) {
  // Smallest code point that needs a sequence of the given length, indexed by length; a smaller
  // value is overlong. C0 80 decodes to 0, below 0x80, and is escaped.
  static constexpr uint32_t min_value[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
  unsigned char seq[6];
  size_t seqlen = 0, nleft = 0;
  uint32_t value = 0;
  bool resync = false;

  for (size_t i = 0; i < n; i++) {
    unsigned char c = s[i];
    // After an error, stray continuation bytes are escaped one by one until an ASCII or lead byte
    // gives a fresh starting point.
    if (resync && c >= 0x80 && !is_lead_byte(c)) {
      out.put_hex(c);
      continue;
    }
    resync = false;
    if (nleft) {
      if ((c & 0xc0) != 0x80) {
        // A sequence cut short: its bytes and the one that cut it.
        out.put_hex(seq, seqlen);
        // The cutting byte is escaped even if it is ASCII or a lead byte, and starts no sequence
        // of its own: C3 41 gives "\xc3\x41".
        out.put_hex(c);
        nleft = 0;
        resync = true;
        continue;
      }
      seq[seqlen++] = c;
      // Each continuation byte adds six bits. For E2 82 AC the value goes 2, 0x82, 0x20AC. Six
      // bytes carry at most 31 bits, so the value cannot overflow.
      value = (value << 6) | (c & 0x3f);
      if (--nleft) continue;
      bool invalid =
          value < min_value[seqlen] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff);
      // A C1 control is escaped in the form the output would have had: C2 85 becomes "\xc2\x85"
      // when sequences are kept, but "\x85" under the Latin-1 rule.
      bool c1_control = delim != -1 && value >= 0x80 && value <= 0x9f;
      if (invalid || (c1_control && keep_sequences)) {
        out.put_hex(seq, seqlen);
      } else if (c1_control) {
        out.put_hex(static_cast<unsigned char>(value));
      } else if (keep_sequences) {
        for (size_t k = 0; k < seqlen; k++) out.put(seq[k]);
      } else if (value <= 0xff) {
        out.put(static_cast<unsigned char>(value));
      } else {
        out.put_hex(seq, seqlen);
      }
      continue;
    }
    if (c < 0x80) {
      // The backslash is escaped only with a nonzero delimiter, so with delim 0 a literal "\x41"
      // in the input looks the same as an escape.
      bool escape = delim != -1 && (c < 0x20 || c == 0x7f || c == delim || (delim && c == '\\'));
      if (!escape) {
        out.put(c);
      } else if (char letter = escape_letter(c)) {
        out.put('\\');
        out.put(static_cast<unsigned char>(letter));
      } else {
        out.put_hex(c);
      }
      continue;
    }
    if (!is_lead_byte(c)) {
      out.put_hex(c);
      resync = true;
      continue;
    }
    // The number of leading one bits gives the length. Five- and six-byte forms always exceed
    // 0x10FFFF or are overlong, but are still collected so that they are escaped as a whole.
    size_t len = (c & 0xe0) == 0xc0   ? 2
                 : (c & 0xf0) == 0xe0 ? 3
                 : (c & 0xf8) == 0xf0 ? 4
                 : (c & 0xfc) == 0xf8 ? 5
                                      : 6;
    // Keeps the payload bits of the lead byte: for C3 the length is 2, the mask 0x1F and the value
    // 3.
    value = c & (0x7f >> len);
    seq[0] = c;
    seqlen = 1;
    nleft = len - 1;
  }
  // Truncated UTF-8 at the end is shown, not dropped.
  if (nleft) out.put_hex(seq, seqlen);
}

// Both passes must get identical arguments, since the buffer is sized from the first; the extra
// byte holds the terminator.
char* decode_utf8_alloc(const void* bytes, size_t n, int delim, bool keep_sequences) {
  const auto* s = static_cast<const unsigned char*>(bytes);
  decoder_output count{nullptr, 0};
  decode_utf8(s, n, delim, keep_sequences, count);
  decoder_output out{static_cast<char*>(xmalloc(count.len + 1)), 0};
  decode_utf8(s, n, delim, keep_sequences, out);
  if (out.len != count.len) log_bug_here();
  out.buffer[out.len] = 0;
  return out.buffer;
}

// Converts n bytes through cd into a new NUL-terminated string, starting
// with `size` bytes of room and growing when iconv asks for more. The final
// call without input returns a stateful set (ISO-2022-JP) to its initial
// shift state. NULL with errno set when the input cannot be converted.
char* iconv_convert(iconv_t cd, const char* in, size_t n, size_t size) {
  // The spare byte for the terminator is never counted in outleft, so iconv cannot use it up.
  char* out = static_cast<char*>(xmalloc(size + 1));
  char* inp = const_cast<char*>(in);
  size_t inleft = n;
  char* outp = out;
  size_t outleft = size;
  bool input_done = false;
  for (;;) {
    // If the closing shift sequence does not fit, the buffer grows and this same call is repeated,
    // as input_done stays set.
    size_t rc = input_done ? iconv(cd, nullptr, nullptr, &outp, &outleft)
                           : iconv(cd, &inp, &inleft, &outp, &outleft);
    if (rc != static_cast<size_t>(-1)) {
      if (input_done) break;
      input_done = true;
      continue;
    }
    if (errno != E2BIG) {
      int e = errno;
      xfree(out);
      errno = e;
      return nullptr;
    }
    // xrealloc may move the buffer, so the write position is kept as an offset. The added 16 makes
    // growth work even from a size of 0.
    size_t used = static_cast<size_t>(outp - out);
    size = size * 2 + 16;
    out = static_cast<char*>(xrealloc(out, size + 1));
    outp = out + used;
    outleft = size - used;
  }
  *outp = 0;
  return out;
}

// Each high byte becomes two bytes: 0xE9 turns into C3 A9. The first loop counts, so the
// allocation is exact.
char* latin1_to_utf8(const char* string) {
  const auto* s = reinterpret_cast<const unsigned char*>(string);
  size_t len = 0;
  for (const unsigned char* p = s; *p; p++) len += *p & 0x80 ? 2 : 1;
  char* out = static_cast<char*>(xmalloc(len + 1));
  char* d = out;
  for (const unsigned char* p = s; *p; p++) {
    if (*p & 0x80) {
      *d++ = static_cast<char>(0xc0 | (*p >> 6));
      *d++ = static_cast<char>(0x80 | (*p & 0x3f));
    } else {
      *d++ = static_cast<char>(*p);
    }
  }
  *d = 0;
  return out;
}

bool has_high_byte(const void* bytes, size_t n) {
  const auto* s = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < n; i++)
    if (s[i] & 0x80) return true;
  return false;
}

}  // namespace

const char* native_charset_name() { return native_name; }

int select_native_charset(const char* name) {
  // Code page names are mapped only when they come from the locale; a caller's name is used as
  // given.
  if (!name) name = codepage_name(locale_codeset());

  const char* rest = name;
  // The prefix is dropped for the comparisons only: "ISO_8859-1", "iso-8859-1" and "8859-1" all
  // match, while iconv later gets the full name.
  if (std::strlen(name) > 3 && !ascii_strncasecmp(name, "iso", 3)) {
    rest = name + 3;
    if (*rest == '_' || *rest == '-') rest++;
  }
  // ASCII sets are handled by the Latin-1 rule as well, and native_charset_name then answers
  // "iso-8859-1".
  if (!*rest || !ascii_strcasecmp(rest, "8859-1") || !ascii_strcasecmp(rest, "646") ||
      !ascii_strcasecmp(rest, "ASCII") || !ascii_strcasecmp(rest, "ANSI_X3.4-1968")) {
    set_latin1();
    return 0;
  }
  if (!ascii_strcasecmp(rest, "utf8") || !ascii_strcasecmp(rest, "utf-8")) {
    native_name = UTF8;
    native_is_utf8 = true;
    use_iconv = false;
    return 0;
  }

  // Both directions are probed, as each converter needs its own, and no state changes until both
  // have opened.
  iconv_t cd = iconv_open(name, UTF8);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    report_charset_failure(name, UTF8, 0);
    return 1;
  }
  iconv_close(cd);
  cd = iconv_open(UTF8, name);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    report_charset_failure(UTF8, name, 0);
    return 1;
  }
  iconv_close(cd);

  // Copied before the old name is freed, because the caller may pass the very pointer
  // native_charset_name returned.
  char* copy = xstrdup(name);
  xfree(iconv_name);
  iconv_name = copy;
  native_name = iconv_name;
  native_is_utf8 = false;
  use_iconv = true;
  return 0;
}

void report_charset_failure(const char* to, const char* from, int fall_back) {
  if (errno == EINVAL) {
    bool to_utf8 = !ascii_strcasecmp(to, UTF8);
    // There is one flag per direction, not per name, so a second unavailable set in the same
    // direction goes unreported.
    bool& said = to_utf8 ? said_not_available_to_utf8 : said_not_available_from_utf8;
    if (!said) {
      said = true;
      log_info(_("conversion from `%s' to `%s' not available\n"), from, to);
    }
  } else if (!said_iconv_open_failed) {
    said_iconv_open_failed = true;
    log_info(_("iconv_open failed: %s\n"), std::strerror(errno));
  }
  if (fall_back) set_latin1();
}

char* utf8_to_native(const void* bytes, size_t n, int delim) {
  if (!use_iconv) return decode_utf8_alloc(bytes, n, delim, native_is_utf8);

  // Escapes are plain ASCII, so malformed input reaches iconv as valid UTF-8 and does not make it
  // fail.
  char* text = decode_utf8_alloc(bytes, n, delim, true);
  iconv_t cd = iconv_open(native_name, UTF8);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    xfree(text);
    report_charset_failure(native_name, UTF8, 1);
    return decode_utf8_alloc(bytes, n, delim, false);
  }
  size_t len = std::strlen(text);
  // Keeps len * 2 + 2, plus the terminator byte iconv_convert adds, from wrapping around.
  if (len > (SIZE_MAX - 3) / 2) log_bug_here();
  char* out = iconv_convert(cd, text, len, len * 2 + 2);
  // Saved at once, since iconv_close and xfree may change errno before the message is built.
  int e = errno;
  iconv_close(cd);
  xfree(text);
  if (out) return out;
  if (!said_failure_from_utf8) {
    said_failure_from_utf8 = true;
    log_info(_("conversion from `%s' to `%s' failed: %s\n"), UTF8, native_name, std::strerror(e));
  }
  // Starts again from the original bytes, so characters above 0xFF appear as escapes instead of
  // the text being lost.
  return decode_utf8_alloc(bytes, n, delim, false);
}

char* native_to_utf8(const char* string) {
  // Native UTF-8 is copied without validation; malformed bytes pass through.
  if (native_is_utf8) return xstrdup(string);
  if (!use_iconv) return latin1_to_utf8(string);

  iconv_t cd = iconv_open(UTF8, native_name);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    report_charset_failure(UTF8, native_name, 1);
    return latin1_to_utf8(string);
  }
  // One byte for each ASCII byte and six for each other one.
  size_t len = std::strlen(string), size = 0;
  for (size_t i = 0; i < len; i++) size += static_cast<unsigned char>(string[i]) & 0x80 ? 6 : 1;
  char* out = iconv_convert(cd, string, len, size);
  int e = errno;
  iconv_close(cd);
  if (out) return out;
  if (!said_failure_to_utf8) {
    said_failure_to_utf8 = true;
    log_info(_("conversion from `%s' to `%s' failed: %s\n"), native_name, UTF8, std::strerror(e));
  }
  return latin1_to_utf8(string);
}

char* maybe_latin1_to_utf8(const char* string) {
  if (!string) return nullptr;
  const auto* s = reinterpret_cast<const unsigned char*>(string);
  const unsigned char* high = s;
  while (*high && !(*high & 0x80)) high++;
  if (!*high) return xstrdup(string);
  // Only the first high byte is examined as a pair. In "caf" plus 0xE9 the next byte is the
  // terminator, so the text counts as Latin-1; reading high[1] stays within the string.
  if (is_lead_byte(high[0]) && (high[1] & 0xc0) == 0x80) return xstrdup(string);
  // A 0xC3 anywhere, the lead byte of many accented Latin letters in UTF-8, also counts as a sign
  // of UTF-8.
  if (std::strchr(string, '\xc3')) return xstrdup(string);
  return latin1_to_utf8(string);
}

void print_utf8_delim(FILE* fp, const void* bytes, size_t n, int delim) {
  if (!n) return;
  // Pure ASCII needs no conversion, so it is printed directly without allocating or opening iconv.
  if (has_high_byte(bytes, n)) {
    char* text = utf8_to_native(bytes, n, delim);
    std::fputs(text, fp);
    xfree(text);
  } else {
    print_escaped2(fp, bytes, n, delim, 0);
  }
}

// Without a delimiter both forms escape exactly the control characters.
void print_utf8(FILE* fp, const void* bytes, size_t n) { print_utf8_delim(fp, bytes, n, 0); }

void convert_test_reset() {
  // Comes before the free, so that native_name no longer points at the name being released.
  set_latin1();
  xfree(iconv_name);
  iconv_name = nullptr;
  said_not_available_to_utf8 = false;
  said_not_available_from_utf8 = false;
  said_iconv_open_failed = false;
  said_failure_from_utf8 = false;
  said_failure_to_utf8 = false;
}

}  // namespace ovk
