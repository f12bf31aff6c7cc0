#include "frontend/seckey-cert.h"

#include <cstdio>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/md.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "frontend/misc.h"
#include "frontend/passphrase.h"
#include "frontend/status.h"
#include "openpgp/keyid.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

constexpr unsigned SHA1_LEN = 20;

// The secret slots of the key's algorithm: [*first, *end). False when the
// algorithm is unknown or the counts do not fit the record.
bool secret_slots(const secret_key* sk, int* first, int* end) {
  *first = pubkey_public_mpi_count(sk->pubkey_algo);
  *end = pubkey_secret_mpi_count(sk->pubkey_algo);
  return *end > *first && *end <= PUBKEY_MAX_NSKEY;
}

bool is_opaque(const mpi* a) { return a && (mpi_get_flags(a) & MPI_FLAG_OPAQUE); }

// Reads the secret MPIs of slots [first, end) in wire form from `length`
// bytes into secure MPIs. False when the bytes do not hold them all.
bool read_secret_mpis(secret_key* sk, int first, int end, const unsigned char* p, unsigned length) {
  for (int i = first; i < end; i++) {
    unsigned n = length;
    sk->skey[i] = mpi_decode_buffer(p, &n, 1);
    if (!sk->skey[i]) return false;
    p += n;
    length -= n;
  }
  return true;
}

// Decrypts the one opaque MPI of a version 4 key and reads the secret MPIs
// from it. Sets *mismatch when the check value or the MPIs are wrong.
// CT: the check value is compared with memcmp and the 16-bit sums as
// numbers; which of them matched shows, their bytes do not.
int unprotect_v4(secret_key* sk, cipher_handle* h, int first, int end, bool* mismatch) {
  if (!is_opaque(sk->skey[first])) return ERR_INVALID_PACKET;
  for (int i = first + 1; i < end; i++)
    if (sk->skey[i]) return ERR_INVALID_PACKET;
  unsigned ndata = 0;
  auto* data = static_cast<const unsigned char*>(mpi_get_opaque(sk->skey[first], &ndata));
  // Some writers stored the sum of the plain bytes over the encrypted ones.
  unsigned sum_of_encrypted = ndata >= 2 ? (unsigned(data[ndata - 2]) << 8) | data[ndata - 1] : 0;
  xptr<unsigned char> plain(static_cast<unsigned char*>(xmalloc_secure(ndata ? ndata : 1)));
  cipher_decrypt(h, plain.get(), data, ndata);
  mpi_free(sk->skey[first]);
  sk->skey[first] = nullptr;

  unsigned body = 0;
  *mismatch = true;
  if (sk->protect.sha1_check) {
    sk->checksum = 0;
    if (ndata < SHA1_LEN) {
      log_error("not enough bytes for SHA-1 checksum\n");
    } else {
      body = ndata - SHA1_LEN;
      md_ptr md(md_open(DIGEST_ALGO_SHA1, 1));
      if (!md) log_bug_here("do_check");
      md_write(md.get(), plain.get(), body);
      md_final(md.get());
      if (!std::memcmp(md_read(md.get(), DIGEST_ALGO_SHA1), plain.get() + body, SHA1_LEN)) {
        sk->checksum = checksum_bytes(plain.get(), body);
        *mismatch = false;
      }
    }
  } else if (ndata < 2) {
    log_error("not enough bytes for checksum\n");
    sk->checksum = 0;
  } else {
    body = ndata - 2;
    uint16_t sum = checksum_bytes(plain.get(), body);
    unsigned stored = (unsigned(plain.get()[body]) << 8) | plain.get()[body + 1];
    sk->checksum = static_cast<uint16_t>(stored == sum ? stored : sum_of_encrypted);
    *mismatch = sk->checksum != sum;
  }
  if (!*mismatch && !read_secret_mpis(sk, first, end, plain.get(), body)) *mismatch = true;
  return 0;
}

// Decrypts each opaque MPI of a version 2 or 3 key (bit count in clear,
// encrypted magnitude) and checks the running 16-bit sum against the key's.
int unprotect_v3(secret_key* sk, cipher_handle* h, int first, int end, bool* mismatch) {
  uint16_t sum = 0;
  for (int i = first; i < end; i++) {
    if (!is_opaque(sk->skey[i])) return ERR_INVALID_PACKET;
    unsigned ndata = 0;
    auto* data = static_cast<const unsigned char*>(mpi_get_opaque(sk->skey[i], &ndata));
    if (ndata < 2 || ndata != ((((unsigned(data[0]) << 8) | data[1]) + 7) / 8) + 2)
      return ERR_INVALID_PACKET;
    xptr<unsigned char> plain(static_cast<unsigned char*>(xmalloc_secure(ndata)));
    cipher_resync(h);
    plain.get()[0] = data[0];
    plain.get()[1] = data[1];
    cipher_decrypt(h, plain.get() + 2, data + 2, ndata - 2);
    sum = static_cast<uint16_t>(sum + checksum_bytes(plain.get(), ndata));
    mpi_free(sk->skey[i]);
    sk->skey[i] = nullptr;
    unsigned n = ndata;
    sk->skey[i] = mpi_decode_buffer(plain.get(), &n, 1);
    if (!sk->skey[i]) {
      *mismatch = true;
      return 0;
    }
  }
  *mismatch = sum != sk->checksum;
  return 0;
}

// The four-word key ID of a passphrase question: the key's, then its
// primary key's (0/0 for a primary key).
void question_keyid(secret_key* sk, uint32_t* keyid) {
  keyid_from_secret_key(sk, keyid);
  keyid[2] = sk->primary ? 0 : sk->primary_keyid[0];
  keyid[3] = sk->primary ? 0 : sk->primary_keyid[1];
}

// One attempt at unprotecting a protected key. *retry is set when the
// failure was a wrong passphrase, which another attempt may mend.
int unprotect_once(secret_key* sk, int mode, const char* tryagain, int* canceled, bool* retry) {
  *retry = false;
  if (sk->protect.s2k.mode == S2K_MODE_DUMMY) {
    log_info(_("secret key parts are not available\n"));
    return ERR_GENERAL;
  }
  uint32_t keyid[4];
  question_keyid(sk, keyid);
  int first = 0, end = 0;
  if (!sk->protect.algo || !secret_slots(sk, &first, &end)) {
    log_error(_("secret key %s: the protected parts are damaged\n"), keystr(keyid));
    return ERR_INVALID_PACKET;
  }
  if (cipher_check_algo(sk->protect.algo)) {
    log_info(_("protection algorithm %d%s is not supported\n"), sk->protect.algo,
             sk->protect.algo == CIPHER_ALGO_IDEA ? " (IDEA)" : "");
    if (sk->protect.algo == CIPHER_ALGO_IDEA) {
      emit_status(STATUS_RSA_OR_IDEA);
      note_idea_missing(0);
    }
    return ERR_UNKNOWN_CIPHER_ALGORITHM;
  }
  if (md_check_algo(sk->protect.s2k.hash_algo)) {
    log_info(_("protection digest %d is not supported\n"), sk->protect.s2k.hash_algo);
    return ERR_UNKNOWN_DIGEST_ALGORITHM;
  }
  dek_ptr dek(dek_from_passphrase(keyid, sk->pubkey_algo, sk->protect.algo, &sk->protect.s2k, mode,
                                  tryagain, canceled));
  if (*canceled || !dek) return ERR_GENERAL;
  cipher_ptr h(cipher_open(sk->protect.algo, CIPHER_MODE_AUTO_CFB, 1));
  // A key the cipher refuses cannot be the one the parts were protected
  // with: the same answer as a wrong passphrase.
  bool keyed = !cipher_setkey(h.get(), dek->key, unsigned(dek->keylen));
  dek.reset();
  secret_key_ptr saved(copy_secret_key(nullptr, sk));
  cipher_setiv(h.get(), sk->protect.iv, sk->protect.ivlen);

  bool mismatch = true;
  int rc = 0;
  if (keyed)
    rc = sk->version >= 4 ? unprotect_v4(sk, h.get(), first, end, &mismatch)
                          : unprotect_v3(sk, h.get(), first, end, &mismatch);
  h.reset();
  if (rc) {
    (void)copy_secret_key(sk, saved.get());  // returns sk
    log_error(_("secret key %s: the protected parts are damaged\n"), keystr(keyid));
    return rc;
  }
  if (mismatch || pubkey_check_secret_key(sk->pubkey_algo, sk->skey)) {
    (void)copy_secret_key(sk, saved.get());  // returns sk
    forget_cached_passphrase(nullptr);
    char text[20];
    std::snprintf(text, sizeof text, "%08lX%08lX", static_cast<unsigned long>(keyid[0]),
                  static_cast<unsigned long>(keyid[1]));
    emit_status_text(STATUS_BAD_PASSPHRASE, text);
    *retry = true;
    return ERR_BAD_PASSPHRASE;
  }
  sk->is_protected = 0;
  return 0;
}

// The checksum of an unprotected key: the 16-bit sum of its secret MPIs as
// stored must be the one the record carries.
int check_unprotected(secret_key* sk) {
  int first = 0, end = 0;
  if (!secret_slots(sk, &first, &end)) return ERR_INVALID_PACKET;
  uint16_t sum = 0;
  for (int i = first; i < end; i++) {
    if (!sk->skey[i] || is_opaque(sk->skey[i])) return ERR_INVALID_PACKET;
    sum = static_cast<uint16_t>(sum + mpi_checksum(sk->skey[i]));
  }
  return sum == sk->checksum ? 0 : ERR_CHECKSUM;
}

// A secret MPI in wire form (bit count, magnitude) at `p`; the bytes
// written.
unsigned put_wire_mpi(unsigned char* p, mpi* a) {
  unsigned n = 0;
  xptr<unsigned char> bytes(mpi_to_secure_bytes(a, &n, nullptr));
  unsigned nbits = mpi_bit_length(a);
  p[0] = static_cast<unsigned char>(nbits >> 8);
  p[1] = static_cast<unsigned char>(nbits);
  if (n) std::memcpy(p + 2, bytes.get(), n);
  return n + 2;
}

unsigned wire_length(mpi* a) { return (mpi_bit_length(a) + 7) / 8 + 2; }

void protect_v4(secret_key* sk, cipher_handle* h, int first, int end) {
  unsigned ndata = opt.simple_sk_checksum ? 2 : SHA1_LEN;
  for (int i = first; i < end; i++) ndata += wire_length(sk->skey[i]);
  auto* data = static_cast<unsigned char*>(xmalloc_secure(ndata));
  unsigned char* p = data;
  for (int i = first; i < end; i++) p += put_wire_mpi(p, sk->skey[i]);
  unsigned body = unsigned(p - data);
  if (opt.simple_sk_checksum) {
    log_info(_("generating the deprecated 16-bit checksum for secret key protection\n"));
    uint16_t sum = checksum_bytes(data, body);
    *p++ = static_cast<unsigned char>(sum >> 8);
    *p++ = static_cast<unsigned char>(sum);
    sk->checksum = sum;
    sk->protect.sha1_check = 0;
  } else {
    md_ptr md(md_open(DIGEST_ALGO_SHA1, 1));
    if (!md) log_bug_here("SHA-1 for secret key protection");
    md_write(md.get(), data, body);
    md_final(md.get());
    std::memcpy(p, md_read(md.get(), DIGEST_ALGO_SHA1), SHA1_LEN);
    p += SHA1_LEN;
    sk->checksum = 0;
    sk->protect.sha1_check = 1;
  }
  if (p != data + ndata) log_bug_here("p == data+ndata");
  cipher_encrypt(h, data, data, ndata);
  for (int i = first; i < end; i++) {
    mpi_free(sk->skey[i]);
    sk->skey[i] = nullptr;
  }
  sk->skey[first] = mpi_set_opaque(nullptr, data, ndata);
}

void protect_v3(secret_key* sk, cipher_handle* h, int first, int end) {
  uint16_t sum = 0;
  for (int i = first; i < end; i++) {
    sum = static_cast<uint16_t>(sum + mpi_checksum(sk->skey[i]));
    cipher_resync(h);
    unsigned ndata = wire_length(sk->skey[i]);
    auto* data = static_cast<unsigned char*>(xmalloc_secure(ndata));
    if (put_wire_mpi(data, sk->skey[i]) != ndata) log_bug_here("MPI length");
    cipher_encrypt(h, data + 2, data + 2, ndata - 2);
    mpi_free(sk->skey[i]);
    sk->skey[i] = mpi_set_opaque(nullptr, data, ndata);
  }
  sk->checksum = sum;
}

}  // namespace

int secret_key_protection(const secret_key* sk) {
  if (!sk->is_protected) return 0;
  if (sk->protect.s2k.mode == S2K_MODE_DIVERT_TO_CARD) return -2;
  if (sk->protect.s2k.mode == S2K_MODE_DUMMY) return -3;
  return sk->protect.algo;
}

int protect_secret_key(secret_key* sk, DEK* dek) {
  if (!dek || sk->is_protected) return 0;
  int first = 0, end = 0;
  if (!secret_slots(sk, &first, &end)) return ERR_INVALID_ARGUMENT;
  for (int i = first; i < end; i++)
    if (!sk->skey[i] || is_opaque(sk->skey[i])) log_bug_here("plain secret MPIs");
  if (cipher_check_algo(sk->protect.algo)) return ERR_UNKNOWN_CIPHER_ALGORITHM;
  warn_experimental_cipher(sk->protect.algo);
  cipher_ptr h(cipher_open(sk->protect.algo, CIPHER_MODE_AUTO_CFB, 1));
  if (cipher_setkey(h.get(), dek->key, unsigned(dek->keylen)))
    log_info(_("WARNING: Weak key detected - please change passphrase again.\n"));
  unsigned ivlen = cipher_algo_blocksize(sk->protect.algo);
  if (ivlen > sizeof sk->protect.iv) log_bug_here("ivlen <= 16");
  if (ivlen != 8 && ivlen != 16) log_bug_here("protect_secret_key");
  sk->protect.ivlen = static_cast<uint8_t>(ivlen);
  random_fill_buffer(sk->protect.iv, ivlen, 1);
  cipher_setiv(h.get(), sk->protect.iv, ivlen);
  if (sk->version >= 4)
    protect_v4(sk, h.get(), first, end);
  else
    protect_v3(sk, h.get(), first, end);
  sk->is_protected = 1;
  return 0;
}

int unlock_secret_key(secret_key* sk, int tries) {
  if (sk->is_protected && sk->protect.s2k.mode == S2K_MODE_DIVERT_TO_CARD) return 0;
  int mode = PASSPHRASE_ASK;
  if (tries < 0) {
    mode = PASSPHRASE_ASK_NO_HEADER;
    tries = -tries;
  } else if (!tries) {
    tries = opt.batch ? 1 : DEFAULT_UNLOCK_TRIES;
  }
  const char* tryagain = nullptr;
  int rc = 0;
  for (int attempt = 1;; attempt++) {
    int canceled = 0;
    bool retry = false;
    rc = sk->is_protected ? unprotect_once(sk, mode, tryagain, &canceled, &retry)
                          : check_unprotected(sk);
    if (!rc || static_passphrase_set() || canceled || !retry || attempt >= tries) break;
    tryagain = _("Invalid passphrase; please try again");
    log_info("%s ...\n", tryagain);
  }
  if (!rc) emit_status(STATUS_GOOD_PASSPHRASE);
  return rc;
}

}  // namespace ovk
