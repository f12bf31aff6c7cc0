// Stand-ins for the card glue's signing services, until the card glue
// provides them.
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

}  // namespace ovk
