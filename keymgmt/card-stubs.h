// Secret key stubs for the keys on an OpenPGP card: the secret key ring
// is made to say that those keys live on the card, so that later uses of
// them are diverted to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "openpgp/kbnode.h"

namespace ovk {

// The most serial number bytes a card stub keeps (the IV field's size).
inline constexpr size_t CARD_STUB_SERIAL_MAX = 16;

// The serial number's hex digit pairs from the start of the text as bytes,
// at most CARD_STUB_SERIAL_MAX: the conversion stops at the end of the
// text, at a digit without a partner or at a pair that is not hex. The
// count of bytes stored.
size_t card_serial_bytes(const char* serialno, uint8_t* out);

// Makes every secret key or subkey of `keyblock` whose 20-byte fingerprint
// is one of fpr1..fpr3 (each NULL or 20 bytes) a card stub of the card
// `serialno`: stubs without secret parts become card stubs; a card stub of
// another card and a key with its secret parts are noted in the log and
// left as they are. Nonzero when a key was changed.
int card_stub_update(key_node* keyblock, const uint8_t* fpr1, const uint8_t* fpr2,
                     const uint8_t* fpr3, const char* serialno);

// For an OpenPGP card with the serial number `serialno` and the key
// fingerprints fpr1..fpr3 (each NULL or 20 bytes): updates the stubs of
// the secret key block of the first key the public key ring knows, or
// stores a new block of stubs made from its public block. ERR_GENERAL when
// the card is no OpenPGP card or no public key matches; a failure to read
// or write a key ring is logged.
[[nodiscard]] int create_card_key_stubs(const char* serialno, const uint8_t* fpr1,
                                        const uint8_t* fpr2, const uint8_t* fpr3);

}  // namespace ovk
