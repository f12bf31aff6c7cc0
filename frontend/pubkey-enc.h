// Public-key session-key decryption (RFC 4880, 5.1): the session key of a
// public-key encrypted session-key packet, found with one of the secret
// keys (every secret key of the packet's algorithm in turn when the
// recipient is hidden), and the session key given by the user in place of
// it.
//
// The decrypted frame and the session key live in the secure pool and are
// wiped; debug output shows their lengths only. Every fault of a frame
// gives the one silent ERR_WRONG_SECRET_KEY, so that a frame says nothing
// about where it went wrong.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovk {

struct DEK;
struct pubkey_enc;
struct secret_key;

// "<algo>:<hex key>" (a decimal cipher id above 0, at most 32 key bytes as
// hexadecimal pairs) into the zeroed DEK: 0 or ERR_BAD_KEY. Neither the
// algorithm nor the key length is checked against the cipher here.
[[nodiscard]] int parse_override_session_key(DEK* dek, const char* text);

// Fills the zeroed DEK from the packet with the secret key it names (or,
// for a hidden recipient or with --try-all-secrets, the first secret key
// of its algorithm that decrypts it): 0, ERR_SECRET_KEY_NOT_AVAILABLE when
// no key fits, or the error of the lookup, unlocking or decryption.
[[nodiscard]] int obtain_session_key(pubkey_enc* enc, DEK* dek);

// Decrypts the packet with the unlocked `sk` (whose key ID is `keyid`),
// checks the frame into the DEK and advises on the key's preferences,
// expiry and revocation.
// CT: the RSA or Elgamal decryption is the crypto layer's; the frame's
// checks branch on its bytes, but all give the same code.
[[nodiscard]] int get_it(pubkey_enc* enc, DEK* dek, secret_key* sk, const uint32_t* keyid);

// The checks of a decrypted frame (02, non-zero padding, 00, algorithm,
// key, 16-bit sum; leading zero bytes dropped) of `n` bytes: the key and
// its algorithm into the DEK, or ERR_WRONG_SECRET_KEY;
// ERR_UNKNOWN_CIPHER_ALGORITHM for the old type-1 encoding or a cipher
// that is not available (then dek->algo is 0).
[[nodiscard]] int check_session_key_frame(const unsigned char* frame, size_t n, DEK* dek);

}  // namespace ovk
