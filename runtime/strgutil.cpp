/*
 * Handles NUL-terminated strings and counted byte blocks in plain C style: newly allocated results
 * belong to the caller, and failures come back as NULL or -1 or end the process. Related entries
 * share one helper: the list functions build entries through new_entry, the caseless searches run
 * find_nocase, and both hex encoders run hex_out. The hex decoders rest on hex_pair_to_byte for
 * the digits and on ends_pair_run for where a run may stop. A mem_buffer is used in a fixed order:
 * init, any appends, then one take that hands over the block and closes the buffer to further
 * appends.
 */
#include "runtime/strgutil.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/convert.h"
#include "runtime/estream-printf.h"
#include "runtime/memory.h"

namespace ovk {

// ---- string lists ----

namespace {

// The text[1] inside sizeof(string_list) already provides the byte for the NUL, so adding the bare
// length is enough: "abc" needs sizeof plus 3.
string_list* new_entry(const char* s) {
  size_t len = std::strlen(s);
  auto* e = static_cast<string_list*>(xmalloc(sizeof(string_list) + len));
  e->next = nullptr;
  e->flags = 0;
  std::memcpy(e->text, s, len + 1);
  return e;
}

}  // namespace

// Walks the addresses of the next pointers rather than the entries, so an empty list needs no
// special case: tail is then `list` itself and the new entry becomes the head. Each call walks the
// whole list.
string_list* string_list_append(string_list** list, const char* s) {
  string_list* e = new_entry(s);
  string_list** tail = list;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  return e;
}

string_list* string_list_prepend(string_list** list, const char* s) {
  string_list* e = new_entry(s);
  e->next = *list;
  *list = e;
  return e;
}

string_list* string_list_append_utf8(string_list** list, const char* s, int is_utf8) {
  if (is_utf8) return string_list_append(list, s);
  // The list entry holds its own copy of the text, so the converted string can be freed right
  // after the append.
  char* u = native_to_utf8(s);
  string_list* e = string_list_append(list, u);
  xfree(u);
  return e;
}

string_list* string_list_prepend_utf8(string_list** list, const char* s, int is_utf8) {
  if (is_utf8) return string_list_prepend(list, s);
  char* u = native_to_utf8(s);
  string_list* e = string_list_prepend(list, u);
  xfree(u);
  return e;
}

// Returns a copy of the first text, which the caller frees, or NULL for an empty list. The copy
// must come first because the text lies inside the entry that is freed.
char* string_list_pop(string_list** list) {
  string_list* head = *list;
  if (!head) return nullptr;
  char* s = xstrdup(head->text);
  *list = head->next;
  xfree(head);
  return s;
}

void string_list_free(string_list* list) {
  while (list) {
    // The link has to be read before the entry that holds it is freed.
    string_list* next = list->next;
    xfree(list);
    list = next;
  }
}

string_list* string_list_last(string_list* list) {
  if (!list) return nullptr;
  while (list->next) list = list->next;
  return list;
}

// Returns NULL when `entry` is the first one or the list is empty. When `entry` is not in the
// list, or is NULL, the loop runs out and the last entry is returned.
string_list* string_list_prev(string_list* list, string_list* entry) {
  string_list* prev = nullptr;
  for (string_list* e = list; e; prev = e, e = e->next)
    if (e == entry) return prev;
  return prev;
}

// ---- characters and strings ----

size_t string_count_char(const char* s, int c) {
  // Casting c to char lets a byte value such as 0xE9 match where char is signed. The terminating
  // NUL is never counted.
  size_t n = 0;
  for (; *s; s++)
    if (*s == static_cast<char>(c)) n++;
  return n;
}

int ascii_strcasecmp(const char* a, const char* b) {
  if (a == b) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  for (;; p++, q++) {
    int c1 = ascii_tolower(*p), c2 = ascii_tolower(*q);
    // Two NULs at the same place give 0. A string that is a prefix of the other meets its NUL
    // first and sorts before it.
    if (c1 != c2 || !c1) return c1 - c2;
  }
}

int ascii_strncasecmp(const char* a, const char* b, size_t n) {
  if (a == b || !n) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  for (; n; n--, p++, q++) {
    int c1 = ascii_tolower(*p), c2 = ascii_tolower(*q);
    if (c1 != c2 || !c1) return c1 - c2;
  }
  return 0;
}

// A NUL does not stop this comparison; it goes on through n bytes. It folds to upper case, so '_'
// (0x5F) sorts after the letters here, while the two string comparisons above fold to lower case
// and sort it before them.
int ascii_memcmp_nocase(const void* a, const void* b, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(a);
  const unsigned char* q = static_cast<const unsigned char*>(b);
  for (; n; n--, p++, q++) {
    int c1 = ascii_toupper(*p), c2 = ascii_toupper(*q);
    if (c1 != c2) return c1 - c2;
  }
  return 0;
}

namespace {

// Tries each start at which `s` still fits, folding both sides with `upper`. The buffer needs no
// NUL, the result points into it, and an empty `s` matches at its first byte.
template <typename Upper>
const char* find_nocase(const void* buf, size_t buflen, const char* s, Upper upper) {
  const unsigned char* b = static_cast<const unsigned char*>(buf);
  size_t slen = std::strlen(s);
  if (slen > buflen) return nullptr;
  for (size_t i = 0; i + slen <= buflen; i++) {
    size_t j = 0;
    while (j < slen && upper(b[i + j]) == upper(static_cast<unsigned char>(s[j]))) j++;
    if (j == slen) return reinterpret_cast<const char*>(b + i);
  }
  return nullptr;
}

}  // namespace

const char* ascii_memstr_nocase(const void* buf, size_t buflen, const char* s) {
  return find_nocase(buf, buflen, s, [](int c) { return ascii_toupper(c); });
}

// std::toupper follows the current C locale, so this form can also match non-ASCII letters of a
// single-byte character set.
const char* memstr_nocase(const void* buf, size_t buflen, const char* s) {
  return find_nocase(buf, buflen, s, [](int c) { return std::toupper(c); });
}

// Trims both ends in place and returns `s` itself, so the caller's pointer stays the one to free.
// For "  ab ", p stops at offset 2, len falls from 3 to 2, and the two bytes move to the front.
char* trim_whitespace(char* s) {
  char* p = s;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) p++;
  size_t len = std::strlen(p);
  while (len && std::isspace(static_cast<unsigned char>(p[len - 1]))) len--;
  // Source and target can overlap, which rules out memcpy.
  std::memmove(s, p, len);
  s[len] = 0;
  return s;
}

// The test for a nonzero byte is needed because strchr also finds the terminator of `set`; without
// it trailing NULs would be trimmed too.
size_t trimmed_length_chars(const char* buf, size_t n, const char* set) {
  while (n && buf[n - 1] && std::strchr(set, buf[n - 1])) n--;
  return n;
}

size_t cut_trailing_chars(char* buf, size_t n, const char* set) {
  size_t m = trimmed_length_chars(buf, n, set);
  // Writes only when something was cut, so buf[n] is never touched. A block that had no NUL and
  // loses nothing still has none afterwards.
  if (m < n) buf[m] = 0;
  return m;
}

size_t trimmed_length_ws(const char* buf, size_t n) {
  return trimmed_length_chars(buf, n, " \t\r\n");
}

size_t cut_trailing_ws(char* buf, size_t n) { return cut_trailing_chars(buf, n, " \t\r\n"); }

// `size` counts the NUL: with size 4, "abcdef" becomes "abc". A NULL `dst` gets a new block of
// `size` bytes; a size of 0 writes nothing and returns `dst` as given, even NULL.
char* string_copy_bounded(char* dst, const char* src, size_t size) {
  if (!size) return dst;
  if (!dst) dst = static_cast<char*>(xmalloc(size));
  size_t i = 0;
  for (; i + 1 < size && src[i]; i++) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

namespace {

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The second character is read only after the first proved to be a digit, so a string that ends
// early is never read past its NUL. "4F" gives 4 * 16 + 15 = 79.
int hex_pair_to_byte(const char* p) {
  int hi = hex_digit(static_cast<unsigned char>(p[0]));
  if (hi < 0) return -1;
  int lo = hex_digit(static_cast<unsigned char>(p[1]));
  if (lo < 0) return -1;
  return hi * 16 + lo;
}

const char* system_error_text(int code) {
  static char buffer[256];
  const char* text = strerror_r(code ? code : errno, buffer, sizeof buffer);
  // The GNU strerror_r may return a constant string of its own and leave the buffer unused;
  // copying it keeps the result in the one static buffer.
  if (text != buffer) string_copy_bounded(buffer, text, sizeof buffer);
  return buffer;
}

// ---- formatted allocation ----

char* xtryvasprintf(const char* format, va_list ap) {
  char* result;
  if (estream_vasprintf(&result, format, ap) < 0) return nullptr;
  return result;
}

char* xtryasprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* s = xtryvasprintf(format, ap);
  va_end(ap);
  return s;
}

char* xasprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* s;
  int rc = estream_vasprintf(&s, format, ap);
  va_end(ap);
  if (rc < 0) log_fatal("estream_asprintf failed: %s\n", std::strerror(errno));
  return s;
}

// The argument list must end with a null pointer; a NULL `s1` gives an empty string. The first
// pass keeps the pointers and adds up the lengths, the second copies: "a" and "bc" total 3, so 4
// bytes are allocated. At most 47 strings are taken; one more ends the process with code 2.
char* xstrconcat(const char* s1, ...) {
  constexpr int MAX_ARGS = 47;
  const char* args[MAX_ARGS];
  int count = 0;
  size_t total = 0;
  if (s1) {
    va_list ap;
    va_start(ap, s1);
    for (const char* s = s1; s; s = va_arg(ap, const char*)) {
      if (count == MAX_ARGS) {
        std::fputs("\nfatal: too many args for xstrconcat\n", stderr);
        std::exit(2);
      }
      args[count++] = s;
      total += std::strlen(s);
    }
    va_end(ap);
  }
  char* out = static_cast<char*>(std::malloc(total + 1));
  if (!out) {
    std::fputs("\nfatal: out of memory\n", stderr);
    std::exit(2);
  }
  char* p = out;
  for (int i = 0; i < count; i++) p = stpcpy(p, args[i]);
  *p = 0;
  return out;
}

// ---- escaping ----

char escape_letter(int c) {
  // A tab has no case here, so callers show it as \x09. NUL maps to the character '0', which is
  // nonzero and so stays distinct from the "no letter" result.
  switch (c) {
    case 0: return '0';
    case '\b': return 'b';
    case '\n': return 'n';
    case '\v': return 'v';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

namespace {

constexpr char hexdigits_lower[] = "0123456789abcdef";

}  // namespace

char* escape_string_dup(const void* bytes, size_t n, int delim) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  // Four output bytes per input byte at most.
  char* out = static_cast<char*>(xmalloc(n * 4 + 1));
  char* d = out;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
    // The backslash is escaped only when a delimiter is given; with `delim` 0 it passes unchanged.
    // With ':' as delimiter, ":" becomes \x3a and "\" becomes \x5c.
    bool special = delim && (c == static_cast<unsigned char>(delim) || c == '\\');
    if (control && escape_letter(c)) {
      *d++ = '\\';
      *d++ = escape_letter(c);
    } else if (control || special) {
      *d++ = '\\';
      *d++ = 'x';
      *d++ = hexdigits_lower[c >> 4];
      *d++ = hexdigits_lower[c & 15];
    } else {
      *d++ = static_cast<char>(c);
    }
  }
  *d = 0;
  return out;
}

// Either delimiter may be 0 for none; one given is enough to have the backslash escaped as well.
// Unlike escape_string_dup, this writes the bytes 0x80 to 0x9f as they are.
void print_escaped2(FILE* fp, const void* bytes, size_t n, int delim1, int delim2) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    bool special = (delim1 && c == static_cast<unsigned char>(delim1)) ||
                   (delim2 && c == static_cast<unsigned char>(delim2)) ||
                   ((delim1 || delim2) && c == '\\');
    if (c < 0x20 || c == 0x7f || special) {
      std::fputc('\\', fp);
      char letter = (c < 0x20) ? escape_letter(c) : 0;
      if (letter)
        std::fputc(letter, fp);
      else
        std::fprintf(fp, "x%02x", c);
    } else {
      std::fputc(c, fp);
    }
  }
}

void print_escaped(FILE* fp, const void* bytes, size_t n, int delim) {
  print_escaped2(fp, bytes, n, delim, 0);
}

// ---- hex ----

namespace {

constexpr char hexdigits_upper[] = "0123456789ABCDEF";

// Colons go between pairs only: 01 AF becomes "01:AF". A caller's own buffer must hold 2n + 1
// bytes, or 3n with colons, and at least 1 for empty input.
char* hex_out(const void* bytes, size_t n, char* buffer, bool colons) {
  size_t per = colons ? 3 : 2;
  if (!buffer) {
    // Checks by division that n * per + 1 fits in size_t, before that product is computed.
    if (n > (SIZE_MAX - 1) / per) {
      errno = ENOMEM;
      return nullptr;
    }
    buffer = static_cast<char*>(xtrymalloc(n * per + 1));
    if (!buffer) return nullptr;
  }
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  char* d = buffer;
  for (size_t i = 0; i < n; i++) {
    if (colons && i) *d++ = ':';
    *d++ = hexdigits_upper[p[i] >> 4];
    *d++ = hexdigits_upper[p[i] & 15];
  }
  *d = 0;
  return buffer;
}

// A run of hex pairs ends at the NUL or at ASCII white space.
bool ends_pair_run(char c) {
  return !c || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

char* bin2hex(const void* bytes, size_t n, char* buffer) {
  return hex_out(bytes, n, buffer, false);
}

char* bin2hex_colons(const void* bytes, size_t n, char* buffer) {
  return hex_out(bytes, n, buffer, true);
}

// Wants exactly `n` pairs, then a NUL or white space. Returns the characters used, including one
// white space character: "0AFF " with n = 2 gives 5, and "0AFF" gives 4. On -1 the buffer may
// already hold the leading bytes.
long hex2bin(const char* string, void* buffer, size_t n) {
  unsigned char* out = static_cast<unsigned char*>(buffer);
  const char* s = string;
  for (size_t i = 0; i < n; i++, s += 2) {
    int v = hex_pair_to_byte(s);
    if (v < 0) return -1;
    out[i] = static_cast<unsigned char>(v);
  }
  if (!ends_pair_run(*s)) return -1;
  if (*s) s++;
  return s - string;
}

long hex2bin_colons(const char* string, void* buffer, size_t n) {
  unsigned char* out = static_cast<unsigned char*>(buffer);
  const char* s = string;
  bool need_colon = false;
  for (size_t i = 0; i < n; i++) {
    // What follows the first pair settles the form for the whole string: colons between all pairs
    // or none. "01:0203" fails at the missing colon, "0102:03" because ':' is no hex digit.
    if (i == 1 && *s == ':') need_colon = true;
    if (i >= 1 && need_colon) {
      if (*s != ':') return -1;
      s++;
    }
    int v = hex_pair_to_byte(s);
    if (v < 0) return -1;
    out[i] = static_cast<unsigned char>(v);
    s += 2;
  }
  if (*s == ':') return -1;
  if (!ends_pair_run(*s)) return -1;
  if (*s) s++;
  return s - string;
}

// Measures first, then writes, so a too small buffer is left untouched; a NULL `buffer` only
// measures. Returns the end of the digits, not past the white space. An odd digit is an error:
// "414" leaves a '4' where the run should end.
const char* hex2str(const char* string, char* buffer, size_t size, size_t* length) {
  const char* s = string;
  size_t count = 0;
  bool last_nul = false;
  while (hex_pair_to_byte(s) >= 0) {
    last_nul = hex_pair_to_byte(s) == 0;
    count++;
    s += 2;
  }
  if (!ends_pair_run(*s)) return nullptr;
  // A final 00 pair serves as the terminator and is not counted in the length. "414200" needs 3
  // bytes and "4142" also needs 3; both report length 2.
  size_t needed = count + (last_nul ? 0 : 1);
  if (buffer) {
    if (needed > size) return nullptr;
    const char* h = string;
    for (size_t i = 0; i < count; i++, h += 2) buffer[i] = static_cast<char>(hex_pair_to_byte(h));
    if (!last_nul) buffer[count] = 0;
  }
  if (length) *length = last_nul ? count - 1 : count;
  return s;
}

char* hex2str_alloc(const char* string, size_t* consumed) {
  size_t len;
  const char* end = hex2str(string, nullptr, 0, &len);
  if (!end) {
    if (consumed) *consumed = 0;
    errno = EINVAL;
    return nullptr;
  }
  if (consumed) *consumed = static_cast<size_t>(end - string);
  // The length leaves out a final 00 pair, so one byte more is right in both cases and the second
  // pass must succeed.
  size_t size = len + 1;
  char* buf = static_cast<char*>(xtrymalloc(size));
  if (!buf) return nullptr;
  if (!hex2str(string, buf, size, nullptr)) log_bug_here();
  return buf;
}

// ---- memory buffer ----

void mem_buffer_init(mem_buffer* mb, size_t initial) {
  mb->len = 0;
  mb->size = initial;
  mb->error = 0;
  mb->data = static_cast<char*>(xmalloc(initial));
}

void mem_buffer_append(mem_buffer* mb, const void* bytes, size_t n) {
  if (mb->error) return;
  // The >= keeps at least one byte spare after each append. With size 16 and len 10, adding 6
  // bytes grows the size to 16 + 6 + 1024 = 1046.
  if (mb->len + n >= mb->size) {
    mb->size += n + 1024;
    mb->data = static_cast<char*>(xrealloc(mb->data, mb->size));
  }
  std::memcpy(mb->data + mb->len, bytes, n);
  mb->len += n;
}

// The block passes to the caller, who frees it. `length` is not set when NULL is returned.
void* mem_buffer_take(mem_buffer* mb, size_t* length) {
  if (mb->error) {
    xfree(mb->data);
    mb->data = nullptr;
    return nullptr;
  }
  void* p = mb->data;
  if (length) *length = mb->len;
  mb->data = nullptr;
  // Marks the buffer as used up: later appends return at once and another take gives NULL until
  // mem_buffer_init runs again.
  mb->error = ENOMEM;
  return p;
}

}  // namespace ovk
