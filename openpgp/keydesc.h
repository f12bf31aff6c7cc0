// Key specifications and search descriptions: how a user names a key (on
// the command line, in option values, in configuration files) and the
// search description the key database and the key-ring search work with.
//
// A specification is a key ID (8 or 16 hex digits), a fingerprint (32 or
// 40 hex digits, or either between two colons), optionally with "0x" in
// front and "!" after a key ID or fingerprint to ask for exactly that key;
// or a user-ID search marked by its first character: "=" whole user ID,
// "*" substring, "<" mail address, "@" part of a mail address; anything
// else is a substring search.
//
// A description never owns its `name`: it points into the classified text,
// which must stay alive while the description is used. Classifying never
// allocates, never logs and never fails other than by answering 0.
#pragma once

#include <cstdint>

namespace ovk {

struct user_id;

inline constexpr int DESC_MODE_NONE = 0;            // invalid or empty: never searched
inline constexpr int DESC_MODE_EXACT = 1;           // the whole user ID, byte for byte
inline constexpr int DESC_MODE_SUBSTRING = 2;       // part of the user ID, ASCII case ignored
inline constexpr int DESC_MODE_MAIL_EXACT = 3;      // the bracketed mail address; name keeps "<>"
inline constexpr int DESC_MODE_MAIL_SUBSTRING = 4;  // part of the mail address
inline constexpr int DESC_MODE_MAIL_END = 5;        // never matches; not produced here
inline constexpr int DESC_MODE_WORDS = 6;           // every word occurs; not produced here
inline constexpr int DESC_MODE_SHORT_KEYID = 7;     // keyid {0, low}: the low 32 bits
inline constexpr int DESC_MODE_LONG_KEYID = 8;      // keyid: all 64 bits
inline constexpr int DESC_MODE_FPR_16 = 9;          // fingerprint: 16 bytes, the last 4 zero
inline constexpr int DESC_MODE_FPR_20 = 10;         // fingerprint: 20 bytes
inline constexpr int DESC_MODE_FPR_ANY = 11;        // fingerprint, zero-padded to 20 bytes
inline constexpr int DESC_MODE_FIRST = 12;          // the first key block (rewinds)
inline constexpr int DESC_MODE_NEXT = 13;           // the next key block

// Called by the key-ring search with a candidate's key ID {high, low} and
// the user ID being matched (NULL when none); true rejects the candidate.
using key_search_skip_fn = bool (*)(void* opaque, const uint32_t keyid[2], user_id* uid);

struct key_search_desc {
  int mode;                  // DESC_MODE_*
  key_search_skip_fn skip_fn;  // NULL: no candidate is skipped
  void* skip_opaque;         // passed unchanged to skip_fn
  // Which member is meaningful follows from `mode`.
  union {
    const char* name;        // modes 1 to 6; not owned
    uint32_t keyid[2];       // modes 7 and 8: {high, low}
    uint8_t fingerprint[20]; // modes 9 to 11
  };
  // The specification ended in "!": the caller wants exactly the key that
  // matched, not the best key of its block.
  int exact;
};

// Classifies the NUL-terminated `text` and fills `desc` when given (NULL
// only tests the specification). `desc` is zeroed first, so the skip
// callback, its word and `exact` are 0 unless the text sets `exact`.
// Returns the mode, DESC_MODE_NONE (0) for an invalid specification: an
// empty text, blanks only, a leading "#", a malformed colon form, or "0x"
// without a key ID or fingerprint after it.
int getkey_spec_to_desc(const char* text, key_search_desc* desc);

}  // namespace ovk
