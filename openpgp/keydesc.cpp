#include "openpgp/keydesc.h"

#include <cstring>

#include "runtime/strgutil.h"

namespace ovk {

namespace {

// ASCII only: a specification never depends on the user's locale.
constexpr bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

size_t hex_run(const char* s) {
  size_t n = 0;
  while (is_hex(s[n])) n++;
  return n;
}

// `n` hex digits (all checked already) as a number; n is at most 8.
uint32_t hex_word(const char* s, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    v = v << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// `nbytes` bytes from as many digit pairs (all checked already).
void hex_bytes(const char* s, size_t nbytes, uint8_t* out) {
  for (size_t i = 0; i < nbytes; i++) out[i] = static_cast<uint8_t>(hex_pair_to_byte(s + 2 * i));
}

// ":<32 or 40 hex digits>:"; whatever follows the second colon is ignored.
int classify_colon_form(const char* s, key_search_desc* desc) {
  const char* digits = s + 1;
  const char* end = std::strchr(digits, ':');
  if (!end) return DESC_MODE_NONE;
  size_t n = static_cast<size_t>(end - digits);
  if ((n != 32 && n != 40) || hex_run(digits) != n) return DESC_MODE_NONE;
  hex_bytes(digits, n / 2, desc->fingerprint);
  desc->mode = DESC_MODE_FPR_ANY;
  return desc->mode;
}

int substring_search(const char* s, key_search_desc* desc) {
  desc->name = s;
  desc->exact = 0;
  desc->mode = DESC_MODE_SUBSTRING;
  return desc->mode;
}

// A key ID or fingerprint in hex, with or without "0x"; without the prefix,
// what is not one is a substring search for the whole text.
int classify_hex_form(const char* s, key_search_desc* desc) {
  const char* hex = s;
  bool prefix = hex[0] == '0' && hex[1] == 'x';
  if (prefix) hex += 2;
  size_t n = hex_run(hex);
  size_t after = n;
  if (n >= 8 && hex[n] == '!') {
    desc->exact = 1;
    after++;
  }
  // A key ID or fingerprint is the first word; the rest is ignored.
  if (hex[after] && !is_blank(hex[after])) {
    if (prefix) return DESC_MODE_NONE;
    n = 0;
  }
  // Without the prefix, one leading zero in front of a key ID or a
  // fingerprint is dropped.
  if (!prefix && (n == 9 || n == 17 || n == 33 || n == 41) && hex[0] == '0') {
    hex++;
    n--;
  }
  switch (n) {
    case 8:
      desc->keyid[0] = 0;
      desc->keyid[1] = hex_word(hex, 8);
      desc->mode = DESC_MODE_SHORT_KEYID;
      break;
    case 16:
      desc->keyid[0] = hex_word(hex, 8);
      desc->keyid[1] = hex_word(hex + 8, 8);
      desc->mode = DESC_MODE_LONG_KEYID;
      break;
    case 32:
      hex_bytes(hex, 16, desc->fingerprint);
      desc->mode = DESC_MODE_FPR_16;
      break;
    case 40:
      hex_bytes(hex, 20, desc->fingerprint);
      desc->mode = DESC_MODE_FPR_20;
      break;
    default:
      if (prefix) {
        desc->exact = 0;
        return DESC_MODE_NONE;
      }
      return substring_search(s, desc);
  }
  return desc->mode;
}

}  // namespace

int getkey_spec_to_desc(const char* text, key_search_desc* desc) {
  key_search_desc scratch;
  if (!desc) desc = &scratch;
  std::memset(desc, 0, sizeof *desc);
  const char* s = text;
  while (is_blank(*s)) s++;
  switch (*s) {
    case '\0':
    case '#':
      return DESC_MODE_NONE;
    case '*':
      desc->name = s + 1;
      desc->mode = DESC_MODE_SUBSTRING;
      return desc->mode;
    case '=':
      desc->name = s + 1;
      desc->mode = DESC_MODE_EXACT;
      return desc->mode;
    case '@':
      desc->name = s + 1;
      desc->mode = DESC_MODE_MAIL_SUBSTRING;
      return desc->mode;
    case '<':
      desc->name = s;
      desc->mode = DESC_MODE_MAIL_EXACT;
      return desc->mode;
    case ':':
      return classify_colon_form(s, desc);
    default:
      return classify_hex_form(s, desc);
  }
}

}  // namespace ovk
