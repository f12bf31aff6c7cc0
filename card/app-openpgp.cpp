// The OpenPGP card application: selection, the data-object table and its
// cache, and the attributes read and written through status lines.
#include "card/app-openpgp.h"

#include <cstdio>
#include <cstring>

#include "card/cardglue.h"
#include "card/iso7816.h"
#include "card/tlv.h"
#include "frontend/services.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// Drives an OpenPGP card through tables: one describes how data objects are read and cached, the
// others map attribute names to objects. Selection comes first, because it creates app_local,
// which holds the cache, the capabilities and the key attributes, and then installs the
// operations. Reads go through card_read_do, which fetches an object directly or cuts it out of a
// constructed one kept in the cache. Writes verify the needed PIN, flush the cached object and
// then send the new value. Flags taken from the login data and status bytes steer the PIN code.
struct do_row {
  int tag;
  bool constructed;
  int get_from;       // the constructed DO it is read from, 0 for none
  bool binary;        // shown as hex in the verbose dump
  // Applies to the enclosing object too: reading such a row fetches its parent from the card again
  // instead of using the cached copy.
  bool dont_cache;
  // Selects the rows that cache_flush_volatile drops.
  bool flush_on_error;
  bool get_immediate;  // read directly on cards newer than 1.0
  // Asks for an extended-length answer, which takes effect when the card announced support for it.
  bool try_extlen;
  const char* desc;
};

// The row with tag 0 ends every walk over the table. A get_from value must name another row of the
// table, since the verbose dump finds the inner objects through their parent's row.
const do_row data_object_table[] = {
    {0x005E, false, 0, true, false, false, false, false, "Login Data"},
    {0x5F50, false, 0, false, false, false, false, false, "URL"},
    {0x5F52, false, 0, true, false, false, false, false, "Historical Bytes"},
    {0x0065, true, 0, true, false, false, false, false, "Cardholder Related Data"},
    {0x005B, false, 0x65, false, false, false, false, false, "Name"},
    {0x5F2D, false, 0x65, false, false, false, false, false, "Language preferences"},
    {0x5F35, false, 0x65, false, false, false, false, false, "Sex"},
    {0x006E, true, 0, true, false, false, false, false, "Application Related Data"},
    {0x004F, false, 0x6E, true, false, false, false, false, "AID"},
    {0x0073, true, 0, true, false, false, false, false, "Discretionary Data Objects"},
    {0x0047, false, 0x6E, true, true, false, false, false, "Card Capabilities"},
    {0x00C0, false, 0x6E, true, true, false, false, false, "Extended Card Capabilities"},
    {0x00C1, false, 0x6E, true, true, false, false, false, "Algorithm Attributes Signature"},
    {0x00C2, false, 0x6E, true, true, false, false, false, "Algorithm Attributes Decryption"},
    {0x00C3, false, 0x6E, true, true, false, false, false,
     "Algorithm Attributes Authentication"},
    {0x00C4, false, 0x6E, true, false, true, true, false, "CHV Status Bytes"},
    {0x00C5, false, 0x6E, true, false, false, false, false, "Fingerprints"},
    {0x00C6, false, 0x6E, true, false, false, false, false, "CA Fingerprints"},
    {0x00CD, false, 0x6E, true, false, false, false, false, "Generation time"},
    {0x007A, true, 0, true, false, false, false, false, "Security Support Template"},
    {0x0093, false, 0x7A, true, true, false, false, false, "Digital Signature Counter"},
    {0x0101, false, 0, false, false, false, false, false, "Private DO 1"},
    {0x0102, false, 0, false, false, false, false, false, "Private DO 2"},
    {0x0103, false, 0, false, false, false, false, false, "Private DO 3"},
    {0x0104, false, 0, false, false, false, false, false, "Private DO 4"},
    {0x7F21, true, 0, true, false, false, false, true, "Cardholder certificate"},
    {0, false, 0, false, false, false, false, false, nullptr},
};

// Returns null for a tag without a row; card_read_do then treats it as a plain object that may be
// cached.
const do_row* find_do_row(int tag) {
  for (const do_row* r = data_object_table; r->tag; r++)
    if (r->tag == tag) return r;
  return nullptr;
}

// The DO written one part at a time holds its parts concatenated: a write
// of a part changes the whole.
int whole_of_part(int tag) {
  // Each range lists the three parts of one object: writing 0xCB, the second CA fingerprint,
  // affects 0xC6, which holds all three.
  if (tag >= 0x00C7 && tag <= 0x00C9) return 0x00C5;
  if (tag >= 0x00CA && tag <= 0x00CC) return 0x00C6;
  if (tag >= 0x00CE && tag <= 0x00D0) return 0x00CD;
  return tag;
}

// Chooses how openpgp_getattr answers. The kinds serialno, dispserialno, authkeyid, extcap and
// key_attr are served without reading the row's tag; the others format what card_read_do returns.
enum class get_kind { raw, fingerprints, key_times, key_attr, chv_status, sig_counter,
                      serialno, extcap, authkeyid, dispserialno };

struct getattr_row {
  const char* name;
  int tag;
  get_kind kind;
};

// Names are matched exactly and a null name ends the table. Tag 0 marks rows whose answer does not
// come from one data object.
const getattr_row getattr_table[] = {
    {"DISP-NAME", 0x005B, get_kind::raw},
    {"LOGIN-DATA", 0x005E, get_kind::raw},
    {"DISP-LANG", 0x5F2D, get_kind::raw},
    {"DISP-SEX", 0x5F35, get_kind::raw},
    {"PUBKEY-URL", 0x5F50, get_kind::raw},
    {"KEY-FPR", 0x00C5, get_kind::fingerprints},
    {"KEY-TIME", 0x00CD, get_kind::key_times},
    {"KEY-ATTR", 0x0000, get_kind::key_attr},
    {"CA-FPR", 0x00C6, get_kind::fingerprints},
    {"CHV-STATUS", 0x00C4, get_kind::chv_status},
    {"SIG-COUNTER", 0x0093, get_kind::sig_counter},
    {"SERIALNO", 0x004F, get_kind::serialno},
    {"AID", 0x004F, get_kind::raw},
    {"EXTCAP", 0x0000, get_kind::extcap},
    {"PRIVATE-DO-1", 0x0101, get_kind::raw},
    {"PRIVATE-DO-2", 0x0102, get_kind::raw},
    {"PRIVATE-DO-3", 0x0103, get_kind::raw},
    {"PRIVATE-DO-4", 0x0104, get_kind::raw},
    {"$AUTHKEYID", 0x0000, get_kind::authkeyid},
    {"$DISPSERIALNO", 0x0000, get_kind::dispserialno},
    {nullptr, 0, get_kind::raw},
};

// Says what a write needs besides storing the bytes: login_data and chv_status_1 update state
// derived from the object, and key_attr takes a separate path through change_key_size.
enum class set_kind { plain, login_data, chv_status_1, key_attr };

struct setattr_row {
  const char* name;
  int tag;
  // The value 2 asks for the user PIN and 3 for the Admin PIN. The 0 of KEY-ATTR is not consulted,
  // because change_key_size receives the PIN callback itself.
  int need_chv;
  set_kind kind;
  bool need_v2;
};

const setattr_row setattr_table[] = {
    {"DISP-NAME", 0x005B, 3, set_kind::plain, false},
    {"LOGIN-DATA", 0x005E, 3, set_kind::login_data, false},
    {"DISP-LANG", 0x5F2D, 3, set_kind::plain, false},
    {"DISP-SEX", 0x5F35, 3, set_kind::plain, false},
    {"PUBKEY-URL", 0x5F50, 3, set_kind::plain, false},
    {"CHV-STATUS-1", 0x00C4, 3, set_kind::chv_status_1, false},
    {"CA-FPR-1", 0x00CA, 3, set_kind::plain, false},
    {"CA-FPR-2", 0x00CB, 3, set_kind::plain, false},
    {"CA-FPR-3", 0x00CC, 3, set_kind::plain, false},
    {"PRIVATE-DO-1", 0x0101, 2, set_kind::plain, false},
    {"PRIVATE-DO-2", 0x0102, 3, set_kind::plain, false},
    {"PRIVATE-DO-3", 0x0103, 2, set_kind::plain, false},
    {"PRIVATE-DO-4", 0x0104, 3, set_kind::plain, false},
    {"CERT-3", 0x7F21, 3, set_kind::plain, true},
    {"SM-KEY-ENC", 0x00D1, 3, set_kind::plain, true},
    {"SM-KEY-MAC", 0x00D2, 3, set_kind::plain, true},
    {"KEY-ATTR", 0x0000, 0, set_kind::key_attr, true},
    {nullptr, 0, 0, set_kind::plain, false},
};

const char* yes_no(bool b) { return b ? "yes" : "no"; }

unsigned get16(const unsigned char* p) { return unsigned(p[0]) << 8 | p[1]; }

// Returns the card's maximum response size as the read mode, or 0 for a normal read. Until
// selection has parsed the capabilities the size is still 0, so early reads are normal ones.
int read_extended_mode(const openpgp_app_state* s, bool extended) {
  return extended && s->ext_lc_le ? int(s->max_rsp_data) : 0;
}

void parse_historical(openpgp_app_state* s, const unsigned char* h, size_t n) {
  // Four bytes are the minimum: one category byte in front and three status bytes at the end. This
  // also keeps n - 3 from wrapping.
  if (n < 4) {
    log_error(_("warning: historical bytes are too short\n"));
    return;
  }
  if (h[0]) {
    log_error(_("warning: bad category indicator in historical bytes\n"));
    return;
  }
  // Stored before the fields are walked, so it stays valid even if a malformed field ends the
  // parsing early.
  s->status_indicator = h[n - 3];
  size_t end = n - 3;
  for (size_t i = 1; i < end;) {
    size_t len = h[i] & 0x0F;
    // The low nibble is the length of the data after the header byte. A header of 0x73 means tag 7
    // with 3 bytes, so 4 bytes must remain before end.
    if (end - i < len + 1) {
      log_error(_("warning: bad Compact-TLV in historical bytes\n"));
      return;
    }
    // The third byte of the card capabilities holds both flags: 0x80 stands for command chaining
    // and 0x40 for extended lengths, so 0xC0 sets both.
    if ((h[i] >> 4) == 7 && len == 3) {
      s->cmd_chaining = (h[i + 3] & 0x80) != 0;
      s->ext_lc_le = (h[i + 3] & 0x40) != 0;
    }
    i += 1 + len;
  }
}

void log_do_value(const do_row* r, const unsigned char* v, size_t n, bool limit) {
  if (!r->binary) {
    // The value has no terminator, so the precision limits how far the text is read.
    log_info("DO `%s': `%.*s'\n", r->desc, int(n), reinterpret_cast<const char*>(v));
  } else if (limit && n > 200) {
    log_info("DO `%s': [%u]\n", r->desc, unsigned(n));
  } else {
    char text[200];
    std::snprintf(text, sizeof text, "DO `%s':", r->desc);
    card_log_printhex(text, v, n);
  }
}

void dump_all_dos(card_app* app) {
  for (const do_row* r = data_object_table; r->tag; r++) {
    // Objects inside a constructed one are printed from their parent's data below, which saves a
    // card command for each.
    if (r->get_from) continue;
    unsigned char* buffer = nullptr;
    size_t buflen = 0;
    int rc = iso7816_get_data(app->slot, 0, r->tag, &buffer, &buflen);
    xptr<unsigned char> owner(buffer);
    // This general error is passed over silently, while other errors are logged with their text.
    if (rc == ERR_GENERAL) continue;
    if (rc) {
      log_info("DO `%s' not available: %s\n", r->desc, error_code_text(rc));
      continue;
    }
    log_do_value(r, buffer, buflen, false);
    if (!r->constructed) continue;
    for (const do_row* c = data_object_table; c->tag; c++) {
      if (c->get_from != r->tag) continue;
      size_t n = 0;
      const unsigned char* v = tlv_find_unchecked(buffer, buflen, c->tag, &n);
      if (!v) continue;
      // The search does not check the length it reports, so it is compared here with the bytes
      // left after v. Printing without this test could run past the buffer.
      if (n > buflen - size_t(v - buffer))
        log_info("warning: constructed DO too short\n");
      else
        log_do_value(c, v, n, true);
    }
  }
}

void dump_capabilities(const card_app* app) {
  const openpgp_app_state* s = app->app_local;
  log_info("Version-2 ......: %s\n", yes_no(s->version2));
  log_info("Get-Challenge ..: %s", yes_no(s->get_challenge));
  if (s->get_challenge) card_log_printf(" (%u bytes max)", s->max_get_challenge);
  card_log_printf("\n");
  log_info("Key-Import .....: %s\n", yes_no(s->key_import));
  log_info("Change-Force-PW1: %s\n", yes_no(s->change_force_pw1));
  log_info("Private-DOs ....: %s\n", yes_no(s->private_dos));
  log_info("Algo-Attr-Change: %s\n", yes_no(s->algo_attr_change));
  log_info("SM-Support .....: %s", yes_no(s->sm_support));
  // This continues the line that log_info began, which is why the line break is printed
  // separately.
  if (s->sm_support) card_log_printf(" (%s)", s->sm_aes128 ? "AES-128" : "3DES");
  card_log_printf("\n");
  log_info("Max-Cert3-Len ..: %u\n", s->max_cert3_len);
  log_info("Max-Cmd-Data ...: %u\n", s->max_cmd_data);
  log_info("Max-Rsp-Data ...: %u\n", s->max_rsp_data);
  log_info("Cmd-Chaining ...: %s\n", yes_no(s->cmd_chaining));
  log_info("Ext-Lc-Le ......: %s\n", yes_no(s->ext_lc_le));
  log_info("Status Indicator: %02X\n", s->status_indicator);
  log_info("Orvik-No-Sync ..: %s\n", yes_no(s->no_sync));
  log_info("Orvik-Def-PW2 ..: %s\n", yes_no(s->def_pw2));
}

// Fills the operation table of the app. Selection calls it last, so a failed selection does not
// install these functions.
void install_operations(card_app* app) {
  app->deinit = openpgp_deinit;
  app->learn_status = openpgp_learn_status;
  app->stub_slot2 = card_app_stub_slot2;
  app->stub_slot3 = card_app_stub_slot3;
  app->getattr = openpgp_getattr;
  app->setattr = openpgp_setattr;
  app->sign = openpgp_sign;
  app->auth = openpgp_auth;
  app->decipher = openpgp_decipher;
  app->stub_slot9 = card_app_stub_slot9;
  app->writekey = openpgp_writekey;
  app->genkey = openpgp_genkey;
  app->change_pin = openpgp_change_pin;
  app->check_pin = openpgp_check_pin;
}

void send_value(card_status_handler* handler, const char* keyword, const char* text) {
  card_send_status_info(handler, keyword, {{text, std::strlen(text)}});
}

}  // namespace

// The stubs fill operation slots that this application does not serve, so a call through them gets
// an error instead of hitting a null pointer.
int card_app_stub_slot2(card_app*) { return ERR_GENERAL; }
int card_app_stub_slot3(card_app*) { return ERR_GENERAL; }
int card_app_stub_slot9(card_app*) { return ERR_GENERAL; }

// ---- the cache ----

int card_read_do_cached(card_app* app, int tag, bool bypass, bool extended,
                        unsigned char** result, size_t* resultlen) {
  *result = nullptr;
  *resultlen = 0;
  openpgp_app_state* s = app->app_local;
  // Bypass skips the lookup here and the store below, so the value comes from the card and leaves
  // no trace in the cache.
  if (!bypass) {
    for (do_cache_entry* c = s->cache; c; c = c->next) {
      if (c->tag != tag) continue;
      // An empty object is cached as well: it returns success with a null result and length 0.
      // Otherwise the caller gets its own copy to free, independent of later flushes.
      if (c->length) {
        *result = static_cast<unsigned char*>(xmalloc(c->length));
        std::memcpy(*result, c->bytes(), c->length);
        *resultlen = c->length;
      }
      return 0;
    }
  }
  unsigned char* p = nullptr;
  size_t n = 0;
  int rc = iso7816_get_data(app->slot, read_extended_mode(s, extended), tag, &p, &n);
  if (rc) return rc;
  *result = p;
  *resultlen = n;
  if (bypass) return 0;
  const do_row* r = find_do_row(tag);
  // The caller still receives the fresh value; it is just not remembered.
  if (r && r->dont_cache) return 0;
  // A tag may occur once in the list, because a flush removes the first match and a second entry
  // would live on with old data.
  for (do_cache_entry* c = s->cache; c; c = c->next)
    if (c->tag == tag) log_bug_here("c->tag != tag");
  // Header and data share one block, so a single xfree releases an entry.
  auto* c = static_cast<do_cache_entry*>(xmalloc(sizeof(do_cache_entry) + n));
  c->tag = tag;
  c->length = n;
  if (n) std::memcpy(c->bytes(), p, n);
  c->next = s->cache;
  // The entry is linked only when it is complete, and *result remains a separate block owned by
  // the caller.
  s->cache = c;
  return 0;
}

// On success *value points into *buffer, often somewhere in the middle, so the caller frees
// *buffer and never *value. On failure all outputs stay null or zero.
int card_read_do(card_app* app, int tag, const unsigned char** value, size_t* valuelen,
                 unsigned char** buffer) {
  *value = nullptr;
  *valuelen = 0;
  *buffer = nullptr;
  const do_row* r = find_do_row(tag);
  bool extended = r && r->try_extlen;
  unsigned char* p = nullptr;
  size_t n = 0;
  int rc;
  // Cards newer than 1.0 deliver these objects on their own, which avoids both the cache and the
  // larger enclosing object.
  if (r && app->card_version > 0x0100 && r->get_immediate) {
    rc = iso7816_get_data(app->slot, read_extended_mode(app->app_local, extended), tag, &p, &n);
    if (rc) return rc;
    *value = p;
    *valuelen = n;
    *buffer = p;
    return 0;
  }
  // On a 1.0 card a get_immediate object still comes out of its parent, but the parent is then
  // read afresh.
  bool bypass = r && (r->dont_cache || r->get_immediate);
  if (r && r->get_from) {
    rc = card_read_do_cached(app, r->get_from, bypass, extended, &p, &n);
    if (!rc) {
      size_t vn = 0;
      const unsigned char* v = tlv_find_unchecked(p, n, tag, &vn);
      // The length found must fit in what is left of the parent after v; a truncated parent would
      // otherwise yield a value reaching past the buffer.
      if (v && vn <= n - size_t(v - p)) {
        *value = v;
        *valuelen = vn;
        *buffer = p;
        return 0;
      }
      if (v) log_error("warning: constructed DO too short\n");
      // The parent is of no use without the object, so it is freed and the tag is then requested
      // directly.
      xfree(p);
    }
  }
  rc = card_read_do_cached(app, tag, bypass, extended, &p, &n);
  if (rc) return rc;
  *value = p;
  *valuelen = n;
  *buffer = p;
  return 0;
}

void cache_flush_tag(card_app* app, int tag) {
  if (!app->app_local) return;
  tag = whole_of_part(tag);
  // link addresses the pointer that leads to c, so the first entry and a later one are unlinked in
  // the same way.
  for (do_cache_entry **link = &app->app_local->cache, *c = *link; c; link = &c->next, c = *link) {
    if (c->tag == tag) {
      *link = c->next;
      xfree(c);
      return;
    }
  }
  // With no entry of its own the object may still sit inside a cached parent, so that one is
  // dropped. Flushing 0xCA turns into 0xC6, and if that is not cached, 0x6E goes. Parents have no
  // parent themselves, which ends the recursion.
  for (const do_row* r = data_object_table; r->tag; r++)
    if (r->tag == tag && r->get_from && r->get_from != tag) cache_flush_tag(app, r->get_from);
}

// The CHV status bytes are the one row with the flag. card_read_do never caches them separately,
// so the usual effect is to drop 0x6E, which contains them.
void cache_flush_volatile(card_app* app) {
  for (const do_row* r = data_object_table; r->tag; r++)
    if (r->flush_on_error) cache_flush_tag(app, r->tag);
}

void cache_flush_all(card_app* app) {
  if (!app->app_local) return;
  for (do_cache_entry* c = app->app_local->cache; c;) {
    // The successor is saved first, because c cannot be read once it is freed.
    do_cache_entry* next = c->next;
    xfree(c);
    c = next;
  }
  app->app_local->cache = nullptr;
}

// ---- selection ----

void openpgp_deinit(card_app* app) {
  // A missing state is accepted, so selection can call this before the first card and again on its
  // error paths.
  if (!app || !app->app_local) return;
  // The list head lives in app_local, so the entries must go before the state itself.
  cache_flush_all(app);
  xfree(app->app_local);
  app->app_local = nullptr;
}

// Derives no_sync and def_pw2 from a control part in the login data. It starts after the first
// line break with byte 0x14, separates fields with 0x18 and ends at the next line break; the field
// "F=" carries the flags as hex.
void login_data_parse(card_app* app) {
  openpgp_app_state* s = app->app_local;
  // Both flags are cleared first, so login data that is missing or has no control part switches
  // them off.
  s->no_sync = false;
  s->def_pw2 = false;
  const unsigned char* v = nullptr;
  size_t n = 0;
  unsigned char* buffer = nullptr;
  if (card_read_do(app, 0x005E, &v, &n, &buffer)) return;
  xptr<unsigned char> owner(buffer);
  const unsigned char* end = v + n;
  const unsigned char* p = n ? static_cast<const unsigned char*>(std::memchr(v, 0x0A, n)) : nullptr;
  // The introducer must follow the line break directly; otherwise the data is ordinary text and
  // holds no flags.
  if (!p || end - p < 2 || p[1] != 0x14) return;
  p++;  // at the first introducer
  while (p < end) {
    p++;  // past 0x14 or 0x18
    if (end - p >= 2 && p[0] == 'F' && p[1] == '=') {
      const unsigned char* q = p + 2;
      unsigned value = 0;
      // Each digit replaces the one before, so the last digit decides. The test of *q is needed
      // because strchr also finds the terminating zero of its list.
      for (; q < end && std::strchr("0123456789abcdefABCDEF", *q) && *q; q++)
        value = *q <= '9' ? unsigned(*q - '0') : unsigned((*q | 0x20) - 'a' + 10);
      // The digits must reach the end of the field: "F=3" counts, "F=3x" is ignored.
      if (q == end || *q == 0x18 || *q == 0x0A) {
        s->no_sync = (value & 1) != 0;
        // The default PIN needs both low bits: 3 sets both flags, 1 sets no_sync alone and 2 sets
        // neither.
        s->def_pw2 = (value & 3) == 3;
      }
    }
    while (p < end && *p != 0x18 && *p != 0x0A) p++;
    if (p < end && *p == 0x0A) break;
  }
}

void read_key_attributes(card_app* app, int keyno) {
  static const char* const names[] = {"sign", "encr", "auth"};
  static const char* const formats[] = {"?", "std", "std+n", "crt", "crt+n"};
  openpgp_app_state* s = app->app_local;
  key_attributes* k = &s->keyattr[keyno];
  // Zero remains when the read fails or the algorithm is not RSA, and the KEY-ATTR attribute then
  // reports 0 bits.
  k->modulus_bits = 0;
  const unsigned char* v = nullptr;
  size_t n = 0;
  unsigned char* buffer = nullptr;
  // Key numbers 0 to 2 map to the objects 0xC1, 0xC2 and 0xC3.
  int rc = card_read_do(app, 0x00C1 + keyno, &v, &n, &buffer);
  xptr<unsigned char> owner(buffer);
  if (rc || !n) {
    log_error("error reading DO 0x%02X\n", 0xC1 + keyno);
    return;
  }
  if (opt.verbose) log_info("Key-Attr-%s ..: ", names[keyno]);
  // For RSA the algorithm byte is followed by two 16-bit sizes and an optional format byte. The
  // bytes 01 08 00 00 20 00 give a 2048-bit modulus, a 32-bit exponent and the format "std".
  if (v[0] == 1 && (n == 5 || n == 6)) {
    k->modulus_bits = get16(v + 1);
    k->exponent_bits = get16(v + 3);
    k->format = RSA_FMT_STD;
    // Format bytes 0 to 3 become 1 to 4, the range that the names above cover; larger ones count
    // as unknown.
    if (n == 6) k->format = v[5] <= 3 ? v[5] + 1 : RSA_FMT_UNKNOWN;
    if (opt.verbose)
      card_log_printf("RSA, n=%u, e=%u, fmt=%s\n", k->modulus_bits, k->exponent_bits,
                      formats[k->format]);
  } else if (opt.verbose) {
    card_log_printhex("", v, n);
  }
}

int openpgp_app_select(card_app* app) {
  int rc = iso7816_select_application(app->slot, OPENPGP_AID_PREFIX, sizeof OPENPGP_AID_PREFIX, 1);
  if (rc) {
    openpgp_deinit(app);
    return rc;
  }
  app->apptype = "OPENPGP";
  // The card forgets its verifications when the application is selected, so the flags must not
  // outlast it.
  app->chv1_verified = app->chv2_verified = app->chv3_verified = 0;
  // State and cache of an earlier selection go before anything is read, or another card's data
  // could be returned.
  openpgp_deinit(app);

  unsigned char* aid = nullptr;
  size_t aidlen = 0;
  rc = iso7816_get_data(app->slot, 0, 0x004F, &aid, &aidlen);
  if (rc) return rc;
  if (opt.verbose) card_log_printhex("AID:", aid, aidlen);
  // Bytes 6 and 7 of the AID are the version, so 02 00 gives 0x0200 and turns on version 2
  // handling. A shorter AID gives 0, which counts as an old card.
  app->card_version = aidlen >= 8 ? get16(aid + 6) : 0;
  unsigned manufacturer = aidlen >= 10 ? get16(aid + 8) : 0;
  xfree(app->serialno);
  // The app takes over the buffer as its serial number, so aid is not freed here.
  app->serialno = aid;
  app->serialnolen = aidlen;

  // The state must exist before the first card_read_do, which keeps its cache there. Zeroed memory
  // means an empty cache and no capability until the card reports one.
  auto* s = static_cast<openpgp_app_state*>(xmalloc_zeroed(sizeof(openpgp_app_state)));
  app->app_local = s;
  s->version2 = app->card_version >= 0x0200;

  const unsigned char* v = nullptr;
  size_t n = 0;
  unsigned char* buffer = nullptr;
  // These bytes are optional: without them chaining and extended lengths stay off and selection
  // goes on.
  if (!card_read_do(app, 0x5F52, &v, &n, &buffer)) {
    if (opt.verbose) card_log_printhex("Historical Bytes:", v, n);
    parse_historical(s, v, n);
    xfree(buffer);
  }

  // The status bytes and the capabilities below are mandatory, so a failed read undoes the new
  // state and ends the selection.
  if (card_read_do(app, 0x00C4, &v, &n, &buffer)) {
    log_error(_("can't access %s - invalid OpenPGP card?\n"), "CHV Status Bytes");
    openpgp_deinit(app);
    return ERR_GENERAL;
  }
  // A first byte of 0 means that CHV1 has to be presented for every signature.
  app->chv1_forced = n > 0 && !v[0];
  xfree(buffer);

  if (card_read_do(app, 0x00C0, &v, &n, &buffer)) {
    log_error(_("can't access %s - invalid OpenPGP card?\n"), "Extended Capability Flags");
    openpgp_deinit(app);
    return ERR_GENERAL;
  }
  if (n >= 1) {
    s->sm_support = v[0] & 0x80;
    s->get_challenge = v[0] & 0x40;
    s->key_import = v[0] & 0x20;
    s->change_force_pw1 = v[0] & 0x10;
    s->private_dos = v[0] & 0x08;
    s->algo_attr_change = v[0] & 0x04;
  }
  // The size limits are present only in the longer form; with fewer than 10 bytes they stay 0.
  if (n >= 10) {
    s->sm_aes128 = v[1] == 1;
    s->max_get_challenge = get16(v + 2);
    s->max_cert3_len = get16(v + 4);
    s->max_cmd_data = get16(v + 6);
    s->max_rsp_data = get16(v + 8);
  }
  xfree(buffer);
  // This has to follow the parsing above, which would overwrite it.
  if (manufacturer == 0x0001 && app->card_version <= 0x0100) s->change_force_pw1 = true;

  // The flags are read before the dump, which prints them.
  login_data_parse(app);
  if (opt.verbose) dump_capabilities(app);
  for (int k = 0; k < 3; k++) read_key_attributes(app, k);
  if (opt.verbose > 1) dump_all_dos(app);
  install_operations(app);
  return 0;
}

// ---- attributes ----

void send_fingerprint_status(card_status_handler* handler, const char* keyword, int number,
                             const unsigned char* fpr) {
  bool any = false;
  // Twenty zero bytes mean that no fingerprint is stored, so no status line is sent.
  for (int i = 0; i < 20; i++) any |= fpr[i] != 0;
  if (!any) return;
  char hex[41], num[16];
  (void)bin2hex(fpr, 20, hex);  // the buffer has room for all 20 bytes
  // A negative number is formatted too but sent with length 0, which leaves that field empty.
  std::snprintf(num, sizeof num, "%d", number);
  card_send_status_info(handler, keyword,
                        {{num, number >= 0 ? std::strlen(num) : 0}, {hex, 40}});
}

unsigned long sig_counter_value(const unsigned char* value, size_t valuelen) {
  // The counter is a 3-byte big-endian number: 00 01 02 gives 258. Another length is logged and
  // counted as 0.
  if (valuelen == 3) return (unsigned long)value[0] << 16 | value[1] << 8 | value[2];
  log_error(_("invalid structure of OpenPGP card (DO 0x93)\n"));
  return 0;
}

int openpgp_getattr(card_app* app, card_status_handler* handler, const char* name) {
  const getattr_row* row = getattr_table;
  while (row->name && std::strcmp(row->name, name)) row++;
  if (!row->name) return ERR_GENERAL;
  const openpgp_app_state* s = app->app_local;
  char text[96];

  // The first switch answers from the serial number, constants and the state filled at selection,
  // and returns. Kinds that need a data object fall through to the read below.
  switch (row->kind) {
    case get_kind::serialno:
    case get_kind::dispserialno: {
      char* serial = nullptr;
      uint32_t stamp = 0;
      int rc = card_app_serial_hex(app, &serial, &stamp);
      if (rc) return rc;
      xptr<char> owner(serial);
      if (row->kind == get_kind::serialno) {
        std::snprintf(text, sizeof text, "%lu", (unsigned long)stamp);
        card_send_status_info(handler, name, {{serial, std::strlen(serial)}, {text, std::strlen(text)}});
        return 0;
      }
      // The display form is the 12 characters from offset 16, which are the manufacturer and the
      // card's own number, so shorter serials are refused.
      if (std::strlen(serial) <= 28) return ERR_GENERAL;
      card_send_status_info(handler, name, {{serial + 16, 12}});
      return 0;
    }
    case get_kind::authkeyid:
      send_value(handler, name, "OPENPGP.3");
      return 0;
    case get_kind::extcap:
      // The sm field names the cipher for secure messaging: 7 for AES-128, 2 for 3DES and 0 when
      // there is no support.
      std::snprintf(text, sizeof text, "gc=%d ki=%d fc=%d pd=%d mcl3=%u aac=%d sm=%d",
                    s->get_challenge, s->key_import, s->change_force_pw1, s->private_dos,
                    s->max_cert3_len, s->algo_attr_change,
                    s->sm_support ? (s->sm_aes128 ? 7 : 2) : 0);
      send_value(handler, name, text);
      return 0;
    case get_kind::key_attr:
      // One line is sent per key, numbered from 1, with the sizes that read_key_attributes stored
      // earlier.
      for (int k = 0; k < 3; k++) {
        std::snprintf(text, sizeof text, "%d 1 %u %u %d", k + 1, s->keyattr[k].modulus_bits,
                      s->keyattr[k].exponent_bits, s->keyattr[k].format);
        card_send_status_direct(handler, name, text);
      }
      return 0;
    default:
      break;
  }

  const unsigned char* v = nullptr;
  size_t n = 0;
  unsigned char* buffer = nullptr;
  int rc = card_read_do(app, row->tag, &v, &n, &buffer);
  if (rc) return rc;
  xptr<unsigned char> owner(buffer);
  switch (row->kind) {
    case get_kind::chv_status: {
      char* p = text;
      // A byte takes at most four characters, such as " 255", so seven of them use 28 of the 96
      // available.
      for (size_t i = 0; i < n && i < 7; i++) p += std::snprintf(p, 8, " %d", v[i]);
      *p = '\0';
      send_value(handler, name, text);
      break;
    }
    case get_kind::sig_counter:
      std::snprintf(text, sizeof text, "%lu", sig_counter_value(v, n));
      send_value(handler, name, text);
      break;
    case get_kind::fingerprints:
      // Three fingerprints of 20 bytes are expected; shorter data sends nothing, yet the call
      // succeeds.
      if (n >= 60)
        for (int i = 0; i < 3; i++) send_fingerprint_status(handler, name, i + 1, v + 20 * i);
      break;
    case get_kind::key_times:
      if (n >= 12) {
        for (int i = 0; i < 3; i++) {
          const unsigned char* t = v + 4 * i;
          unsigned long stamp = (unsigned long)t[0] << 24 | t[1] << 16 | t[2] << 8 | t[3];
          // A time of zero means that the slot has no key, so its line is left out.
          if (!stamp) continue;
          char num[8];
          std::snprintf(num, sizeof num, "%d", i + 1);
          std::snprintf(text, sizeof text, "%lu", stamp);
          card_send_status_info(handler, name, {{num, std::strlen(num)}, {text, std::strlen(text)}});
        }
      }
      break;
    default:
      // The raw bytes go out with their length, as they may contain zeros.
      card_send_status_info(handler, name, {{v, n}});
      break;
  }
  return 0;
}

int openpgp_learn_status(card_app* app, card_status_handler* handler) {
  static const char* const names[] = {"EXTCAP",    "DISP-NAME", "DISP-LANG", "DISP-SEX",
                                      "PUBKEY-URL", "LOGIN-DATA", "KEY-FPR",  "KEY-TIME",
                                      "CA-FPR",    "CHV-STATUS", "SIG-COUNTER"};
  // A single read that fails leaves its line out; the rest is still learnt.
  for (const char* name : names) {
    // Cards up to version 1.0 are not asked for key times.
    if (!std::strcmp(name, "KEY-TIME") && app->card_version <= 0x0100) continue;
    (void)openpgp_getattr(app, handler, name);
  }
  if (app->app_local->private_dos) {
    (void)openpgp_getattr(app, handler, "PRIVATE-DO-1");
    (void)openpgp_getattr(app, handler, "PRIVATE-DO-2");
    // Reading the third and fourth private object takes the user PIN and the Admin PIN
    // respectively, so they are tried only after that verification and learning does not prompt.
    if (app->chv2_verified) (void)openpgp_getattr(app, handler, "PRIVATE-DO-3");
    if (app->chv3_verified) (void)openpgp_getattr(app, handler, "PRIVATE-DO-4");
  }
  return 0;
}

int openpgp_setattr(card_app* app, const char* name, card_pin_cb pincb, void* pincb_arg,
                    const unsigned char* value, size_t valuelen) {
  const setattr_row* row = setattr_table;
  while (row->name && std::strcmp(row->name, name)) row++;
  if (!row->name) return ERR_GENERAL;
  openpgp_app_state* s = app->app_local;
  // An old card is refused here, before the user is asked for a PIN.
  if (row->need_v2 && !s->version2) return ERR_NOT_SUPPORTED;

  if (row->kind == set_kind::key_attr) {
    char text[64];
    // sscanf needs a terminated string, so at most 63 bytes are copied and closed with a zero.
    size_t n = valuelen < sizeof text - 1 ? valuelen : sizeof text - 1;
    if (n) std::memcpy(text, value, n);
    text[n] = '\0';
    int keyno = 0, algo = 0;
    unsigned nbits = 0;
    // The value has to look like "--force 1 1 2048": key number, algorithm and bits. Keys count
    // from 1 here and from 0 in change_key_size.
    if (std::sscanf(text, " --force %d %d %u", &keyno, &algo, &nbits) != 3 || keyno < 1 ||
        keyno > 3)
      return ERR_GENERAL;
    if (algo != 1) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
    if (nbits < 1024) return ERR_INVALID_ARGUMENT;
    return change_key_size(app, keyno - 1, nbits, pincb, pincb_arg);
  }

  int rc = row->need_chv == 2 ? verify_user_pin(app, pincb, pincb_arg)
                              : verify_admin_pin(app, pincb, pincb_arg);
  if (rc) return rc;
  // The flush comes before the write, so the next read asks the card whether the write succeeds or
  // not. For a part such as CA-FPR-2 it covers the whole object.
  cache_flush_tag(app, row->tag);
  int mode = 0;
  // Up to 254 bytes fit a plain command. For more, extended length is preferred, then chaining; a
  // card with neither gets mode 0.
  if (valuelen > 254) mode = s->ext_lc_le ? 1 : s->cmd_chaining ? -254 : 0;
  rc = iso7816_put_data(app->slot, mode, row->tag, value, valuelen);
  if (rc) log_error("failed to set `%s': %s\n", name, error_code_text(rc));
  // New login data is parsed again right away, so no_sync and def_pw2 follow it; the flush above
  // ensures that this reads from the card.
  if (row->kind == set_kind::chv_status_1)
    app->chv1_forced = valuelen > 0 && !value[0];
  else if (row->kind == set_kind::login_data)
    login_data_parse(app);
  return rc;
}

}  // namespace ovk
