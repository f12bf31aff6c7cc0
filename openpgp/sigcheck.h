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

// Adds the fields of `sig` that follow the signed data to `digest`
// (RFC 4880, 5.2.4): for version 4 the version, class, algorithms, the
// hashed area with its length and the final trailer; for version 3 the
// class and the creation time. Signing and checking share it.
void hash_signature_trailer(md_handle* digest, const signature* sig);
// Adds a user ID or attribute as a certification of `sig`'s version
// hashes it: from version 4 on a 5-byte header (0xB4 for a name, 0xD1 for
// attribute data, then the length as 4 bytes), then the bytes.
void hash_user_id(md_handle* md, const user_id* uid, const signature* sig);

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

// A walk over the signatures of one block in block order: while it is
// open, a check of `root` finds the user ID or subkey its signature belongs
// to from where the previous check ended, not from the start of the block,
// so checking every signature of a block stays linear. The block must not
// change while the walk is open. One walk at a time.
void sigcheck_walk_begin(key_node* root);
void sigcheck_walk_end();
[[nodiscard]] int sigcheck_back_signature(public_key* main_pk, public_key* sub_pk,
                                          signature* backsig);
// 0 when `sig` is a good revocation by one of the key's designated
// revokers; ERR_GENERAL when none of them issued it.
[[nodiscard]] int check_revocation_keys(public_key* pk, signature* sig);

}  // namespace ovk
