#include "frontend/pubkey-enc.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "frontend/card-services.h"
#include "frontend/misc.h"
#include "frontend/passphrase.h"
#include "frontend/pkclist.h"
#include "frontend/seckey-cert.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "openpgp/getkey.h"
#include "openpgp/kbnode.h"
#include "openpgp/keyid.h"
#include "openpgp/packet.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// The shortest frame that can hold a type byte, the zero byte after the
// padding, an algorithm byte, a key byte and the checksum.
constexpr unsigned MIN_FRAME_LEN = 7;

bool cipher_debug() { return (opt.debug & DBG_CIPHER_VALUE) != 0; }

secret_key_ptr new_secret_key(int pubkey_algo) {
  secret_key_ptr sk(static_cast<secret_key*>(xmalloc_secure_zeroed(sizeof(secret_key))));
  sk->pubkey_algo = static_cast<uint8_t>(pubkey_algo);
  sk->wanted_usage = PUBKEY_USAGE_ENCRYPT;
  return sk;
}

// Whether any user ID with a current self-signature lists `algo` among its
// cipher preferences.
bool algo_in_preferences(key_node* keyblock, int algo) {
  for (key_node* n = keyblock; n; n = n->next) {
    if (n->pkt->pkttype != PKT_USER_ID) continue;
    const user_id* uid = n->pkt->pkt.user_id;
    if (!uid->created || uid->revoked || uid->expired) continue;
    for (const pref_item* p = uid->preferences; p && p->type; p++)
      if (p->type == PREFTYPE_SYM && p->value == algo) return true;
  }
  return false;
}

// Advice about the key that decrypted: the recipient's preferences, an
// expired or revoked key. None of it changes the result.
void advise_on_key(int algo, const uint32_t* keyid) {
  kbnode_ptr keyblock(getkey_find_pubkeyblock(keyid));
  if (!keyblock) {
    log_error("oops: public key not found for preference check\n");
    return;
  }
  public_key* primary = keyblock->pkt->pkt.public_key;
  if (primary->selfsig_version > 3 && algo != CIPHER_ALGO_3DES && !opt.quiet &&
      !algo_in_preferences(keyblock.get(), algo))
    log_info(_("WARNING: cipher algorithm %s not found in recipient preferences\n"),
             cipher_algo_name(algo));
  public_key* used = nullptr;
  for (key_node* n = keyblock.get(); n && !used; n = n->next) {
    if (n->pkt->pkttype != PKT_PUBLIC_KEY && n->pkt->pkttype != PKT_PUBLIC_SUBKEY) continue;
    uint32_t kid[2];
    keyid_from_public_key(n->pkt->pkt.public_key, kid);
    if (kid[0] == keyid[0] && kid[1] == keyid[1]) used = n->pkt->pkt.public_key;
  }
  if (!used) log_bug_here("the decrypting key is in its block");
  if (used->expires && used->expires <= current_time())
    log_info(_("NOTE: secret key %s expired at %s\n"), keystr(keyid),
             local_time_string(used->expires));
  if (used->revocation_state) {
    log_info("%s\n", _("NOTE: key has been revoked"));
    print_revocation_reason(used, 0);
  }
}

}  // namespace

int parse_override_session_key(DEK* dek, const char* text) {
  if (!text) return ERR_BAD_KEY;
  errno = 0;
  char* end = nullptr;
  long algo = std::strtol(text, &end, 10);
  if (end == text || errno || algo <= 0 || algo > INT_MAX) return ERR_BAD_KEY;
  const char* s = std::strchr(text, ':');
  if (!s) return ERR_BAD_KEY;
  s++;
  int i = 0;
  for (; i < DEK_MAX_KEYLEN && *s; i++, s += 2) {
    int c = hex_pair_to_byte(s);
    if (c < 0) return ERR_BAD_KEY;
    dek->key[i] = static_cast<unsigned char>(c);
  }
  if (*s) return ERR_BAD_KEY;
  dek->algo = int(algo);
  dek->keylen = i;
  return 0;
}

namespace {

// The frame from its algorithm byte on: the algorithm, the key and its
// checksum, into `dek`.
int check_session_key(const unsigned char* frame, size_t n, DEK* dek) {
  size_t i = 0;
  if (n < 4) return ERR_WRONG_SECRET_KEY;
  int algo = frame[i++];
  size_t keylen = n - i - 2;
  if (algo == CIPHER_ALGO_IDEA) emit_status(STATUS_RSA_OR_IDEA);
  int rc = cipher_check_algo(algo);
  if (rc) {
    if (rc == ERR_UNKNOWN_CIPHER_ALGORITHM && !opt.quiet) {
      log_info(_("cipher algorithm %d%s is unknown or disabled\n"), algo,
               algo == CIPHER_ALGO_IDEA ? " (IDEA)" : "");
      if (algo == CIPHER_ALGO_IDEA) note_idea_missing(0);
    }
    dek->algo = 0;
    return rc;
  }
  if (keylen * 8 != cipher_algo_keylen(algo) || keylen > DEK_MAX_KEYLEN) return ERR_WRONG_SECRET_KEY;
  std::memcpy(dek->key, frame + i, keylen);
  unsigned stored = (unsigned(frame[n - 2]) << 8) | frame[n - 1];
  if (checksum_bytes(dek->key, keylen) != stored) {
    std::memset(dek->key, 0, sizeof dek->key);
    return ERR_WRONG_SECRET_KEY;
  }
  dek->algo = algo;
  dek->keylen = int(keylen);
  if (cipher_debug()) log_secret_length("DEK is:", keylen);
  return 0;
}

}  // namespace

int check_session_key_frame(const unsigned char* frame, size_t n, DEK* dek) {
  if (n < MIN_FRAME_LEN) return ERR_WRONG_SECRET_KEY;
  size_t i = 0;
  if (frame[0] == 1 && frame[n - 1] == 2) {
    log_info(_("old encoding of the DEK is not supported\n"));
    return ERR_UNKNOWN_CIPHER_ALGORITHM;
  }
  if (frame[0] != 2) return ERR_WRONG_SECRET_KEY;
  // The padding ends at a zero byte inside the frame; without one the
  // frame is as wrong as any other.
  for (i = 1; i < n && frame[i]; i++) {
  }
  if (i >= n) return ERR_WRONG_SECRET_KEY;
  i++;
  return check_session_key(frame + i, n - i, dek);
}


namespace {

// The session-key frame that the card key of `sk` decrypts.
int card_decrypt_frame(pubkey_enc* enc, secret_key* sk, xptr<unsigned char>* frame, size_t* n) {
  xptr<char> keyref(card_make_keyref(sk->protect.iv, sk->protect.ivlen, sk));
  unsigned len = 0;
  xptr<unsigned char> cryptogram(mpi_to_bytes(enc->enc_mpis[0], &len, nullptr));
  if (!cryptogram) log_bug_here("cryptogram");
  unsigned char* out = nullptr;
  int rc = card_pkdecrypt(keyref.get(), cryptogram.get(), len, &out, n);
  frame->reset(out);
  return rc;
}

// The session-key frame that the secret MPIs of `sk` decrypt.
int decrypt_frame(pubkey_enc* enc, secret_key* sk, xptr<unsigned char>* frame, size_t* n) {
  mpi* plain = nullptr;
  int rc = pubkey_decrypt(sk->pubkey_algo, &plain, enc->enc_mpis, sk->skey);
  mpi_ptr plain_owner(plain);
  if (rc) return rc;
  unsigned len = 0;
  frame->reset(mpi_to_secure_bytes(plain, &len, nullptr));
  *n = len;
  return 0;
}

}  // namespace

int get_it(pubkey_enc* enc, DEK* dek, secret_key* sk, const uint32_t* keyid) {
  // A packet of another algorithm may carry fewer values than the key
  // needs, or opaque ones.
  for (int i = 0; i < pubkey_enc_mpi_count(sk->pubkey_algo); i++)
    if (i >= PUBKEY_MAX_NENC || !enc->enc_mpis[i] || (mpi_get_flags(enc->enc_mpis[i]) & MPI_FLAG_OPAQUE))
      return ERR_WRONG_SECRET_KEY;
  bool on_card = sk->is_protected && sk->protect.s2k.mode == S2K_MODE_DIVERT_TO_CARD;
  xptr<unsigned char> frame;
  size_t n = 0;
  int rc = on_card ? card_decrypt_frame(enc, sk, &frame, &n) : decrypt_frame(enc, sk, &frame, &n);
  if (rc) return rc;
  if (cipher_debug()) log_secret_length("DEK frame:", n);
  // The card answers the frame from the algorithm byte on.
  rc = on_card ? check_session_key(frame.get(), n, dek) : check_session_key_frame(frame.get(), n, dek);
  if (rc) return rc;
  advise_on_key(dek->algo, keyid);
  return 0;
}

int obtain_session_key(pubkey_enc* enc, DEK* dek) {
  int rc = pubkey_check_algo_usage(enc->pubkey_algo, PUBKEY_USAGE_ENCRYPT);
  if (rc) return rc;
  if ((enc->keyid[0] || enc->keyid[1]) && !opt.try_all_secrets) {
    secret_key_ptr sk = new_secret_key(enc->pubkey_algo);
    rc = getkey_find_seckey(sk.get(), enc->keyid);
    return rc ? rc : get_it(enc, dek, sk.get(), enc->keyid);
  }
  seckey_iterator* it = nullptr;
  for (;;) {
    secret_key_ptr sk = new_secret_key(0);
    if (getkey_seckey_iterate(&it, sk.get(), 1, 0)) break;
    if (sk->pubkey_algo != enc->pubkey_algo) continue;
    uint32_t keyid[2];
    keyid_from_secret_key(sk.get(), keyid);
    log_info(_("anonymous recipient; trying secret key %s ...\n"), keystr(keyid));
    if (!opt.try_all_secrets && !status_enabled()) {
      // The passphrase typed for the previous key is tried first.
      xptr<char> last(take_last_passphrase());
      store_next_passphrase(last.get());
    }
    if (unlock_secret_key(sk.get(), opt.try_all_secrets ? 1 : -1)) continue;
    if (!get_it(enc, dek, sk.get(), keyid)) {
      log_info(_("okay, we are the anonymous recipient.\n"));
      (void)getkey_seckey_iterate(&it, nullptr, 0, 0);  // closing cannot fail
      return 0;
    }
    promote_next_passphrase();
  }
  (void)getkey_seckey_iterate(&it, nullptr, 0, 0);  // closing cannot fail
  return ERR_SECRET_KEY_NOT_AVAILABLE;
}

}  // namespace ovk
