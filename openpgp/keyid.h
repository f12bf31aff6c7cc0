// Key IDs (RFC 4880, 12.2): the canonical hashing of a public key packet
// that fingerprints and key IDs rest on, and the key IDs of keys and
// signatures. A key record caches its key ID; {0, 0} means not computed
// yet, and both words all ones mark a key whose ID cannot be computed
// (version 2/3 keys of a non-RSA algorithm).
#pragma once

#include <cstdint>

#include "crypto/md.h"
#include "openpgp/packet.h"

namespace ovk {

// Feeds the canonical form of the key packet (0x99, a 2-byte length, the
// body with the MPIs' bit counts taken from their values) to `md`.
void hash_public_key_packet(md_handle* md, public_key* pk);

// The low word of the key ID, computed and cached on first use; the two
// words go to `keyid` when given.
uint32_t keyid_from_public_key(public_key* pk, uint32_t* keyid);
uint32_t keyid_from_signature(const signature* sig, uint32_t* keyid);

}  // namespace ovk
