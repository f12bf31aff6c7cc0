/*
 * Makes signatures over keys, subkeys and user IDs, either new ones or renewals of an existing
 * one. Both paths hash the primary key first, then the subkey or user ID the class calls for, and
 * share complete_keysig, which adds subpackets, hashes the trailer, unlocks the secret key and
 * signs. The result is handed to the caller only after signing succeeds; on failure the output
 * pointer stays null and the partial packet is freed.
 */
#include "frontend/sign-keysig.h"

#include <algorithm>

#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "frontend/sign.h"
#include "openpgp/free-packet.h"
#include "openpgp/keyid.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/sigcheck.h"
#include "platform/platform.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

bool is_uid_class(int c) { return c >= 0x10 && c <= 0x13; }
// Certifications and their revocations are made over the user ID.
bool hashes_user_id(int c) { return is_uid_class(c) || c == 0x30; }

bool is_supported_class(int c) {
  return is_uid_class(c) || c == 0x1F || c == 0x20 || c == 0x18 || c == 0x19 || c == 0x30 ||
         c == 0x28;
}

// The subpackets, the trailer and signing, shared by new and renewed
// signatures; `notations_of` (new signatures only) is the key whose
// certification notations and policy URLs are added.
int complete_keysig(signature* sig, secret_key* sk, md_handle* md, public_key* notations_of,
                    sig_subpacket_fn mksubpkt, void* opaque) {
  // Version 3 signatures have no subpackets, so mksubpkt is never called for them.
  if (sig->version >= 4) {
    add_standard_sig_subpkts(sig);
    if (notations_of) add_notations_and_urls(sig, notations_of, sk);
    if (mksubpkt)
      if (int rc = mksubpkt(sig, opaque)) return rc;
  }
  // The trailer covers the hashed subpackets, so none may be added or changed after this point.
  hash_signature_trailer(md, sig);
  md_final(md);
  return finish_key_signature(sig, sk, md);
}

}  // namespace

// Takes the shortest digest that is at least as long as q: 28 bytes give SHA-224, 29 give SHA-256.
int dsa_digest_algo_for_q(unsigned qbytes) {
  if (qbytes <= 20) return DIGEST_ALGO_SHA1;
  if (qbytes <= 28) return DIGEST_ALGO_SHA224;
  if (qbytes <= 32) return DIGEST_ALGO_SHA256;
  if (qbytes <= 48) return DIGEST_ALGO_SHA384;
  if (qbytes <= 64) return DIGEST_ALGO_SHA512;
  return DIGEST_ALGO_SHA1;
}

int keysig_digest_algo(const secret_key* sk, int sigversion, const public_key* pk) {
  if (opt.cert_digest_algo) return opt.cert_digest_algo;
  if (on_v1_card(sk)) return DIGEST_ALGO_SHA1;
  // The signature and the signed key must both be version 3 or older; one version 4 party rules
  // MD5 out.
  if (sk->pubkey_algo == PUBKEY_ALGO_RSA && sigversion <= 3 && pk->version <= 3)
    return DIGEST_ALGO_MD5;
  // Slot 1 of a DSA key is q: 256 bits make 32 bytes and so SHA-256. A missing q counts as 0 and
  // gives SHA-1.
  if (sk->pubkey_algo == PUBKEY_ALGO_DSA)
    return dsa_digest_algo_for_q(sk->skey[1] ? mpi_bit_length(sk->skey[1]) / 8 : 0);
  return default_digest_algo_for_mode();
}

// Unlocking with 0 tries means the default number of attempts, and the key is unlocked in place.
// If it fails, nothing is signed.
int finish_key_signature(signature* sig, secret_key* sk, md_handle* md) {
  if (int rc = unlock_secret_key(sk, 0)) return rc;
  return sign_digest(sk, sig, md, 0);
}

int make_keysig_packet(signature** ret_sig, public_key* pk, user_id* uid, public_key* subpk,
                       secret_key* sk, int sigclass, int digest_algo, int sigversion,
                       uint32_t timestamp, uint32_t duration, sig_subpacket_fn mksubpkt,
                       void* opaque) {
  *ret_sig = nullptr;
  if (!is_supported_class(sigclass))
    log_bug_here(
        "(sigclass >= 0x10 && sigclass <= 0x13) || sigclass == 0x1F || sigclass == 0x20 || "
        "sigclass == 0x18 || sigclass == 0x19 || sigclass == 0x30 || sigclass == 0x28");
  // The classes 0x1F and 0x20 need neither a subkey nor a user ID: they are made over the primary
  // key alone.
  bool with_subkey = sigclass == 0x18 || sigclass == 0x19 || sigclass == 0x28;
  if ((with_subkey && !subpk) || (hashes_user_id(sigclass) && !uid)) return ERR_INVALID_ARGUMENT;

  if (opt.force_v4_certs) sigversion = 4;
  // The highest version wins: 3 asked for with a version 4 key gives 4. This comes before the
  // digest choice, which depends on the final version.
  sigversion = std::max({sigversion, int{pk->version}, int{sk->version}});
  if (!digest_algo) digest_algo = keysig_digest_algo(sk, sigversion, pk);

  signature_ptr sig(xcalloc_array<signature>(1));
  sig->sig_flags = SIG_FLAG_EXPORTABLE | SIG_FLAG_REVOCABLE;
  sig->version = static_cast<uint8_t>(sigversion);
  keyid_from_secret_key(sk, sig->keyid);
  sig->pubkey_algo = sk->pubkey_algo;
  sig->digest_algo = static_cast<uint8_t>(digest_algo);
  sig->created = timestamp ? timestamp : current_time();
  // The expiry is kept as an absolute time: created 1000 with duration 500 expires at 1500.
  // Without a duration it stays 0 from the zeroed allocation.
  if (duration) sig->expires = sig->created + duration;
  sig->sig_class = static_cast<uint8_t>(sigclass);

  md_ptr md(md_open(digest_algo, 0));
  hash_public_key_packet(md.get(), pk);
  if (with_subkey)
    hash_public_key_packet(md.get(), subpk);
  else if (hashes_user_id(sigclass))
    hash_user_id(md.get(), uid, sig.get());

  if (int rc = complete_keysig(sig.get(), sk, md.get(), pk, mksubpkt, opaque)) return rc;
  *ret_sig = sig.release();
  return 0;
}

int update_keysig_packet(signature** ret_sig, signature* orig_sig, public_key* pk, user_id* uid,
                         public_key* subpk, secret_key* sk, sig_subpacket_fn mksubpkt,
                         void* opaque) {
  *ret_sig = nullptr;
  if (!orig_sig || !pk || !sk) return ERR_GENERAL;
  int sigclass = orig_sig->sig_class;
  if ((is_uid_class(sigclass) && !uid) || (sigclass == 0x18 && !subpk)) return ERR_GENERAL;
  if (!is_uid_class(sigclass) && sigclass != 0x18) return ERR_GENERAL;  // nothing else is renewed

  // A renewal keeps the digest of the original; keysig_digest_algo is not asked.
  md_ptr md(md_open(orig_sig->digest_algo, 0));
  hash_public_key_packet(md.get(), pk);
  if (sigclass == 0x18)
    hash_public_key_packet(md.get(), subpk);
  else
    hash_user_id(md.get(), uid, orig_sig);

  signature_ptr sig(copy_signature(nullptr, orig_sig));
  // The copied values sign the old data. The loop variable is a reference, so that the slots
  // themselves become null and no freed pointer stays behind.
  for (mpi*& m : sig->sig_mpis) {
    mpi_free(m);
    m = nullptr;
  }
  // Callers replace self-signatures by the newest one, so the renewal must
  // be strictly newer than what it replaces.
  sig->created = current_time();
  // Times count whole seconds, so a renewal within the same second as the original waits here
  // until the clock moves on.
  while (sig->created <= orig_sig->created) {
    platform_sleep_ms(1000);
    sig->created = current_time();
  }
  if (int rc = complete_keysig(sig.get(), sk, md.get(), nullptr, mksubpkt, opaque)) return rc;
  *ret_sig = sig.release();
  return 0;
}

}  // namespace ovk
