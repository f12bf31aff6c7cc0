// Stand-in for self-signature merging until signature checking exists:
// every signature that names the primary key as its issuer counts as good,
// nothing is verified. It reads what key lookup needs (key flags, key
// expiry, revocations, binding signatures, the primary user ID) and leaves
// preferences, designated revokers and back signatures alone. Not for
// keys from outside: the full merge replaces this file.
#include <cstring>

#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "openpgp/keyid.h"
#include "openpgp/selfsig.h"
#include "openpgp/sig-subpkt.h"
#include "runtime/datetime.h"
#include "runtime/logger.h"

namespace ovk {

namespace {

// Only the hashed subpackets and only the first flag byte count. A result of 0 means nothing was
// stated, which limit_usage treats differently from a restriction. For example, 0x03 gives certify
// plus sign, and either bit of 0x0c is enough for encrypt.
unsigned usage_from_key_flags(const signature* sig) {
  size_t n = 0;
  const uint8_t* p = find_sig_subpkt(sig->hashed, SIGSUBPKT_KEY_FLAGS, &n);
  if (!p || !n) return 0;
  unsigned usage = 0;
  if (p[0] & 0x01) usage |= PUBKEY_USAGE_CERT;
  if (p[0] & 0x02) usage |= PUBKEY_USAGE_SIGN;
  if (p[0] & 0x0c) usage |= PUBKEY_USAGE_ENCRYPT;
  if (p[0] & 0x20) usage |= PUBKEY_USAGE_AUTH;
  // The remaining bits still yield a nonzero usage, so a key that carries only these flags isn't
  // mistaken for one without flags and given its algorithm's full default.
  if (p[0] & 0xd0) usage |= PUBKEY_USAGE_UNKNOWN;
  return usage;
}

// Flags can narrow what the algorithm allows but not widen it: sign plus encrypt on an algorithm
// whose default is sign leaves sign. A default of 0 sets no limit, so the flags pass unchanged.
unsigned limit_usage(unsigned mapped, int algo) {
  unsigned def = pk_algo_default_usage(algo);
  if (!mapped) return def;
  return def ? (mapped & def) : mapped;
}

// Key creation + the key-expiration value, 0 when none.
uint32_t key_expiry_from(const signature* sig, uint32_t created) {
  size_t n = 0;
  const uint8_t* p = find_sig_subpkt(sig->hashed, SIGSUBPKT_KEY_EXPIRE, &n);
  if (!p || n < 4) return 0;
  uint32_t v = read_be32(p);
  // The subpacket holds seconds after key creation, so created 1000 with value 500 gives 1500.
  // Zero stays zero and means no expiry.
  return v ? created + v : 0;
}

bool issued_by(const signature* sig, const uint32_t* keyid) {
  return sig->keyid[0] == keyid[0] && sig->keyid[1] == keyid[1];
}

void set_revoked(public_key* pk, const signature* sig, int state) {
  pk->revocation_state = state;
  pk->revoked.date = sig->created;
  pk->revoked.keyid[0] = sig->keyid[0];
  pk->revoked.keyid[1] = sig->keyid[1];
  pk->revoked.algo = sig->pubkey_algo;
}

}  // namespace

// Copies the chosen self-signature's statements into the user ID. Both nodes must already hold the
// matching packet types, since the payload unions are read unchecked. The revoked and expired
// paths return early and leave the later fields as they were.
void getkey_fixup_user_id(key_node* uidnode, key_node* signode, uint32_t keycreated) {
  user_id* uid = uidnode->pkt->pkt.user_id;
  signature* sig = signode->pkt->pkt.signature;
  sig->sig_flags |= SIG_FLAG_CHOSEN_SELFSIG;
  // This stays 0 for a revoked or expired user ID, which keeps it out of the pick by date in
  // merge_selfsigs.
  uid->created = 0;
  if (sig->sig_class == 0x30) {
    uid->revoked = 1;
    return;
  }
  uid->revoked = 0;
  uid->expires = sig->expires;
  if (sig->sig_flags & SIG_FLAG_EXPIRED) {
    uid->expired = 1;
    return;
  }
  uid->expired = 0;
  uid->created = sig->created;
  uid->selfsig_version = sig->version;
  uid->lookup_usage = static_cast<int>(usage_from_key_flags(sig));
  uid->lookup_expires = key_expiry_from(sig, keycreated);
  size_t n = 0;
  const uint8_t* p = find_sig_subpkt(sig->hashed, SIGSUBPKT_PRIMARY_UID, &n);
  // 2 records an explicit primary mark. Several user IDs may have it until merge_selfsigs settles
  // on one.
  uid->primary = (p && n && p[0]) ? 2 : 0;
}

// Works in a fixed order: signatures directly on the key, user IDs, choice of the primary user ID,
// subkeys, then spreading the primary key's state. The last step needs the results of all the
// others. The first node must be the public primary key.
void merge_selfsigs(key_node* keyblock) {
  if (keyblock->pkt->pkttype == PKT_SECRET_KEY) {
    log_error("expected public key but found secret key - must stop\n");
    cleanup_and_exit(1);
  }
  if (keyblock->pkt->pkttype != PKT_PUBLIC_KEY) log_bug_here();
  uint32_t now = current_time();
  public_key* main_pk = keyblock->pkt->pkt.public_key;
  uint32_t kid[2];
  keyid_from_public_key(main_pk, kid);
  main_pk->primary_keyid[0] = kid[0];
  main_pk->primary_keyid[1] = kid[1];
  main_pk->valid = 0;
  main_pk->revocation_state = 0;
  std::memset(&main_pk->revoked, 0, sizeof main_pk->revoked);
  uint32_t key_expire = 0;
  bool expire_set = false;
  if (main_pk->version < 4) {
    // Keys before version 4 take their expiry from the key packet, and expire_set stops a user
    // ID's self-signature from replacing it.
    key_expire = main_pk->max_expires;
    expire_set = true;
  }

  // The primary key's own signatures, up to the first user ID.
  const signature* direct = nullptr;
  key_node* k = keyblock->next;
  // k is left at the first user ID or subkey, where the user ID loop picks up.
  for (; k && k->pkt->pkttype != PKT_USER_ID && k->pkt->pkttype != PKT_PUBLIC_SUBKEY; k = k->next) {
    if (k->pkt->pkttype != PKT_SIGNATURE) continue;
    const signature* sig = k->pkt->pkt.signature;
    if (!issued_by(sig, kid)) continue;
    if (sig->sig_class == 0x20) set_revoked(main_pk, sig, 1);
    if (sig->sig_class == 0x1F && !(sig->sig_flags & SIG_FLAG_EXPIRED) &&
        (!direct || sig->created >= direct->created))
      direct = sig;
  }
  unsigned usage = 0;
  if (direct) {
    usage = usage_from_key_flags(direct);
    if (uint32_t e = key_expiry_from(direct, main_pk->created)) {
      key_expire = e;
      expire_set = true;
    }
    main_pk->valid = 1;
  }

  // User IDs, up to the first subkey.
  user_id* newest = nullptr;       // newest chosen self-signature with usage
  user_id* newest_exp = nullptr;   // ... with an expiry
  for (; k && k->pkt->pkttype != PKT_PUBLIC_SUBKEY; k = k->next) {
    if (k->pkt->pkttype != PKT_USER_ID) continue;
    key_node* chosen = nullptr;
    for (key_node* s = k->next; s && s->pkt->pkttype == PKT_SIGNATURE; s = s->next) {
      signature* sig = s->pkt->pkt.signature;
      if (!issued_by(sig, kid)) continue;
      bool cert = (sig->sig_class >= 0x10 && sig->sig_class <= 0x13) || sig->sig_class == 0x30;
      // Certifications and revocations compete by date alone. With a certification at 100, a
      // revocation at 200 and a certification at 300, the last wins and the user ID isn't revoked.
      // On equal dates the later one in the block wins.
      if (cert && (!chosen || sig->created >= chosen->pkt->pkt.signature->created)) {
        sig->sig_flags &= ~SIG_FLAG_CHOSEN_SELFSIG;
        chosen = s;
      }
    }
    if (!chosen) continue;
    getkey_fixup_user_id(k, chosen, main_pk->created);
    main_pk->valid = 1;
    user_id* uid = k->pkt->pkt.user_id;
    // Usage and expiry are tracked separately, so they may come from different user IDs.
    if (uid->lookup_usage && (!newest || uid->created > newest->created)) newest = uid;
    if (uid->lookup_expires && (!newest_exp || uid->created > newest_exp->created))
      newest_exp = uid;
  }
  if (!main_pk->valid && opt.allow_non_selfsigned_uid) main_pk->valid = 1;
  // A direct signature takes precedence even when it has no key flags; usage then stays 0 and
  // becomes the algorithm default.
  if (!direct && newest) usage = static_cast<unsigned>(newest->lookup_usage);
  main_pk->usage = static_cast<uint8_t>(limit_usage(usage, main_pk->pubkey_algo) | PUBKEY_USAGE_CERT);
  if (!expire_set && newest_exp) key_expire = newest_exp->lookup_expires;
  // The key packet's own limit is a ceiling: with a limit of 2000, an expiry of 3000 or none
  // becomes 2000, while 1500 stays.
  if (!key_expire || (main_pk->max_expires && main_pk->max_expires < key_expire))
    key_expire = main_pk->max_expires;
  main_pk->expires = key_expire;
  main_pk->expired_at = (key_expire && key_expire < now) ? key_expire : 0;

  // Primary user ID: one marked primary, else the newest self-signed one.
  user_id* primary = nullptr;
  // The second pass runs only if no user ID is marked primary. Attribute IDs are passed over in
  // both.
  for (int pass = 0; pass < 2 && !primary; pass++)
    for (key_node* u = keyblock; u; u = u->next) {
      if (u->pkt->pkttype != PKT_USER_ID || u->pkt->pkt.user_id->attribute_data) continue;
      user_id* uid = u->pkt->pkt.user_id;
      if ((pass == 0 ? uid->primary == 2 : uid->created != 0) &&
          (!primary || uid->created > primary->created))
        primary = uid;
    }
  for (key_node* u = keyblock; u; u = u->next)
    if (u->pkt->pkttype == PKT_USER_ID) {
      user_id* uid = u->pkt->pkt.user_id;
      // Clears the mark on every user ID but the winner, which keeps 2 if it was marked and gets 1
      // if picked by date.
      uid->primary = uid == primary ? (uid->primary == 2 ? 2 : 1) : 0;
    }

  // Subkeys and their binding signatures from the primary key.
  for (key_node* s = keyblock; s; s = s->next) {
    if (s->pkt->pkttype != PKT_PUBLIC_SUBKEY) continue;
    public_key* sub = s->pkt->pkt.public_key;
    sub->valid = 0;
    sub->revocation_state = 0;
    sub->primary_keyid[0] = kid[0];
    sub->primary_keyid[1] = kid[1];
    if (main_pk->version < 4) continue;
    const signature* binding = nullptr;
    for (key_node* g = s->next; g && g->pkt->pkttype == PKT_SIGNATURE; g = g->next) {
      signature* sig = g->pkt->pkt.signature;
      if (!issued_by(sig, kid)) continue;
      // Recorded before the binding check, so a subkey without a usable binding still shows its
      // revocation.
      if (sig->sig_class == 0x28) set_revoked(sub, sig, 1);
      if (sig->sig_class == 0x18 && !(sig->sig_flags & SIG_FLAG_EXPIRED) &&
          (!binding || sig->created >= binding->created)) {
        sig->sig_flags &= ~SIG_FLAG_CHOSEN_SELFSIG;
        binding = sig;
      }
    }
    if (!binding) continue;
    // The flag is cleared on each candidate and set once here, so a superseded candidate doesn't
    // keep it.
    const_cast<signature*>(binding)->sig_flags |= SIG_FLAG_CHOSEN_SELFSIG;
    sub->usage = static_cast<uint8_t>(limit_usage(usage_from_key_flags(binding), sub->pubkey_algo));
    sub->expires = key_expiry_from(binding, sub->created);
    sub->expired_at = (sub->expires && sub->expires < now) ? sub->expires : 0;
    // A nonzero result leaves the subkey invalid, though its usage and expiry are already filled
    // in.
    if (pubkey_check_algo(sub->pubkey_algo)) continue;
    sub->valid = 1;
  }

  // The primary key's state reaches every key of the block.
  for (key_node* s = keyblock; s; s = s->next) {
    if (s->pkt->pkttype != PKT_PUBLIC_KEY && s->pkt->pkttype != PKT_PUBLIC_SUBKEY) continue;
    public_key* pk = s->pkt->pkt.public_key;
    if (!main_pk->valid) pk->valid = 0;
    // A subkey's own revocation details are kept; the primary key's are copied only where there
    // are none.
    if (main_pk->revocation_state && !pk->revocation_state) {
      pk->revocation_state = main_pk->revocation_state;
      pk->revoked = main_pk->revoked;
    }
    if (main_pk->expired_at) pk->expired_at = main_pk->expired_at;
  }
}

void getkey_merge_keyblock_selfsigs(key_node* keyblock) {
  if (!keyblock) return;
  if (keyblock->pkt->pkttype == PKT_PUBLIC_KEY) merge_selfsigs(keyblock);
  // A secret block keeps its keys' expiry from the packets until the full
  // merge exists.
}

// Yields null for any input, so callers must handle a null result.
signature* getkey_parse_signature_buffer(const uint8_t*, size_t) { return nullptr; }

}  // namespace ovk
