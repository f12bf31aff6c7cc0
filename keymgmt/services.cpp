/*
 * Parses keyserver URIs into heap records that own their strings, matches them against the
 * configured servers, and reads the header of photo-ID attributes. Parsing works on a private
 * copy: options after the first blank are split off, the scheme is settled, and network forms go
 * to a common host-and-path parser. A rejected text frees the half-filled record and gives null.
 * The key fetches report ERR_NOT_SUPPORTED, so they import nothing.
 */
#include "keymgmt/services.h"

#include <cctype>
#include <cstring>

#include "frontend/services.h"
#include "openpgp/packet.h"
#include "runtime/errors.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

char* dup_range(const char* s, size_t n) {
  char* d = static_cast<char*>(xmalloc(n + 1));
  std::memcpy(d, s, n);
  d[n] = 0;
  return d;
}


// Fills auth, host, port and path: "user@[::1]:80/x" gives "user", "[::1]" with its brackets, "80"
// and "/x". On false the fields set so far stay in the record, for the caller to free with it.
bool parse_network_path(keyserver_spec* spec, const char* p) {
  size_t n = std::strcspn(p, "@/");
  if (p[n] == '@') {
    if (!n) return false;
    spec->auth = dup_range(p, n);
    p += n + 1;
  }
  if (*p == '[') {
    const char* q = p + 1;
    while (std::isxdigit(static_cast<unsigned char>(*q)) || *q == ':' || *q == '.') q++;
    if (*q != ']') return false;
    spec->host = dup_range(p, static_cast<size_t>(q + 1 - p));
    p = q + 1;
  } else {
    n = std::strcspn(p, ":/");
    if (!n) return false;
    spec->host = dup_range(p, n);
    p += n;
  }
  if (*p == ':') {
    p++;
    n = std::strcspn(p, "/");
    for (size_t i = 0; i < n; i++)
      if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
    spec->port = dup_range(p, n);
    p += n;
  }
  // An absent path becomes "/", whose length of 1 leaves the direct-URI flag clear; "/x" sets it.
  spec->path = xstrdup(*p ? p : "/");
  if (std::strlen(spec->path) > 1) spec->flags |= KEYSERVER_SPEC_DIRECT_URI;
  return true;
}

}  // namespace

// A token of the form name=value in canonical form, without blanks
// around the "=".
void keyserver_add_option(const char* token, string_list** list) {
  const char* eq = std::strchr(token, '=');
  if (!eq) {
    string_list_append(list, token);
    return;
  }
  // The name ends at the first blank or "=", so "timeout = 5" becomes "timeout=5".
  size_t name_len = std::strcspn(token, "= ");
  const char* value = eq + 1;
  while (*value == ' ') value++;
  char* canon = xasprintf("%.*s=%s", static_cast<int>(name_len), token, value);
  string_list_append(list, canon);
  xfree(canon);
}

keyserver_spec* keyserver_spec_parse(const char* text, int require_scheme, const char*, unsigned) {
  // Every field goes to a helper as one line of its communications file.
  for (const char* p = text; *p; p++)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return nullptr;
  auto* spec = static_cast<keyserver_spec*>(xcalloc(1, sizeof(keyserver_spec)));
  char* copy = xstrdup(text);
  if (char* blank = std::strchr(copy, ' ')) {
    *blank = 0;
    char* cursor = blank + 1;
    while (char* tok = next_option_token(&cursor))
      if (*tok) keyserver_add_option(tok, &spec->options);
  }
  // The first colon decides the form. A leading "[" or no colon at all means a bare host, taken as
  // hkp unless a scheme is required. A bracket before the colon, as in "a[::1]", is rejected, and
  // "host:80" reads as scheme "host" with the opaque part "80".
  const char* colon = std::strchr(copy, ':');
  bool ok = true;
  if (!*copy || copy[0] == ':') {
    ok = false;
  } else if (copy[0] == '[' || !colon) {
    if (require_scheme) {
      ok = false;
    } else {
      spec->scheme = xstrdup("hkp");
      spec->uri = xasprintf("hkp://%s", copy);
      ok = parse_network_path(spec, copy);
    }
  } else if (std::memchr(copy, '[', static_cast<size_t>(colon - copy))) {
    ok = false;
  } else {
    spec->uri = xstrdup(copy);
    spec->scheme = dup_range(copy, static_cast<size_t>(colon - copy));
    for (char* s = spec->scheme; *s; s++) *s = static_cast<char>(ascii_tolower(*s));
    if (!std::strcmp(spec->scheme, "x-hkp") || !std::strcmp(spec->scheme, "x-broken-hkp")) {
      xfree(spec->scheme);
      spec->scheme = xstrdup("hkp");
    }
    const char* rest = colon + 1;
    if (*rest != '/')
      spec->opaque = xstrdup(rest);
    else if (rest[1] != '/')
      ok = false;
    else
      ok = parse_network_path(spec, rest + 2);
  }
  xfree(copy);
  if (!ok) {
    keyserver_spec_free(spec);
    return nullptr;
  }
  return spec;
}

void keyserver_spec_free(keyserver_spec* spec) {
  if (!spec) return;
  xfree(spec->uri);
  xfree(spec->scheme);
  xfree(spec->auth);
  xfree(spec->host);
  xfree(spec->port);
  xfree(spec->path);
  xfree(spec->opaque);
  string_list_free(spec->options);
  xfree(spec);
}

namespace {

// Null is unequal even to null, which is why the port test below handles two absent ports itself.
bool equal_nocase(const char* a, const char* b) { return a && b && !ascii_strcasecmp(a, b); }

}  // namespace

keyserver_spec* keyserver_find_configured(keyserver_spec* spec) {
  for (keyserver_spec* k = opt.keyserver; k; k = k->next) {
    if (!equal_nocase(k->scheme, spec->scheme)) continue;
    if (equal_nocase(k->host, spec->host)) {
      if ((!k->port && !spec->port) || equal_nocase(k->port, spec->port)) return k;
    } else if (equal_nocase(k->opaque, spec->opaque)) {
      return k;
    }
  }
  return spec;
}

// Keyserver helpers are not available yet: every fetch reports that.
int keyserver_lookup_names(const char*, unsigned char**, size_t*, keyserver_spec*) {
  return ERR_NOT_SUPPORTED;
}
int keyserver_ldap_lookup_mail(const char*, unsigned char**, size_t*) { return ERR_NOT_SUPPORTED; }
int keyserver_fetch_pka(const char*, unsigned char**, size_t*) { return ERR_NOT_SUPPORTED; }
int keyserver_fetch_dns_cert(const char*, unsigned char**, size_t*) { return ERR_NOT_SUPPORTED; }
int keyserver_fetch_keyid(const uint32_t*, keyserver_spec*) { return ERR_NOT_SUPPORTED; }

// A header length of 16 in an entry of 100 bytes reports an image of 84. A header that fills the
// whole entry still sets the outs, but returns 0.
int image_attribute_info(const user_attribute* attr, int* type, uint32_t* len) {
  if (attr->len <= 2) return 0;
  uint32_t header_len = attr->data[0] | (uint32_t{attr->data[1]} << 8);
  if (header_len > attr->len) return 0;
  // Three bytes hold no type byte: type 0.
  if (type) *type = attr->len > 3 && attr->data[2] == 1 ? attr->data[3] : 0;
  if (len) *len = attr->len - header_len;
  return header_len != attr->len;
}

const char* image_type_name(int type, int style) {
  static constexpr const char* jpeg[] = {"jpg", "jpeg", "image/jpeg"};
  static constexpr const char* other[] = {"bin", "unknown", "image/x-unknown"};
  if (style < 0) style = 0;
  if (style > 2) style = 2;  // 2 and above: the MIME type
  return type == 1 ? jpeg[style] : other[style];
}

}  // namespace ovk
