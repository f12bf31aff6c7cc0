// Self-signature merging: the state of a key block's keys (validity,
// usage, expiry, revocation, preferences, primary user ID) evaluated from
// the signatures the primary key made on itself and on its subkeys, and
// written into the key, subkey and user-ID records. Code that reads those
// fields of a key block merges it first; key lookup does so for every
// block it returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "openpgp/kbnode.h"
#include "openpgp/packet.h"

namespace ovk {

// For a public key block (first packet PKT_PUBLIC_KEY). A secret block is
// the caller's mistake that ends the program; any other first packet is an
// internal error.
void merge_selfsigs(key_node* keyblock);
// NULL is ignored; a public block goes to merge_selfsigs; a secret block
// gets only the expiry of its keys from its self-signatures.
void getkey_merge_keyblock_selfsigs(key_node* keyblock);
// Fills one user ID from its chosen self-signature.
void getkey_fixup_user_id(key_node* uidnode, key_node* signode, uint32_t keycreated);
// A new signature record parsed from `length` bytes of a signature body;
// NULL when they do not parse.
signature* getkey_parse_signature_buffer(const uint8_t* buffer, size_t length);

}  // namespace ovk
