#include "openpgp/seskey.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "crypto/cipher.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "openpgp/keyid.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"

namespace ovk {

namespace {

using cipher_owner = std::unique_ptr<cipher_handle, cipher_closer>;

// A frame buffer of n bytes from the secure pool; freeing wipes it.
xptr<unsigned char> frame_buffer(size_t n, bool secure) {
  return xptr<unsigned char>(
      static_cast<unsigned char*>(secure ? xmalloc_secure_zeroed(n) : xmalloc_zeroed(n)));
}

// The frame bytes as a new MPI of their length.
mpi* frame_to_mpi(const unsigned char* frame, unsigned nframe, bool secure) {
  unsigned nlimbs = mpi_bytes_to_nlimbs(nframe);
  mpi* a = secure ? mpi_alloc_secure(nlimbs) : mpi_alloc(nlimbs);
  mpi_set_from_bytes(a, frame, nframe, 0);
  return a;
}

// Replaces every zero byte of the r padding bytes with a non-zero random
// byte: the zeros are counted, a few more than that many bytes are drawn,
// and each zero takes the next one from the end of the draw, staying on its
// position while the replacement is zero too.
// CT: the loop's course depends only on the random bytes, never on the key.
void make_padding_nonzero(unsigned char* pad, size_t r) {
  for (;;) {
    size_t k = 0;
    for (size_t i = 0; i < r; i++) k += !pad[i];
    if (!k) return;
    size_t m = k + k / 128 + 3;
    xptr<unsigned char> more(random_alloc_bits(m * 8, RANDOM_LEVEL_STRONG, 1));
    unsigned char* rep = more.get();
    size_t i = 0;
    while (i < r && m) {
      if (pad[i]) {
        i++;
        continue;
      }
      pad[i] = rep[--m];
      if (pad[i]) i++;
    }
  }
}

// The key string of the key, as the options want it, for the DSA messages.
const char* key_text(public_key* pk, secret_key* sk) {
  return pk ? keystr_from_public_key(pk) : keystr_from_secret_key(sk);
}

}  // namespace

DEK* dek_alloc() { return static_cast<DEK*>(xmalloc_secure_zeroed(sizeof(DEK))); }

void make_random_session_key(DEK* dek) {
  dek->keylen = static_cast<int>(cipher_algo_keylen(dek->algo) / 8);
  if (dek->keylen <= 0 || dek->keylen > DEK_MAX_KEYLEN) log_bug_here("dek->keylen");
  cipher_owner hd(cipher_open(dek->algo, CIPHER_MODE_AUTO_CFB, 1));
  random_fill_buffer(dek->key, static_cast<size_t>(dek->keylen), RANDOM_LEVEL_STRONG);
  for (int i = 0; i < MAX_WEAK_KEY_TRIES; i++) {
    if (!cipher_setkey(hd.get(), dek->key, static_cast<unsigned>(dek->keylen))) return;
    log_info(_("weak key created - retrying\n"));
    random_fill_buffer(dek->key, static_cast<size_t>(dek->keylen), RANDOM_LEVEL_STRONG);
  }
  log_fatal(_("cannot avoid weak key for symmetric cipher; tried %d times!\n"), MAX_WEAK_KEY_TRIES);
}

int encode_session_key_frame(const DEK* dek, unsigned nbits, mpi** frame) {
  *frame = nullptr;
  size_t nframe = (nbits + 7) / 8;
  size_t keylen = static_cast<size_t>(dek->keylen);
  if (keylen > DEK_MAX_KEYLEN) log_bug_here("dek->keylen <= DEK_MAX_KEYLEN");
  // 00 02, the padding, 00, the cipher id, the key and its 2-byte sum.
  if (nframe < keylen + 6 + MIN_FRAME_PADDING) {
    log_error(_("can't encode a %d bit key in a %d bits frame\n"), static_cast<int>(keylen * 8),
              static_cast<int>(nbits));
    return ERR_BAD_PUBLIC_KEY;
  }
  unsigned sum = 0;
  for (size_t i = 0; i < keylen; i++) sum += dek->key[i];
  sum &= 0xFFFF;

  xptr<unsigned char> buf = frame_buffer(nframe, true);
  unsigned char* f = buf.get();
  size_t r = nframe - 6 - keylen;
  f[0] = 0x00;
  f[1] = 0x02;
  {
    xptr<unsigned char> pad(random_alloc_bits(r * 8, RANDOM_LEVEL_STRONG, 1));
    make_padding_nonzero(pad.get(), r);
    std::memcpy(f + 2, pad.get(), r);
  }
  size_t n = 2 + r;
  f[n++] = 0x00;
  f[n++] = static_cast<unsigned char>(dek->algo);
  std::memcpy(f + n, dek->key, keylen);
  n += keylen;
  f[n++] = static_cast<unsigned char>(sum >> 8);
  f[n++] = static_cast<unsigned char>(sum);
  if (n != nframe) log_bug_here("n == nframe");
  *frame = frame_to_mpi(f, static_cast<unsigned>(nframe), true);
  return 0;
}

int encode_digest_pkcs1_frame(md_handle* md, int algo, int digest_len, unsigned nbits,
                              const unsigned char* asn, int asnlen, mpi** frame) {
  *frame = nullptr;
  size_t nframe = (nbits + 7) / 8;
  size_t dlen = static_cast<size_t>(digest_len);
  size_t alen = static_cast<size_t>(asnlen);
  // 00 01, the 0xFF padding, 00, the DER prefix and the digest.
  if (nframe < dlen + alen + 3 + MIN_FRAME_PADDING) {
    log_error(_("can't encode a %d bit MD into a %d bits frame\n"), digest_len * 8,
              static_cast<int>(nbits));
    return ERR_BAD_PUBLIC_KEY;
  }
  bool secure = md->secure;
  xptr<unsigned char> buf = frame_buffer(nframe, secure);
  unsigned char* f = buf.get();
  size_t i = nframe - dlen - alen - 3;
  f[0] = 0x00;
  f[1] = 0x01;
  std::memset(f + 2, 0xFF, i);
  size_t n = 2 + i;
  f[n++] = 0x00;
  std::memcpy(f + n, asn, alen);
  n += alen;
  std::memcpy(f + n, md_read(md, algo), dlen);
  *frame = frame_to_mpi(f, static_cast<unsigned>(nframe), secure);
  return 0;
}

int encode_digest_for_signature(public_key* pk, secret_key* sk, md_handle* md, int hash_algo,
                                mpi** result) {
  *result = nullptr;
  if (!hash_algo) log_bug_here("hash_algo");
  if (!pk && !sk) log_bug_here("pk || sk");
  int pubkey_algo = pk ? pk->pubkey_algo : sk->pubkey_algo;
  mpi** values = pk ? pk->public_mpis : sk->skey;

  if (pubkey_algo == PUBKEY_ALGO_DSA) {
    unsigned qbits = mpi_bit_length(values[1]);
    if (qbits % 8) {
      log_error(_("DSA requires the hash length to be a multiple of 8 bits\n"));
      return ERR_GENERAL;
    }
    if (qbits < 160) {
      log_error(_("DSA key %s uses an unsafe (%u bit) hash\n"), key_text(pk, sk), qbits);
      return ERR_GENERAL;
    }
    if (static_cast<unsigned>(md_algo_digest_len(hash_algo)) < qbits / 8) {
      log_error(_("DSA key %s requires a %u bit or larger hash\n"), key_text(pk, sk), qbits);
      return ERR_GENERAL;
    }
    *result = frame_to_mpi(md_read(md, hash_algo), qbits / 8, md->secure);
    return 0;
  }
  int asnlen = 0;
  int dlen = 0;
  const unsigned char* asn = md_asn_prefix(hash_algo, &asnlen, &dlen);
  return encode_digest_pkcs1_frame(md, hash_algo, dlen, mpi_bit_length(values[0]), asn, asnlen,
                                   result);
}

}  // namespace ovk
