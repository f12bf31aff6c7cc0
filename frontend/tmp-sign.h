// Stand-ins for the card glue's signing services and the expiry question
// of key generation, until those modules provide them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "openpgp/packet.h"

namespace ovk {

// Signs `indatalen` bytes of digest of `hashalgo` with the card key that
// `keyref` names; the signature is a new buffer in *r_buf for the caller.
[[nodiscard]] int card_pksign(const char* keyref, int hashalgo, const unsigned char* indata,
                              size_t indatalen, unsigned char** r_buf, size_t* r_buflen);

// The key reference "SERIAL/FINGERPRINT" (upper-case hex) of a card key;
// a new text the caller frees.
char* card_make_keyref(const unsigned char* serialno, size_t serialnolen, secret_key* sk);

// The expiry interval in seconds asked for an object (0 key, 1 signature)
// made at `timestamp`, offering `def_expire` for signatures.
uint32_t ask_expire_interval(uint32_t timestamp, int object, const char* def_expire);

}  // namespace ovk
