// What the lower subsystems use of key management: keyserver
// specifications and the key fetches of automatic key location, and the
// photo-ID helpers of the listings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/strgutil.h"

namespace ovk {

struct public_key;
struct secret_key;
struct user_attribute;
struct user_id;

// One parsed keyserver URI.
struct keyserver_spec {
  char* uri;      // the URI up to its first blank ("hkp://" added without scheme)
  char* scheme;   // lower case, "hkp" when none was given
  char* auth;     // user information before an "@", or NULL
  char* host;     // host name or bracketed IPv6 literal, or NULL
  char* port;     // digits after the host's colon (may be empty), or NULL
  char* path;     // rest of a network path, "/" when empty
  char* opaque;   // everything after the colon of a non-hierarchical URI
  string_list* options;  // per-server options after the URI
  unsigned flags;        // KEYSERVER_SPEC_DIRECT_URI
  keyserver_spec* next;
};

inline constexpr unsigned KEYSERVER_SPEC_DIRECT_URI = 0x01;

[[nodiscard]] keyserver_spec* keyserver_spec_parse(const char* text, int require_scheme,
                                                   const char* configname, unsigned configlineno);
void keyserver_spec_free(keyserver_spec* spec);
// Appends a keyserver option token in canonical form: "name=value" without
// blanks around the "=", any other token unchanged.
void keyserver_add_option(const char* token, string_list** list);
keyserver_spec* keyserver_find_configured(keyserver_spec* spec);

// Key fetches of automatic key location: 0 when a key was imported, with
// its fingerprint handed back (the caller frees it).
[[nodiscard]] int keyserver_lookup_names(const char* name, unsigned char** fpr, size_t* fpr_len,
                                         keyserver_spec* spec);
[[nodiscard]] int keyserver_ldap_lookup_mail(const char* mbox, unsigned char** fpr,
                                             size_t* fpr_len);
[[nodiscard]] int keyserver_fetch_pka(const char* mbox, unsigned char** fpr, size_t* fpr_len);
[[nodiscard]] int keyserver_fetch_dns_cert(const char* name, unsigned char** fpr, size_t* fpr_len);
// The key of a long key ID {high, low}, fetched from `spec` and imported:
// 0 when it was. No fetch is made yet: ERR_NOT_SUPPORTED.
[[nodiscard]] int keyserver_fetch_keyid(const uint32_t* keyid, keyserver_spec* spec);

// Nonzero when an attribute entry holds a well-formed image header (a
// little-endian header length that leaves image bytes after it); the image
// type (byte 3 of a version 1 header, else 0, also for three bytes) and
// the image size go to the outs when given.
int image_attribute_info(const user_attribute* attr, int* type, uint32_t* len);

// Shows each image attribute of `attrs` with the photo viewer (the
// listings' "show-photos"). A failure is logged and ends the display.
void photo_ids_show(user_attribute* attrs, int count, public_key* pk, secret_key* sk, user_id* uid);

// "jpg", "jpeg" or "image/jpeg" (style 0, 1, 2 and above) for type 1, else
// "bin", "unknown" or "image/x-unknown".
const char* image_type_name(int type, int style);

}  // namespace ovk
