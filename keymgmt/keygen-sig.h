// Self-signatures of a new key and the subpacket callbacks of key
// signatures: the direct-key signature naming a designated revoker, the
// user-ID self-signature with the key's preferences, subkey bindings with
// the back signature of a signing subkey, and the callbacks
// (sig_subpacket_fn, frontend/sign-keysig.h) that the key editor and the
// certification code reuse.
//
// The writers append the new signature packets to the blocks they are
// given (which may start with a placeholder root node); a block without
// the primary key, user ID or subkey they sign is an internal error.
// Failures of make_keysig_packet are logged here and returned. Every
// callback returns 0.
#pragma once

#include <cstdint>

#include "openpgp/kbnode.h"
#include "openpgp/packet.h"
#include "openpgp/sig-subpkt.h"

namespace ovk {

// The argument of keygen_flags_expiry_cb.
struct key_flags_expire_args {
  unsigned usage;  // PUBKEY_USAGE_* bits
  public_key* pk;  // the subkey
};

[[nodiscard]] int write_direct_sig(key_node* root, key_node* pub_root, secret_key* sk,
                                   revocation_key* revkey, uint32_t timestamp);
// The self-signature goes to `sec_root`, a copy to `pub_root`.
[[nodiscard]] int write_selfsigs(key_node* sec_root, key_node* pub_root, secret_key* sk,
                                 unsigned use, uint32_t timestamp);
// Binds the last subkey of `pub_root`; a signing subkey (`sub_sk`) also
// signs back.
[[nodiscard]] int write_keybinding(key_node* root, key_node* pub_root, secret_key* pri_sk,
                                   secret_key* sub_sk, unsigned use, uint32_t timestamp);
// Adds to the binding `sig` an embedded signature (class 0x19) by the
// subkey over `pk` and `sub_pk`.
[[nodiscard]] int make_backsig(signature* sig, public_key* pk, public_key* sub_pk,
                               secret_key* sub_sk, uint32_t timestamp);

// opaque: revocation_key*. A designated revoker; the signature becomes
// non-revocable.
int keygen_revoker_cb(signature* sig, void* opaque);
// opaque: the primary public_key*. Key flags of its usage field, key
// expiration, the default preferences and the preferred keyserver.
int keygen_uid_selfsig_cb(signature* sig, void* opaque);
// opaque: ignored. The default preferences, features {MDC}, keyserver
// preferences {no-modify} and the default-keyserver-url option.
int keygen_prefs_update_cb(signature* sig, void* opaque);
// opaque: key_flags_expire_args*.
int keygen_flags_expiry_cb(signature* sig, void* opaque);
// opaque: public_key*; its expiry.
int keygen_expiry_cb(signature* sig, void* opaque);
// opaque: the URL text, NULL for the default-keyserver-url option.
int keygen_keyserver_url_cb(signature* sig, void* opaque);
// opaque: notation*, a list; replaces every notation of the signature by
// those of the list not marked for removal.
int sig_set_notations(signature* sig, void* opaque);

}  // namespace ovk
