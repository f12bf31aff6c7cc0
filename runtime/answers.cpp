/*
 * Turns a typed answer into a small number by trying tests in a fixed order, the first hit
 * deciding. Translated words and letters come before the English ones, so where a translation
 * gives a letter another meaning, the translated meaning wins. Words match by prefix through
 * match_alternatives, while a letter must be the whole answer and is compared as a complete
 * character, which may take several bytes.
 */
#include "runtime/answers.h"

#include <cstring>

#include "runtime/convert.h"
#include "runtime/i18n.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// The byte length of the character at p: translated letters and typed
// answers are in the native character set, which may be UTF-8.
size_t char_length(const char* p) {
  unsigned char c = static_cast<unsigned char>(*p);
  if (c < 0xC0 || ascii_strcasecmp(native_charset_name(), "utf-8")) return 1;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // A broken sequence counts as one byte. The terminating zero is no continuation byte, so the
  // loop stops there and does not read past the string.
  for (size_t i = 1; i < n; i++)
    if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) return 1;
  return n;
}

// 1 when the answer is exactly one character and that character is one of
// `letters`.
int is_one_of(const char* letters, const char* answer) {
  if (!*answer) return 0;
  size_t n = char_length(answer);
  // Text after the first character makes the answer a word, not a letter.
  if (answer[n]) return 0;
  for (const char* p = letters; *p; p += char_length(p))
    if (char_length(p) == n && !std::memcmp(p, answer, n)) return 1;
  return 0;
}

int is_letter(const char* answer, char lower) {
  return answer[0] && !answer[1] && ascii_tolower(answer[0]) == lower;
}

}  // namespace

bool match_alternatives(const char* list, const char* answer) {
  for (const char* p = list; *p;) {
    const char* bar = std::strchr(p, '|');
    size_t n = bar ? static_cast<size_t>(bar - p) : std::strlen(p);
    if (!n) break;
    // With the list "yes|sure" the answer "Surely" fails on "yes" and then matches "sure".
    if (!ascii_strncasecmp(p, answer, n)) return true;
    if (!bar) break;
    p = bar + 1;
  }
  return false;
}

int answer_yes_default(const char* s, int def) {
  if (match_alternatives(_("yes"), s)) return 1;
  if (is_one_of(_("yY"), s)) return 1;
  if (match_alternatives(_("no"), s)) return 0;
  if (is_one_of(_("nN"), s)) return 0;
  if (!ascii_strcasecmp(s, "yes") || is_letter(s, 'y')) return 1;
  // An English "no" is no in every language, never the default.
  if (!ascii_strcasecmp(s, "no") || is_letter(s, 'n')) return 0;
  return def;
}

bool answer_yes(const char* s) { return answer_yes_default(s, 0) != 0; }

int answer_okay_cancel(const char* s, int def) {
  if (match_alternatives(_("okay|okay"), s)) return 1;
  if (match_alternatives(_("cancel|cancel"), s)) return 0;
  if (is_one_of(_("oO"), s)) return 1;
  if (is_one_of(_("cC"), s)) return 0;
  if (!ascii_strcasecmp(s, "okay") || !ascii_strcasecmp(s, "ok")) return 1;
  if (!ascii_strcasecmp(s, "cancel")) return 0;
  if (!*s) return def;
  if (is_letter(s, 'o')) return 1;
  if (is_letter(s, 'c')) return 0;
  return def;
}

// No is tested before yes in both translated groups, so an answer that fits the two within a group
// counts as no.
int answer_yes_no_quit(const char* s) {
  if (match_alternatives(_("no"), s)) return 0;
  if (match_alternatives(_("yes"), s)) return 1;
  if (match_alternatives(_("quit"), s)) return -1;
  if (is_one_of(_("nN"), s)) return 0;
  if (is_one_of(_("yY"), s)) return 1;
  if (is_one_of(_("qQ"), s)) return -1;
  if (!ascii_strcasecmp(s, "yes") || is_letter(s, 'y')) return 1;
  if (!ascii_strcasecmp(s, "quit") || is_letter(s, 'q')) return -1;
  return 0;
}

}  // namespace ovk
