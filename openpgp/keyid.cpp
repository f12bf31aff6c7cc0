/*
 * Derives the 64-bit key ID of a public key and keeps it in the key record, so the work is done
 * once per key. For version 4 and later, hash_public_key_packet feeds the key's serialized form to
 * a SHA-1 digest and the ID is cut from the result; older RSA keys take it straight from their
 * first number.
 */
#include "openpgp/keyid.h"

#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

void put16(md_handle* md, unsigned v) {
  md_putc(md, static_cast<int>((v >> 8) & 0xff));
  md_putc(md, static_cast<int>(v & 0xff));
}

bool is_rsa(int algo) {
  return algo == PUBKEY_ALGO_RSA || algo == PUBKEY_ALGO_RSA_E || algo == PUBKEY_ALGO_RSA_S;
}

}  // namespace

void hash_public_key_packet(md_handle* md, public_key* pk) {
  // The length precedes the body, so it is summed first: version, time and algorithm take 6 bytes,
  // and before version 4 a validity period adds 2. Numbers of 256 and 3 bytes give 6 + 258 + 5 =
  // 269.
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
    // An algorithm without a known number count has its key material hashed as one raw block, with
    // no bit count in front.
    opaque = static_cast<const unsigned char*>(mpi_get_opaque(pk->public_mpis[0], &opaque_len));
    n += opaque_len;
  }
  md_putc(md, 0x99);
  put16(md, n);
  md_putc(md, pk->version);
  put16(md, pk->created >> 16);
  put16(md, pk->created & 0xffff);
  // Whole days, rounded down: a difference of 2592000 seconds gives 30, and 0 stands for no
  // expiry.
  if (pk->version < 4) put16(md, pk->expires ? (pk->expires - pk->created) / 86400 : 0);
  md_putc(md, pk->pubkey_algo);
  if (npkey) {
    for (int i = 0; i < npkey && i < PUBKEY_MAX_NPKEY; i++) {
      // Must skip the same entries as the counting loop above, or the length already written would
      // be wrong.
      if (!pk->public_mpis[i]) continue;
      put16(md, nbits[i]);
      md_write(md, bytes[i].get(), nbytes[i]);
    }
  } else if (opaque_len) {
    md_write(md, opaque, opaque_len);
  }
}

uint32_t keyid_from_public_key(public_key* pk, uint32_t* keyid) {
  // Two zero words mean not yet computed. Code that changes the key material afterwards must zero
  // them, or the old ID stays.
  if (!pk->keyid[0] && !pk->keyid[1]) {
    if (pk->version >= 4) {
      md_ptr md(md_open(DIGEST_ALGO_SHA1, 0));
      hash_public_key_packet(md.get(), pk);
      md_final(md.get());
      const unsigned char* d = md_read(md.get(), DIGEST_ALGO_SHA1);
      // The ID is the last 8 of the digest's 20 bytes, high word first.
      pk->keyid[0] = read_be32(d + 12);
      pk->keyid[1] = read_be32(d + 16);
    } else if (is_rsa(pk->pubkey_algo) && pk->public_mpis[0]) {
      (void)mpi_get_low64(pk->public_mpis[0], pk->keyid);
    } else {
      pk->keyid[0] = pk->keyid[1] = 0xffffffff;
    }
  }
  if (keyid) {
    keyid[0] = pk->keyid[0];
    keyid[1] = pk->keyid[1];
  }
  return pk->keyid[1];
}

uint32_t keyid_from_signature(const signature* sig, uint32_t* keyid) {
  if (keyid) {
    keyid[0] = sig->keyid[0];
    keyid[1] = sig->keyid[1];
  }
  return sig->keyid[1];
}

}  // namespace ovk
