// Signature checking: whether a data signature or a key signature is good.
// Key signature checks store their result in the signature's flags
// (SIG_FLAG_CHECKED, SIG_FLAG_VALID), which later checks take unless the
// signature cache is switched off. Results are ERR_* codes; 0 is good.
#pragma once

#include <cstdint>

#include "crypto/md.h"
#include "openpgp/kbnode.h"
#include "openpgp/packet.h"

namespace ovk {

// Every out argument may be NULL.
[[nodiscard]] int sigcheck_verify_signature_full(signature* sig, md_handle* digest,
                                                 uint32_t* r_expiredate, int* r_expired,
                                                 int* r_revoked, public_key* ret_pk);
[[nodiscard]] int sigcheck_verify_signature(signature* sig, md_handle* digest);
// `root` heads a public key block and `node` holds one of its signatures;
// `check_pk` is the key to check with or NULL. Out arguments may be NULL.
[[nodiscard]] int sigcheck_key_signature_full(key_node* root, key_node* node, public_key* check_pk,
                                              public_key* ret_pk, int* is_selfsig,
                                              uint32_t* r_expiredate, int* r_expired);
[[nodiscard]] int sigcheck_key_signature(key_node* root, key_node* node, int* is_selfsig);
[[nodiscard]] int sigcheck_back_signature(public_key* main_pk, public_key* sub_pk,
                                          signature* backsig);
// 0 when `sig` is a good revocation by one of the key's designated
// revokers; ERR_GENERAL when none of them issued it.
[[nodiscard]] int check_revocation_keys(public_key* pk, signature* sig);

}  // namespace ovk
