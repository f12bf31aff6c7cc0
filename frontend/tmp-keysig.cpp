/*
 * Signs a digest with a secret key, filling in the signature's digest fields and values, after
 * checking that the key is not newer than the signature.
 */
#include "frontend/tmp-keysig.h"

#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "openpgp/seskey.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"

namespace ovk {

int sign_digest(secret_key* sk, signature* sig, md_handle* md, int digest_algo) {
  if (sk->created > sig->created) {
    // The times are unsigned, so the difference is taken only once the key is known to be the
    // later one.
    unsigned long d = sk->created - sig->created;
    log_info(d == 1 ? _("key has been created %lu second in future (time warp or clock problem)\n")
                    : _("key has been created %lu seconds in future (time warp or clock problem)\n"),
             d);
    if (!opt.ignore_time_conflict) return ERR_TIMESTAMP_CONFLICT;
  }
  // Digest algorithm 0 means the one the digest context reports.
  if (!digest_algo) digest_algo = md_get_algo(md);
  const unsigned char* dp = md_read(md, digest_algo);
  sig->digest_algo = static_cast<uint8_t>(digest_algo);
  // The signature keeps the first two digest bytes in the clear; they are set before signing, so
  // they stay changed even when signing fails.
  sig->digest_start[0] = dp[0];
  sig->digest_start[1] = dp[1];
  mpi* frame = nullptr;
  if (encode_digest_for_signature(nullptr, sk, md, digest_algo, &frame) || !frame)
    return ERR_GENERAL;
  mpi_ptr value(frame);
  int rc = pubkey_sign(sk->pubkey_algo, sig->sig_mpis, value.get(), sk->skey);
  if (rc) log_error(_("signing failed: %s\n"), error_code_text(rc));
  return rc;
}

void add_notations_and_urls(signature* sig, public_key*, secret_key*) {
  if (sig->version < 4) log_bug_here("sig->version>=4");
}

}  // namespace ovk
