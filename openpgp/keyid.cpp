#include "openpgp/keyid.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "crypto/digests.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

constexpr size_t SHA1_LEN = 20;
constexpr size_t MD5_LEN = 16;
constexpr uint32_t NO_KEYID = 0xffffffff;

pubkey_by_fpr_fn fpr_lookup = nullptr;

void put16(md_handle* md, unsigned v) {
  md_putc(md, static_cast<int>((v >> 8) & 0xff));
  md_putc(md, static_cast<int>(v & 0xff));
}

bool is_rsa(int algo) {
  return algo == PUBKEY_ALGO_RSA || algo == PUBKEY_ALGO_RSA_E || algo == PUBKEY_ALGO_RSA_S;
}

bool keyid_cached(const uint32_t* keyid) { return keyid[0] || keyid[1]; }

void copy_keyid(uint32_t* dst, const uint32_t* src) {
  if (!dst) return;
  dst[0] = src[0];
  dst[1] = src[1];
}

void keyid_from_v4_fingerprint(const unsigned char* fpr, uint32_t* keyid) {
  keyid[0] = read_be32(fpr + 12);
  keyid[1] = read_be32(fpr + 16);
}

void v4_fingerprint(public_key* pk, unsigned char* out) {
  static_assert(SHA1_LEN <= MAX_FINGERPRINT_LEN);
  md_ptr md(md_open(DIGEST_ALGO_SHA1, 0));
  hash_public_key_packet(md.get(), pk);
  md_final(md.get());
  std::memcpy(out, md_read(md.get(), DIGEST_ALGO_SHA1), SHA1_LEN);
}

// The key ID rules over a public key record; the record's cache is not
// touched.
void compute_keyid(public_key* pk, uint32_t* keyid) {
  if (pk->version >= 4) {
    unsigned char fpr[SHA1_LEN];
    v4_fingerprint(pk, fpr);
    keyid_from_v4_fingerprint(fpr, keyid);
  } else if (is_rsa(pk->pubkey_algo) && pk->public_mpis[0]) {
    (void)mpi_get_low64(pk->public_mpis[0], keyid);
  } else {
    keyid[0] = keyid[1] = NO_KEYID;
  }
}

// Version 2/3 RSA: MD5 over the magnitudes of modulus and exponent; any
// other version 2/3 key: zero bytes.
void v3_fingerprint(public_key* pk, unsigned char* out) {
  std::memset(out, 0, MD5_LEN);
  if (!is_rsa(pk->pubkey_algo) || pubkey_public_mpi_count(pk->pubkey_algo) < 2 ||
      !pk->public_mpis[0] || !pk->public_mpis[1])
    return;
  md_ptr md(md_open(DIGEST_ALGO_MD5, 0));
  for (int i = 0; i < 2; i++) {
    unsigned n = 0;
    xptr<unsigned char> bytes(mpi_to_bytes(pk->public_mpis[i], &n, nullptr));
    md_write(md.get(), bytes.get(), n);
  }
  md_final(md.get());
  std::memcpy(out, md_read(md.get(), DIGEST_ALGO_MD5), MD5_LEN);
}

size_t compute_fingerprint(public_key* pk, unsigned char* out) {
  if (pk->version >= 4) {
    v4_fingerprint(pk, out);
    return SHA1_LEN;
  }
  v3_fingerprint(pk, out);
  return MD5_LEN;
}

// A public key record that borrows the public part of a secret key: its
// MPIs belong to `sk` and must not be freed.
public_key public_view(const secret_key* sk) {
  public_key pk;
  std::memset(&pk, 0, sizeof pk);
  pk.created = sk->created;
  pk.expires = sk->expires;
  pk.version = sk->version;
  pk.pubkey_algo = sk->pubkey_algo;
  int npkey = pubkey_public_mpi_count(sk->pubkey_algo);
  for (int i = 0; i < npkey && i < PUBKEY_MAX_NPKEY; i++) pk.public_mpis[i] = sk->skey[i];
  return pk;
}

bool v4_without_known_mpis(const secret_key* sk) {
  return sk->version >= 4 && !pubkey_public_mpi_count(sk->pubkey_algo);
}

unsigned char* fingerprint_buffer(unsigned char* buffer, size_t n) {
  return buffer ? buffer : static_cast<unsigned char*>(xmalloc(n));
}

void format_keyid(char* buf, size_t size, const uint32_t* keyid) {
  unsigned long high = keyid[0];
  unsigned long low = keyid[1];
  switch (opt.keyid_format) {
    case KEYID_FORMAT_SHORT:
      std::snprintf(buf, size, "%08lX", low);
      break;
    case KEYID_FORMAT_LONG:
      if (high)
        std::snprintf(buf, size, "%08lX%08lX", high, low);
      else
        std::snprintf(buf, size, "%08lX", low);
      break;
    case KEYID_FORMAT_0XSHORT:
      std::snprintf(buf, size, "0x%08lX", low);
      break;
    case KEYID_FORMAT_0XLONG:
      if (high)
        std::snprintf(buf, size, "0x%08lX%08lX", high, low);
      else
        std::snprintf(buf, size, "0x%08lX", low);
      break;
    default:
      log_bug_here("opt.keyid_format is 0 to 3");
  }
}

// Room for the longest form, "0x" and 16 digits.
constexpr size_t KEYSTR_SIZE = 19;

// "YYYY-MM-DD" of the UTC date; every uint32 time is a date of the years
// 1970 to 2106, so "????-??-??" stands only for a failed conversion.
// Room for the widest values the fields could hold.
constexpr size_t DATE_SIZE = 40;

const char* format_date(char* buf, uint32_t t) {
  time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  if (!gmtime_r(&tt, &tm))
    std::snprintf(buf, DATE_SIZE, "\?\?\?\?-\?\?-\?\?");
  else
    std::snprintf(buf, DATE_SIZE, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

const char* never_text() { return _("never     "); }

const char* expire_text(char* buf, uint32_t t) { return t ? format_date(buf, t) : never_text(); }

// The colon-listing date: the seconds in fixed-list mode, else the date.
const char* colon_date(char* buf, uint32_t t) {
  if (opt.fixed_list_mode) {
    std::snprintf(buf, DATE_SIZE, "%lu", static_cast<unsigned long>(t));
    return buf;
  }
  return format_date(buf, t);
}

}  // namespace

void hash_public_key_packet(md_handle* md, public_key* pk) {
  unsigned n = pk->version < 4 ? 8 : 6;
  int npkey = pubkey_public_mpi_count(pk->pubkey_algo);
  xptr<unsigned char> bytes[PUBKEY_MAX_NPKEY];
  unsigned nbytes[PUBKEY_MAX_NPKEY] = {};
  unsigned nbits[PUBKEY_MAX_NPKEY] = {};
  const unsigned char* opaque = nullptr;
  unsigned opaque_len = 0;
  if (npkey) {
    for (int i = 0; i < npkey && i < PUBKEY_MAX_NPKEY; i++) {
      if (!pk->public_mpis[i]) continue;
      nbits[i] = mpi_bit_length(pk->public_mpis[i]);
      bytes[i].reset(mpi_to_bytes(pk->public_mpis[i], &nbytes[i], nullptr));
      n += 2 + nbytes[i];
    }
  } else if (pk->public_mpis[0] && (pk->public_mpis[0]->flags & MPI_FLAG_OPAQUE)) {
    opaque = static_cast<const unsigned char*>(mpi_get_opaque(pk->public_mpis[0], &opaque_len));
    n += opaque_len;
  }
  md_putc(md, 0x99);
  put16(md, n);
  md_putc(md, pk->version);
  put16(md, pk->created >> 16);
  put16(md, pk->created & 0xffff);
  if (pk->version < 4) put16(md, pk->expires ? (pk->expires - pk->created) / 86400 : 0);
  md_putc(md, pk->pubkey_algo);
  if (npkey) {
    for (int i = 0; i < npkey && i < PUBKEY_MAX_NPKEY; i++) {
      if (!pk->public_mpis[i]) continue;
      put16(md, nbits[i]);
      md_write(md, bytes[i].get(), nbytes[i]);
    }
  } else if (opaque_len) {
    md_write(md, opaque, opaque_len);
  }
}

uint32_t keyid_from_public_key(public_key* pk, uint32_t* keyid) {
  if (!keyid_cached(pk->keyid)) compute_keyid(pk, pk->keyid);
  copy_keyid(keyid, pk->keyid);
  return pk->keyid[1];
}

uint32_t keyid_from_secret_key(secret_key* sk, uint32_t* keyid) {
  if (!keyid_cached(sk->keyid)) {
    if (v4_without_known_mpis(sk)) {
      sk->keyid[0] = sk->keyid[1] = NO_KEYID;
    } else {
      public_key pk = public_view(sk);
      compute_keyid(&pk, sk->keyid);
    }
  }
  copy_keyid(keyid, sk->keyid);
  return sk->keyid[1];
}

uint32_t keyid_from_signature(const signature* sig, uint32_t* keyid) {
  copy_keyid(keyid, sig->keyid);
  return sig->keyid[1];
}

void keyid_set_fpr_lookup(pubkey_by_fpr_fn lookup) { fpr_lookup = lookup; }

uint32_t keyid_from_fingerprint(const uint8_t* fpr, size_t length, uint32_t* keyid) {
  uint32_t words[2] = {0, 0};
  if (length == SHA1_LEN) {
    keyid_from_v4_fingerprint(fpr, words);
  } else {
    public_key pk;
    std::memset(&pk, 0, sizeof pk);
    if (fpr_lookup && !fpr_lookup(&pk, fpr, length))
      (void)keyid_from_public_key(&pk, words);
    else
      log_error("Oops: keyid_from_fingerprint: no pubkey\n");
    release_public_key_fields(&pk);
  }
  copy_keyid(keyid, words);
  return words[1];
}

unsigned char* fingerprint_from_public_key(public_key* pk, unsigned char* buffer,
                                           size_t* length) {
  unsigned char fpr[MAX_FINGERPRINT_LEN];
  size_t n = compute_fingerprint(pk, fpr);
  if (n == SHA1_LEN && !keyid_cached(pk->keyid)) keyid_from_v4_fingerprint(fpr, pk->keyid);
  unsigned char* out = fingerprint_buffer(buffer, n);
  std::memcpy(out, fpr, n);
  if (length) *length = n;
  return out;
}

unsigned char* fingerprint_from_secret_key(secret_key* sk, unsigned char* buffer,
                                           size_t* length) {
  unsigned char fpr[MAX_FINGERPRINT_LEN] = {};
  size_t n = SHA1_LEN;
  if (!v4_without_known_mpis(sk)) {
    public_key pk = public_view(sk);
    n = compute_fingerprint(&pk, fpr);
  }
  unsigned char* out = fingerprint_buffer(buffer, n);
  std::memcpy(out, fpr, n);
  if (length) *length = n;
  return out;
}

const char* keystr(const uint32_t* keyid) {
  static char buffer[KEYSTR_SIZE];
  format_keyid(buffer, sizeof buffer, keyid);
  return buffer;
}

size_t keystrlen() {
  switch (opt.keyid_format) {
    case KEYID_FORMAT_SHORT:
      return 8;
    case KEYID_FORMAT_LONG:
      return 16;
    case KEYID_FORMAT_0XSHORT:
      return 10;
    case KEYID_FORMAT_0XLONG:
      return 18;
    default:
      log_bug_here("opt.keyid_format is 0 to 3");
  }
}

const char* keystr_from_public_key(public_key* pk) {
  static char buffer[KEYSTR_SIZE];
  (void)keyid_from_public_key(pk, nullptr);
  format_keyid(buffer, sizeof buffer, pk->keyid);
  return buffer;
}

const char* keystr_from_secret_key(secret_key* sk) {
  static char buffer[KEYSTR_SIZE];
  (void)keyid_from_secret_key(sk, nullptr);
  format_keyid(buffer, sizeof buffer, sk->keyid);
  return buffer;
}

const char* keystr_from_desc(const key_search_desc* desc) {
  static char buffer[KEYSTR_SIZE];
  uint32_t keyid[2];
  bool v3;
  switch (desc->mode) {
    case DESC_MODE_SHORT_KEYID:
    case DESC_MODE_LONG_KEYID:
      format_keyid(buffer, sizeof buffer, desc->keyid);
      return buffer;
    case DESC_MODE_FPR_16:
      return "?v3 fpr?";
    case DESC_MODE_FPR_20:
      v3 = false;
      break;
    case DESC_MODE_FPR_ANY:
      // A 16-byte fingerprint comes zero-padded to 20 bytes.
      v3 = !read_be32(desc->fingerprint + 16);
      break;
    default:
      log_bug_here("a key ID or fingerprint description");
  }
  if (v3) return "?v3 fpr?";
  keyid_from_v4_fingerprint(desc->fingerprint, keyid);
  format_keyid(buffer, sizeof buffer, keyid);
  return buffer;
}

unsigned public_key_nbits(public_key* pk) { return pubkey_nbits(pk->pubkey_algo, pk->public_mpis); }

unsigned secret_key_nbits(secret_key* sk) { return pubkey_nbits(sk->pubkey_algo, sk->skey); }

const uint8_t* user_id_namehash(user_id* uid) {
  if (!uid->namehash) {
    uint8_t* hash = static_cast<uint8_t*>(xmalloc(SHA1_LEN));
    if (uid->attribute_data)
      rmd160_hash_buffer(hash, uid->attribute_data, uid->attribute_len);
    else
      rmd160_hash_buffer(hash, uid->name, static_cast<size_t>(uid->len));
    uid->namehash = hash;
  }
  return uid->namehash;
}

char pubkey_algo_letter(int algo) {
  switch (algo) {
    case PUBKEY_ALGO_RSA:
      return 'R';
    case PUBKEY_ALGO_RSA_E:
      return 'r';
    case PUBKEY_ALGO_RSA_S:
      return 's';
    case PUBKEY_ALGO_ELG_E:
      return 'g';
    case PUBKEY_ALGO_DSA:
      return 'D';
    case PUBKEY_ALGO_ELG:
      return 'G';
    default:
      return '?';
  }
}

const char* key_usage_letters(const public_key* pk) {
  static char buffer[5];
  static constexpr struct {
    int bit;
    char letter;
  } letters[] = {{PUBKEY_USAGE_SIGN, 'S'},
                 {PUBKEY_USAGE_CERT, 'C'},
                 {PUBKEY_USAGE_ENCRYPT, 'E'},
                 {PUBKEY_USAGE_AUTH, 'A'}};
  size_t n = 0;
  for (const auto& l : letters)
    if (pk->usage & l.bit) buffer[n++] = l.letter;
  while (n < 4) buffer[n++] = ' ';
  buffer[4] = '\0';
  return buffer;
}

const char* date_string_from_sig(const signature* sig) {
  static char buffer[DATE_SIZE];
  return format_date(buffer, sig->created);
}

const char* date_string_from_public_key(const public_key* pk) {
  static char buffer[DATE_SIZE];
  return format_date(buffer, pk->created);
}

const char* date_string_from_secret_key(const secret_key* sk) {
  static char buffer[DATE_SIZE];
  return format_date(buffer, sk->created);
}

const char* expire_string_from_sig(const signature* sig) {
  static char buffer[DATE_SIZE];
  return expire_text(buffer, sig->expires);
}

const char* expire_string_from_public_key(const public_key* pk) {
  static char buffer[DATE_SIZE];
  return expire_text(buffer, pk->expires);
}

const char* expire_string_from_secret_key(const secret_key* sk) {
  static char buffer[DATE_SIZE];
  return expire_text(buffer, sk->expires);
}

const char* revoke_string_from_public_key(const public_key* pk) {
  static char buffer[DATE_SIZE];
  return expire_text(buffer, pk->revoked.date);
}

const char* colon_date_from_sig(const signature* sig) {
  static char buffer[DATE_SIZE];
  return colon_date(buffer, sig->created);
}

const char* colon_date_from_public_key(const public_key* pk) {
  static char buffer[DATE_SIZE];
  return colon_date(buffer, pk->created);
}

const char* colon_date_from_secret_key(const secret_key* sk) {
  static char buffer[DATE_SIZE];
  return colon_date(buffer, sk->created);
}

const char* colon_expire_from_sig(const signature* sig) {
  static char buffer[DATE_SIZE];
  return sig->expires ? colon_date(buffer, sig->expires) : "";
}

const char* colon_time_string(uint32_t t) {
  static char buffer[DATE_SIZE];
  return t ? colon_date(buffer, t) : "";
}

}  // namespace ovk
