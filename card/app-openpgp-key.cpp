// The OpenPGP card application's keys: signing, authentication and
// decipherment with the card's three RSA keys, on-card key generation, key
// import, fingerprints and creation times, and modulus size changes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <tuple>
#include <utility>

#include "card/app-openpgp.h"
#include "card/cardglue.h"
#include "card/iso7816.h"
#include "card/tlv.h"
#include "crypto/md.h"
#include "frontend/services.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// The control reference templates of the three keys.
const unsigned char key_crt[3][2] = {{0xB6, 0x00}, {0xB8, 0x00}, {0xA4, 0x00}};

// The digests a card signs and the card version they need.
struct digest_row {
  int algo;
  // When set, take_digest refuses the algorithm unless the card's state has version2 set.
  bool needs_v2;
};
constexpr digest_row card_digests[] = {
    {DIGEST_ALGO_SHA1, false},    {DIGEST_ALGO_RIPEMD160, false}, {DIGEST_ALGO_SHA224, true},
    {DIGEST_ALGO_SHA256, true},   {DIGEST_ALGO_SHA384, true},     {DIGEST_ALGO_SHA512, true},
};

// The most a DigestInfo takes: a 19-byte prefix and a 64-byte digest.
constexpr size_t MAX_DIGEST_INFO = 83;
// The most data an INTERNAL AUTHENTICATE takes.
constexpr size_t MAX_AUTH_INPUT = 101;

// NULL for an algorithm outside the table, which take_digest treats like one this card version
// cannot sign.
const digest_row* find_digest(int algo) {
  for (const digest_row& d : card_digests)
    if (d.algo == algo) return &d;
  return nullptr;
}

// Leading zero bytes are skipped and the top byte is counted bit by bit: 01 00 01 gives (3 - 1) *
// 8 + 1 = 17. Empty or all-zero input gives 0, which callers use to detect a missing number.
size_t bit_length(const unsigned char* p, size_t n) {
  while (n && !*p) p++, n--;
  if (!n) return 0;
  size_t bits = (n - 1) * 8;
  for (unsigned c = *p; c; c >>= 1) bits++;
  return bits;
}

// Moves the caller's pointer and length past leading zeros without copying. An all-zero value ends
// with length 0 and the pointer just past its last byte.
void strip_zeros(const unsigned char** p, size_t* n) {
  while (*n && !**p) (*p)++, (*n)--;
}

// A BER length: one byte below 128, 81 nn below 256, else 82 nnnn (at
// most 0xFFFF).
size_t put_ber_length(unsigned char* out, size_t n) {
  // A NULL `out` only measures, so callers can size an object before writing it. 128 becomes 81
  // 80, 260 becomes 82 01 04. The return value is the number of length bytes, at most 3.
  if (n < 128) {
    if (out) out[0] = static_cast<unsigned char>(n);
    return 1;
  }
  if (n < 256) {
    if (out) out[0] = 0x81, out[1] = static_cast<unsigned char>(n);
    return 2;
  }
  if (n > 0xFFFF) n = 0xFFFF;
  if (out) out[0] = 0x82, out[1] = static_cast<unsigned char>(n >> 8), out[2] = static_cast<unsigned char>(n);
  return 3;
}

// Checks the key reference of sign, auth and decipher for key `keyno`:
// the key's name, or the serial-number form with an optional fingerprint.
int check_keyref(card_app* app, const char* keyidstr, int keyno) {
  // `keyno` counts from 1 here, as in the key names, while the generation and import code counts
  // from 0.
  char name[16];
  std::snprintf(name, sizeof name, "OPENPGP.%d", keyno);
  if (!std::strcmp(keyidstr, name)) return 0;
  const char* rest = nullptr;
  if (parse_serial_keyref(app, keyidstr, &rest)) return ERR_GENERAL;
  if (!*rest) return 0;
  // After the serial number only a slash and exactly 40 hex digits are accepted, the text of a
  // 20-byte fingerprint.
  if (*rest != '/' || std::strlen(rest + 1) != 40) return ERR_GENERAL;
  unsigned char fpr[20];
  for (int i = 0; i < 40; i++) {
    char c = rest[1 + i];
    // Setting bit 0x20 folds upper-case letters to lower case, so both spellings of a fingerprint
    // are accepted; any other character gives -1.
    int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
    if (d < 0) return ERR_GENERAL;
    // An even digit is stored alone, and the odd one after it shifts it up: "A7" goes through 0x0A
    // to 0xA7.
    fpr[i / 2] = static_cast<unsigned char>(i & 1 ? fpr[i / 2] << 4 | d : d);
  }
  return check_card_fingerprint(app, keyno, fpr);
}

// The response data modes: extended with the card's maximum, else short.
void response_mode(const openpgp_app_state* s, int* mode, int* le) {
  *mode = s->ext_lc_le ? 1 : 0;
  *le = s->ext_lc_le ? int(s->max_rsp_data) : 0;
}

// The digest that `indata` carries for `hashalgo`: the digest alone, or the
// algorithm's DigestInfo. The known algorithms are taken only in their own
// forms; anything else is refused here rather than signed malformed.
int take_digest(const card_app* app, int hashalgo, const unsigned char* in, size_t n,
                const unsigned char** digest) {
  // On success `*digest` points into `in`, so it lives only as long as the caller's data. Both
  // accepted forms yield the bare digest, from which openpgp_sign builds the DigestInfo again.
  bool v2 = app->app_local->version2;
  const digest_row* d = find_digest(hashalgo);
  if (!d || (d->needs_v2 && !v2)) {
    // Lengths a card of this version takes for some digest name no
    // algorithm it knows.
    bool bare = n == 20 || (v2 && (n == 28 || n == 32 || n == 48 || n == 64));
    // Only the length can be judged here: 20 bytes pass for a digest on any card, the longer sizes
    // only with version 2. Other lengths fall through to the logged error.
    if (bare) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  } else {
    int plen = 0, dlen = 0;
    const unsigned char* prefix = md_asn_prefix(hashalgo, &plen, &dlen);
    if (n == size_t(dlen)) {
      *digest = in;
      return 0;
    }
    // The length alone is not enough: the leading bytes must equal the algorithm's own prefix, or
    // data labelled with one digest could be signed as another.
    if (n == size_t(plen + dlen) && !std::memcmp(in, prefix, size_t(plen))) {
      *digest = in + plen;
      return 0;
    }
  }
  log_error(_("card does not support digest algorithm %s\n"), card_digest_name(hashalgo));
  return ERR_INVALID_ARGUMENT;
}

}  // namespace

// ---- fingerprints ----

int check_card_fingerprint(card_app* app, int keyno, const unsigned char* fpr) {
  // `keyno` is 1 to 3. The fingerprint object must be exactly 60 bytes, 20 for each key, so key 2
  // is compared with bytes 20 to 39. `v` points into `buffer`, which `owner` keeps until the
  // return.
  unsigned char* buffer = nullptr;
  size_t buflen = 0;
  if (card_read_do_cached(app, 0x006E, false, false, &buffer, &buflen)) {
    log_error(_("error reading application data\n"));
    return ERR_GENERAL;
  }
  xptr<unsigned char> owner(buffer);
  size_t n = 0;
  const unsigned char* v = tlv_find(buffer, buflen, 0x00C5, &n);
  if (!v || n != 60) {
    log_error(_("error reading fingerprint DO\n"));
    return ERR_GENERAL;
  }
  if (std::memcmp(v + 20 * (keyno - 1), fpr, 20)) {
    log_info(_("fingerprint on card does not match requested one\n"));
    return ERR_WRONG_SECRET_KEY;
  }
  return 0;
}

// Hashes the public key together with its creation time, leaves the result in `fpr` (20 bytes,
// filled even if the card then refuses it), and stores fingerprint and date on the card. `keyno`
// counts from 0. The same timestamp must go into both, since a different one gives a different
// fingerprint.
int store_fingerprint(card_app* app, int keyno, uint32_t timestamp, const unsigned char* m,
                      size_t mlen, const unsigned char* e, size_t elen, unsigned char* fpr,
                      unsigned card_version) {
  // Zeros in front would change the lengths in the hashed image and so the fingerprint; the bytes
  // must be the shortest form of each number.
  strip_zeros(&m, &mlen);
  strip_zeros(&e, &elen);
  // Six bytes for version, time and algorithm, then a two-byte bit count before each number. A
  // 256-byte modulus with a 3-byte exponent gives 6 + 2 + 256 + 2 + 3 = 269, written as 01 0D
  // after the 0x99. Those three leading bytes are hashed but not counted in `n`.
  size_t n = 6 + 2 + mlen + 2 + elen;
  xptr<unsigned char> image(static_cast<unsigned char*>(xmalloc(3 + n)));
  unsigned char* p = image.get();
  *p++ = 0x99;
  *p++ = static_cast<unsigned char>(n >> 8);
  *p++ = static_cast<unsigned char>(n);
  *p++ = 4;
  for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<unsigned char>(timestamp >> shift);
  *p++ = 1;
  for (auto [bytes, len] : {std::pair{m, mlen}, std::pair{e, elen}}) {
    // The count is in bits, not bytes: the exponent 01 00 01 is written as 00 11 followed by its
    // three bytes.
    size_t bits = bit_length(bytes, len);
    *p++ = static_cast<unsigned char>(bits >> 8);
    *p++ = static_cast<unsigned char>(bits);
    if (len) std::memcpy(p, bytes, len);
    p += len;
  }
  plox_md_hash_buffer(DIGEST_ALGO_SHA1, fpr, image.get(), 3 + n);

  // Cards up to version 0x0007 number these objects one lower: the first key's fingerprint is C6
  // there and C7 on later cards.
  int tag = (card_version > 0x0007 ? 0xC7 : 0xC6) + keyno;
  // Both cached objects are dropped before the write, so later reads cannot return the old values
  // whatever the outcome of the write.
  cache_flush_tag(app, tag);
  cache_flush_tag(app, 0xCE + keyno);
  int rc = iso7816_put_data(app->slot, 0, tag, fpr, 20);
  if (rc) {
    log_error(_("failed to store the fingerprint: %s\n"), error_code_text(rc));
    return rc;
  }
  // Older cards get no creation date; for them the fingerprint alone is stored and the call still
  // succeeds.
  if (card_version > 0x0100) {
    unsigned char t[4] = {static_cast<unsigned char>(timestamp >> 24),
                          static_cast<unsigned char>(timestamp >> 16),
                          static_cast<unsigned char>(timestamp >> 8),
                          static_cast<unsigned char>(timestamp)};
    rc = iso7816_put_data(app->slot, 0, 0xCE + keyno, t, 4);
    if (rc) {
      log_error(_("failed to store the creation date: %s\n"), error_code_text(rc));
      return rc;
    }
  }
  return 0;
}

void send_key_data(card_status_handler* handler, const char* name, const unsigned char* a,
                   size_t alen) {
  // Two digits per byte and the final NUL. Running out of memory only loses the status line: the
  // function returns nothing, and its caller carries on with the key.
  char* hex = static_cast<char*>(xtrymalloc(2 * alen + 1));
  if (!hex) {
    log_error(_("memory allocation error in send_key_data\n"));
    return;
  }
  xptr<char> owner(hex);
  (void)bin2hex(a, alen, hex);  // the buffer has room for all of it
  card_send_status_info(handler, "KEY-DATA", {{name, std::strlen(name)}, {hex, 2 * alen}});
}

// ---- sign, auth, decipher ----

int openpgp_sign(card_app* app, const char* keyidstr, int hashalgo, card_pin_cb pincb,
                 void* pincb_arg, const void* indata, size_t indatalen, unsigned char** outdata,
                 size_t* outdatalen) {
  *outdata = nullptr;
  *outdatalen = 0;
  // The order of the steps matters: the digest and the key reference are checked before any PIN is
  // asked for, so a request that cannot succeed does not bother the user.
  if (!keyidstr || !*keyidstr) return ERR_INVALID_ARGUMENT;
  const unsigned char* digest = nullptr;
  int rc = take_digest(app, hashalgo, static_cast<const unsigned char*>(indata), indatalen, &digest);
  if (rc) return rc;
  // Key 3 signs through the authentication command instead. Its reference is not checked here
  // because openpgp_auth does that; every other reference must name key 1.
  bool use_auth = !std::strcmp(keyidstr, "OPENPGP.3");
  if (!use_auth) {
    rc = check_keyref(app, keyidstr, 1);
    if (rc) return rc;
  }
  int plen = 0, dlen = 0;
  // take_digest has already accepted the algorithm, so the prefix is known and prefix plus digest
  // fit `info`: at most 19 + 64 = 83 bytes. That is also below the 101 bytes openpgp_auth takes.
  const unsigned char* prefix = md_asn_prefix(hashalgo, &plen, &dlen);
  unsigned char info[MAX_DIGEST_INFO];
  std::memcpy(info, prefix, size_t(plen));
  std::memcpy(info + plen, digest, size_t(dlen));
  size_t infolen = size_t(plen + dlen);
  if (use_auth)
    return openpgp_auth(app, "OPENPGP.3", pincb, pincb_arg, info, infolen, outdata, outdatalen);

  const unsigned char* v = nullptr;
  size_t n = 0;
  unsigned char* buffer = nullptr;
  unsigned long sigcount = 0;
  // The counter is only for the log and the PIN prompt, so a failed read leaves it at 0 and
  // signing goes on.
  if (!card_read_do(app, 0x0093, &v, &n, &buffer)) {
    sigcount = sig_counter_value(v, n);
    xfree(buffer);
  }
  log_info(_("signatures created so far: %lu\n"), sigcount);

  openpgp_app_state* s = app->app_local;
  // With chv1_forced set, the PIN is verified again for every signature, even if chv1_verified is
  // still set from the last one.
  if (!app->chv1_verified || app->chv1_forced) {
    char* value = nullptr;
    rc = verify_chv(app, pincb, pincb_arg, 1, sigcount, &value);
    if (rc) return rc;
    pin_ptr pin(value);
    app->chv1_verified = 1;
    // Cards before version 2 keep a second PIN, reference 0x82, for the other keys. The PIN just
    // entered is tried for it too, which saves a second prompt when both are the same. Without a
    // PIN text in `value` the step is skipped.
    if (!app->chv2_verified && pin && !s->version2) {
      rc = iso7816_verify(app->slot, 0x82, reinterpret_cast<const unsigned char*>(pin.get()),
                          std::strlen(pin.get()));
      if (rc == ERR_BAD_PASSPHRASE) rc = ERR_GENERAL;  // the card's two PINs differ
      if (rc) {
        log_error(_("verify CHV%d failed: %s\n"), 2, error_code_text(rc));
        // The PIN is released before the cache is touched, so it stays in memory no longer than
        // needed.
        pin.reset();
        cache_flush_volatile(app);
        return rc;
      }
      app->chv2_verified = 1;
    }
  }
  int mode = 0, le = 0;
  response_mode(s, &mode, &le);
  return iso7816_compute_signature(app->slot, mode, info, infolen, le, outdata, outdatalen);
}

int openpgp_auth(card_app* app, const char* keyidstr, card_pin_cb pincb, void* pincb_arg,
                 const void* indata, size_t indatalen, unsigned char** outdata,
                 size_t* outdatalen) {
  *outdata = nullptr;
  *outdatalen = 0;
  // Longer input is refused before any PIN prompt or card exchange. `indata` is sent as it is;
  // when the call comes from openpgp_sign it is a complete DigestInfo.
  if (!keyidstr || !*keyidstr || indatalen > MAX_AUTH_INPUT) return ERR_INVALID_ARGUMENT;
  int rc = check_keyref(app, keyidstr, 3);
  if (rc) return rc;
  rc = verify_user_pin(app, pincb, pincb_arg);
  if (rc) return rc;
  int mode = 0, le = 0;
  response_mode(app->app_local, &mode, &le);
  return iso7816_internal_authenticate(app->slot, mode, static_cast<const unsigned char*>(indata),
                                       indatalen, le, outdata, outdatalen);
}

int openpgp_decipher(card_app* app, const char* keyidstr, card_pin_cb pincb, void* pincb_arg,
                     const void* indata, size_t indatalen, unsigned char** outdata,
                     size_t* outdatalen) {
  *outdata = nullptr;
  *outdatalen = 0;
  if (!keyidstr || !*keyidstr || !indatalen) return ERR_INVALID_ARGUMENT;
  int rc = check_keyref(app, keyidstr, 2);
  if (rc) return rc;
  rc = verify_user_pin(app, pincb, pincb_arg);
  if (rc) return rc;

  // A cryptogram is an integer below the modulus; leading zero bytes may
  // have been dropped on the way, and the card wants all of them.
  const openpgp_app_state* s = app->app_local;
  // keyattr counts from 0, so entry 1 is key 2, the decipherment key. A modulus of 2048 bits gives
  // 256 bytes.
  size_t full = (s->keyattr[1].modulus_bits + 7) / 8;
  // With no modulus size known, the size is guessed from the length: up to 16 bytes short of a
  // usual size counts as that size. 250 bytes lies in 240 to 255 and gives 256. A cryptogram of
  // exactly a usual size matches no row for that size and needs no filling.
  if (!full) {
    static const size_t sizes[] = {128, 192, 256, 384};
    for (size_t size : sizes)
      if (indatalen >= size - 16 && indatalen < size) full = size;
  }
  const unsigned char* data = static_cast<const unsigned char*>(indata);
  size_t datalen = indatalen;
  int padind = 0;
  xptr<unsigned char> padded;
  if (full && indatalen < full) {
    // For 250 bytes and a 256-byte modulus, 256 - 250 + 1 = 7 zeros go in front, 257 bytes in all:
    // one indicator byte and a full-length cryptogram.
    size_t fill = full - indatalen + 1;  // one more zero: the padding indicator
    padded.reset(static_cast<unsigned char*>(xmalloc(fill + indatalen)));
    std::memset(padded.get(), 0, fill);
    std::memcpy(padded.get() + fill, indata, indatalen);
    data = padded.get();
    datalen = fill + indatalen;
    // Differs from the 0 used for unfilled data because the indicator byte is already part of
    // `data` and must not be put in front a second time.
    padind = -1;
  }
  int mode = 0, le = 0;
  // Data of up to 254 bytes goes as a plain short command. Longer data uses extended length if the
  // card has it, else chained chunks of 254 bytes; extended length is preferred when both are
  // offered.
  if (datalen > 254) {
    if (s->ext_lc_le)
      mode = 1, le = int(s->max_rsp_data);
    else if (s->cmd_chaining)
      mode = -254;
  }
  return iso7816_decipher(app->slot, mode, data, datalen, le, padind, outdata, outdatalen);
}

// ---- key generation and import ----

int check_key_slot_free(card_app* app, int keyno, bool generating, bool force) {
  // `keyno` counts from 0 here. The object is read straight from the card and not from the cache,
  // because a stale answer could let an existing key be overwritten.
  unsigned char* buffer = nullptr;
  size_t buflen = 0;
  if (iso7816_get_data(app->slot, 0, 0x006E, &buffer, &buflen)) {
    log_error(_("error reading application data\n"));
    return ERR_GENERAL;
  }
  xptr<unsigned char> owner(buffer);
  size_t n = 0;
  const unsigned char* v = tlv_find(buffer, buflen, 0x00C5, &n);
  if (!v || n < 60) {
    log_error(_("error reading fingerprint DO\n"));
    return ERR_GENERAL;
  }
  // A slot whose 20 fingerprint bytes are all zero counts as empty. Any other value means a key is
  // there, and it is replaced only when `force` is set.
  bool empty = true;
  for (int i = 0; i < 20; i++) empty &= !v[20 * keyno + i];
  if (empty) {
    log_info(generating ? _("generating new key\n") : _("writing new key\n"));
    return 0;
  }
  if (force) {
    log_info(_("existing key will be replaced\n"));
    return 0;
  }
  log_error(_("key already exists\n"));
  return ERR_FILE_EXISTS;
}

// Rewrites the size in the algorithm attributes of key `keyno` (from 0) and reads them back into
// the application state. Since it clears the verified-PIN flags, a caller has to verify the admin
// PIN again before its next write.
int change_key_size(card_app* app, int keyno, unsigned nbits, card_pin_cb pincb,
                    void* pincb_arg) {
  if (nbits > OPENPGP_MAX_MODULUS_BITS) return ERR_GENERAL;
  const unsigned char* v = nullptr;
  size_t n = 0;
  unsigned char* buffer = nullptr;
  if (card_read_do(app, 0xC1 + keyno, &v, &n, &buffer)) return ERR_GENERAL;
  xptr<unsigned char> owner(buffer);
  // Only attributes that start with algorithm byte 1 and have at least 6 bytes are changed;
  // anything else is not the RSA layout edited below.
  if (n < 6 || v[0] != 1) return ERR_GENERAL;
  // Rounds up to a multiple of 32: 2041 gives (2041 + 31) / 32 = 64, times 32 = 2048. A multiple
  // of 32 stays as it is.
  unsigned rounded = (nbits + 31) / 32 * 32;
  unsigned char attr[16];
  size_t alen = n < sizeof attr ? n : sizeof attr;
  // The bytes after the size, such as the exponent size, go back to the card unchanged; only bytes
  // 1 and 2 are replaced, for example by 08 00 for 2048 bits.
  std::memcpy(attr, v, alen);
  attr[1] = static_cast<unsigned char>(rounded >> 8);
  attr[2] = static_cast<unsigned char>(rounded);
  int rc = verify_admin_pin(app, pincb, pincb_arg);
  if (rc) return rc;
  rc = iso7816_put_data(app->slot, 0, 0xC1 + keyno, attr, alen);
  if (rc)
    log_error(_("error changing size of key %d to %u bits\n"), keyno + 1, rounded);
  else
    log_info(_("size of key %d changed to %u bits\n"), keyno + 1, rounded);
  // Done after a failed write too, so that the cache and the attributes in memory follow what the
  // card really holds.
  cache_flush_all(app);
  read_key_attributes(app, keyno);
  // The card forgets its verified PINs when attributes change.
  app->chv1_verified = app->chv2_verified = app->chv3_verified = 0;
  return rc;
}

// Checks the slot, verifies the admin PIN, has the card generate the key, then reports modulus,
// exponent, creation time and fingerprint through `handler`. Only the public half leaves the card.
// The fingerprint is stored last, as it needs the key and the time.
int openpgp_genkey(card_app* app, card_status_handler* handler, const char* keynostr,
                   unsigned flags, uint32_t createtime, card_pin_cb pincb, void* pincb_arg) {
  int keyno = keynostr ? std::atoi(keynostr) : 0;
  // atoi gives 0 for text that is not a number, so such text and a NULL are refused along with
  // numbers out of range.
  if (keyno < 1 || keyno > 3) return ERR_GENERAL;
  int i = keyno - 1;
  cache_flush_all(app);
  // Bit 0 of `flags` allows an existing key to be replaced.
  int rc = check_key_slot_free(app, i, true, flags & 1);
  if (rc) return rc;
  openpgp_app_state* s = app->app_local;
  unsigned bits = s->keyattr[i].modulus_bits;
  if (bits > OPENPGP_MAX_MODULUS_BITS) return ERR_GENERAL;
  rc = verify_admin_pin(app, pincb, pincb_arg);
  if (rc) return rc;
  int mode = 0, le = 256;
  // The answer holds modulus, exponent and their tags, which for large keys is more than the 256
  // bytes a short answer carries. Extended length is asked for only when the card supports it.
  if (s->ext_lc_le && bits > 1900) mode = 1, le = int(s->max_rsp_data);

  log_info(_("please wait while key is being generated ...\n"));
  time_t start = std::time(nullptr);
  unsigned char* buffer = nullptr;
  size_t buflen = 0;
  if (iso7816_generate_key_pair(app->slot, mode, key_crt[i], 2, le, &buffer, &buflen)) {
    log_error(_("generating key failed\n"));
    return ERR_GENERAL;
  }
  // `pub`, `m` and `e` all point into this buffer, so it has to stay alive until store_fingerprint
  // has hashed them.
  xptr<unsigned char> owner(buffer);
  log_info(_("key generation completed (%d seconds)\n"), int(std::time(nullptr) - start));

  size_t n = 0, mlen = 0, elen = 0;
  const unsigned char* pub = tlv_find(buffer, buflen, 0x7F49, &n);
  if (!pub) {
    log_error(_("response does not contain the public key data\n"));
    return ERR_GENERAL;
  }
  const unsigned char* m = tlv_find(pub, n, 0x0081, &mlen);
  if (!m) {
    log_error(_("response does not contain the RSA modulus\n"));
    return ERR_GENERAL;
  }
  send_key_data(handler, "n", m, mlen);
  const unsigned char* e = tlv_find(pub, n, 0x0082, &elen);
  if (!e) {
    log_error(_("response does not contain the RSA public exponent\n"));
    return ERR_GENERAL;
  }
  send_key_data(handler, "e", e, elen);

  // Fixed once, before it is reported and hashed: the value sent as KEY-CREATED-AT must be the one
  // in the fingerprint. A `createtime` of 0 means now.
  if (!createtime) createtime = current_time();
  char text[16];
  std::snprintf(text, sizeof text, "%lu", (unsigned long)createtime);
  card_send_status_info(handler, "KEY-CREATED-AT", {{text, std::strlen(text)}});
  unsigned char fpr[20];
  rc = store_fingerprint(app, i, createtime, m, mlen, e, elen, fpr, app->card_version);
  // The fingerprint is reported only once the card has stored it.
  if (!rc) send_fingerprint_status(handler, "KEY-FPR", -1, fpr);
  return rc;
}

namespace {

// The RSA parts of a private key in its S-expression, pointing into the
// caller's buffer.
struct rsa_parts {
  // A NULL pointer means the member has not been seen. Values are kept without leading zeros, so a
  // length of 0 with a pointer set stands for a given zero.
  const unsigned char* n = nullptr;
  size_t nlen = 0;
  const unsigned char* e = nullptr;
  size_t elen = 0;
  const unsigned char* p = nullptr;
  size_t plen = 0;
  const unsigned char* q = nullptr;
  size_t qlen = 0;
  // 0 means no creation time was given, which openpgp_writekey refuses.
  uint32_t created = 0;
};

// Walks an S-expression token by token. A token with text has `tok` set; for a parenthesis `tok`
// is NULL and `toklen` tells "(" (0) from ")" (1). The end of the data looks like "(" but has
// depth 0, so loops have to test the depth as well.
struct sexp_reader {
  const unsigned char* cursor;
  size_t remaining;
  int depth = 0;
  const unsigned char* tok = nullptr;
  size_t toklen = 0;

  int next() { return sexp_next_token(&cursor, &remaining, &depth, &tok, &toklen); }
  bool is_open() const { return !tok && !toklen; }
  bool is_close() const { return !tok && toklen == 1; }
  bool is(const char* s) const { return tok && toklen == std::strlen(s) && !std::memcmp(tok, s, toklen); }
  // Skips what is left of the list the reader is in, through its ")".
  int skip_to(int level) {
    while (depth >= level) {
      int rc = next();
      if (rc) return rc;
      if (!tok && !toklen && depth == 0) return ERR_INVALID_ARGUMENT;  // the data ended
    }
    return 0;
  }
};

// Expects (private-key (rsa (n ..) (e ..) (p ..) (q ..)) (created-at ..)), with "rsa" first and
// its members in any order. It checks only the form; missing members stay NULL and are caught by
// the size checks in openpgp_writekey. The results point into `keydata`.
int parse_private_key(const unsigned char* keydata, size_t keydatalen, rsa_parts* k) {
  sexp_reader r{keydata, keydatalen};
  int rc;
  if ((rc = r.next())) return rc;
  if (!r.is_open()) return ERR_INVALID_ARGUMENT;
  if ((rc = r.next())) return rc;
  if (!r.tok) return ERR_INVALID_ARGUMENT;
  // These two forms are only named in the log; they hold no plain private key and are refused by
  // the next test.
  if (r.is("protected-private-key")) log_info("protected-private-key passed to writekey\n");
  else if (r.is("shadowed-private-key")) log_info("shadowed-private-key passed to writekey\n");
  if (!r.is("private-key")) return ERR_BAD_SECRET_KEY;
  if ((rc = r.next())) return rc;
  if (!r.is_open()) return ERR_INVALID_ARGUMENT;
  if ((rc = r.next())) return rc;
  if (!r.is("rsa")) return ERR_UNKNOWN_PUBKEY_ALGORITHM;

  // The members of "rsa": (name value ...) each.
  for (;;) {
    if ((rc = r.next())) return rc;
    if (r.is_close()) break;
    if (!r.is_open()) return ERR_INVALID_ARGUMENT;
    // The depth inside the member just opened. skip_to reads until the depth falls below it, so
    // unknown members and extra values are passed over together with their closing parenthesis.
    int level = r.depth;
    if ((rc = r.next())) return rc;
    const unsigned char** slot = nullptr;
    size_t* slotlen = nullptr;
    if (r.tok && r.toklen == 1) {
      switch (r.tok[0]) {
        case 'n': slot = &k->n, slotlen = &k->nlen; break;
        case 'e': slot = &k->e, slotlen = &k->elen; break;
        case 'p': slot = &k->p, slotlen = &k->plen; break;
        case 'q': slot = &k->q, slotlen = &k->qlen; break;
        default: break;
      }
    }
    if (slot) {
      // A member given twice is refused rather than letting the later value win.
      if (*slot) return ERR_INVALID_ARGUMENT;
      if ((rc = r.next())) return rc;
      if (!r.tok) return ERR_INVALID_ARGUMENT;
      const unsigned char* v = r.tok;
      size_t vl = r.toklen;
      strip_zeros(&v, &vl);
      // An all-zero value still counts as given.
      *slot = vl ? v : r.tok + r.toklen;
      *slotlen = vl;
    }
    if ((rc = r.skip_to(level))) return rc;
  }
  // Further members of "private-key".
  for (;;) {
    if ((rc = r.next())) return rc;
    // The end of the data is accepted in place of the last ")".
    if (r.is_close() || (!r.tok && !r.toklen && r.depth == 0)) break;
    if (!r.is_open()) return ERR_INVALID_ARGUMENT;
    int level = r.depth;
    if ((rc = r.next())) return rc;
    if (r.is("created-at")) {
      if ((rc = r.next())) return rc;
      // An empty member leaves `created` at 0; the ")" has then been read already and skip_to
      // returns at once.
      if (r.tok) {
        uint32_t t = 0;
        // Decimal digits are taken up to the first other character; text that starts with none
        // gives 0, the same as no time at all.
        for (size_t j = 0; j < r.toklen && r.tok[j] >= '0' && r.tok[j] <= '9'; j++)
          t = t * 10 + uint32_t(r.tok[j] - '0');
        k->created = t;
      }
    }
    if ((rc = r.skip_to(level))) return rc;
  }
  return 0;
}

}  // namespace

int openpgp_writekey(card_app* app, card_status_handler*, const char* keyid, unsigned flags,
                     card_pin_cb pincb, void* pincb_arg, const unsigned char* keydata,
                     size_t keydatalen) {
  int i;
  if (keyid && !std::strcmp(keyid, "OPENPGP.1")) i = 0;
  else if (keyid && !std::strcmp(keyid, "OPENPGP.2")) i = 1;
  else if (keyid && !std::strcmp(keyid, "OPENPGP.3")) i = 2;
  else return ERR_GENERAL;
  // Done first, so that an occupied slot is reported before the key data is parsed or the card's
  // key size changed.
  int rc = check_key_slot_free(app, i, false, flags & 1);
  if (rc) return rc;

  rsa_parts k;
  rc = parse_private_key(keydata, keydatalen, &k);
  if (rc) return rc;
  // The time is part of the hashed fingerprint image, so none can be made up here without changing
  // the key's identity.
  if (!k.created) {
    log_error(_("creation timestamp missing\n"));
    return ERR_INVALID_ARGUMENT;
  }
  openpgp_app_state* s = app->app_local;
  key_attributes* a = &s->keyattr[i];
  size_t nb = bit_length(k.n, k.nlen);
  if (opt.verbose) log_info("RSA modulus size is %u bits (%u bytes)\n", unsigned(nb), unsigned(k.nlen));
  if (nb && nb != a->modulus_bits && s->algo_attr_change)
    (void)change_key_size(app, i, unsigned(nb), pincb, pincb_arg);  // a failure shows below
  // `a` points into the application state, which change_key_size has read again, so this compares
  // with the size the card has now. It also catches a missing modulus, whose length is 0.
  if (nb != a->modulus_bits) {
    log_error(_("RSA modulus missing or not of size %d bits\n"), int(a->modulus_bits));
    return ERR_BAD_SECRET_KEY;
  }
  unsigned limit = a->exponent_bits;
  // The older template has a fixed 4-byte exponent field, hence 32 bits at most. The copy below
  // relies on this limit when it computes 4 - k.elen.
  if (!s->version2 && limit > 32) limit = 32;
  size_t eb = bit_length(k.e, k.elen);
  // The version 2 template holds the exponent in whole bytes.
  if (eb < 2 || eb > limit || (s->version2 && a->exponent_bits % 8)) {
    log_error(_("RSA public exponent missing or larger than %d bits\n"), int(limit));
    return ERR_BAD_SECRET_KEY;
  }
  for (auto [name, bytes, len] : {std::tuple{"P", k.p, k.plen}, std::tuple{"Q", k.q, k.qlen}}) {
    // Each prime must have exactly half the modulus bits: 1024 for a 2048-bit key, which is 128
    // bytes. A missing prime has length 0 and fails here.
    if (bit_length(bytes, len) != a->modulus_bits / 2) {
      log_error(_("RSA prime %s missing or not of size %d bits\n"), name, int(a->modulus_bits / 2));
      return ERR_BAD_SECRET_KEY;
    }
  }

  xptr<unsigned char> object;
  size_t objlen = 0;
  int tag, mode = 0;
  bool odd = false;
  if (s->version2) {
    if (a->format == RSA_FMT_CRT || a->format == RSA_FMT_CRT_N) return ERR_NOT_SUPPORTED;
    if (a->format != RSA_FMT_STD && a->format != RSA_FMT_STD_N) return ERR_INVALID_ARGUMENT;
    bool with_n = a->format == RSA_FMT_STD_N;
    size_t el = a->exponent_bits / 8;
    if (k.elen > el) {
      log_error(_("RSA public exponent missing or larger than %d bits\n"), int(limit));
      return ERR_BAD_SECRET_KEY;
    }
    // Room for four entries of one tag byte and at most three length bytes each: 4 * 4 = 16. The
    // template holds only tags and lengths; the values follow together in the 5F48 object, in the
    // same order.
    unsigned char tmpl[16];
    size_t tl = 0;
    tmpl[tl++] = 0x91;
    tl += put_ber_length(tmpl + tl, el);
    tmpl[tl++] = 0x92;
    tl += put_ber_length(tmpl + tl, k.plen);
    tmpl[tl++] = 0x93;
    tl += put_ber_length(tmpl + tl, k.qlen);
    if (with_n) {
      tmpl[tl++] = 0x97;
      tl += put_ber_length(tmpl + tl, k.nlen);
    }
    size_t kdl = el + k.plen + k.qlen + (with_n ? k.nlen : 0);
    // Counts the template tag pair, then tag, length and content of 7F48 and 5F48. For 2048 bits,
    // a 4-byte exponent and no modulus: tl = 2 + 3 + 3 = 8, kdl = 4 + 128 + 128 = 260, rest = 2 +
    // 2 + 1 + 8 + 2 + 3 + 260 = 278, and objlen = 1 + 3 + 278 = 282.
    size_t rest = 2 + 2 + put_ber_length(nullptr, tl) + tl + 2 + put_ber_length(nullptr, kdl) + kdl;
    objlen = 1 + put_ber_length(nullptr, rest) + rest;
    object.reset(static_cast<unsigned char*>(xmalloc_secure_zeroed(objlen)));
    unsigned char* p = object.get();
    *p++ = 0x4D;
    p += put_ber_length(p, rest);
    *p++ = key_crt[i][0];
    *p++ = key_crt[i][1];
    *p++ = 0x7F;
    *p++ = 0x48;
    p += put_ber_length(p, tl);
    std::memcpy(p, tmpl, tl);
    p += tl;
    *p++ = 0x5F;
    *p++ = 0x48;
    p += put_ber_length(p, kdl);
    // The buffer was allocated zeroed, so skipping bytes is enough: 01 00 01 in a 4-byte field
    // becomes 00 01 00 01.
    p += el - k.elen;  // zeros in front of the exponent
    // The order must match the template entries 91, 92, 93 and 97, since the card splits the data
    // by those lengths alone.
    for (auto [bytes, len] : {std::pair{k.e, k.elen}, std::pair{k.p, k.plen}, std::pair{k.q, k.qlen},
                              std::pair{with_n ? k.n : nullptr, with_n ? k.nlen : 0}}) {
      if (len) std::memcpy(p, bytes, len);
      p += len;
    }
    // The size was computed separately from the writing; a mismatch means that the two no longer
    // agree about the layout.
    if (size_t(p - object.get()) != objlen) log_bug_here("p - object == objlen");
    tag = 0x3FFF;
    odd = true;
    // The 282 bytes of a 2048-bit key already need extended length or chaining with 254-byte
    // chunks.
    if (objlen > 254) mode = s->ext_lc_le ? 1 : s->cmd_chaining ? -254 : 0;
  } else {
    // Each prime's length is written as one plain byte, not in BER form.
    if (k.plen > 255 || k.qlen > 255) return ERR_BAD_SECRET_KEY;
    // Two header bytes and the 4-byte exponent, then tag, length and value of each prime. For a
    // 1024-bit key this is 6 + 2 + 64 + 2 + 64 = 138.
    objlen = 6 + 2 + k.plen + 2 + k.qlen;
    object.reset(static_cast<unsigned char*>(xmalloc_secure_zeroed(objlen)));
    unsigned char* p = object.get();
    *p++ = 0xC0;
    *p++ = 0x04;
    p += 4 - k.elen;
    std::memcpy(p, k.e, k.elen);
    p += k.elen;
    *p++ = 0xC1;
    *p++ = static_cast<unsigned char>(k.plen);
    std::memcpy(p, k.p, k.plen);
    p += k.plen;
    *p++ = 0xC2;
    *p++ = static_cast<unsigned char>(k.qlen);
    std::memcpy(p, k.q, k.qlen);
    tag = (app->card_version > 0x0007 ? 0xE0 : 0xE9) + i;
  }
  // Needed even if change_key_size has just verified the PIN, because it cleared the flags
  // afterwards.
  rc = verify_admin_pin(app, pincb, pincb_arg);
  if (rc) return rc;
  rc = odd ? iso7816_put_data_odd(app->slot, mode, tag, object.get(), objlen)
           : iso7816_put_data(app->slot, 0, tag, object.get(), objlen);
  // The object holds the private primes, so it is released right after the transfer, on success
  // and failure alike.
  object.reset();
  if (rc) {
    log_error(_("failed to store the key: %s\n"), error_code_text(rc));
    return rc;
  }
  // Only the public parts are used from here on. The fingerprint is written after the key, so a
  // failed import never marks the slot with the new key's fingerprint.
  unsigned char fpr[20];
  return store_fingerprint(app, i, k.created, k.n, k.nlen, k.e, k.elen, fpr, app->card_version);
}

}  // namespace ovk
