// Public-key session-key decryption: the session key of a public-key
// encrypted session-key packet, found with one of the secret keys, and the
// session key given by the user in place of it.
#pragma once

namespace ovk {

struct DEK;
struct pubkey_enc;

// "<algo>:<hex key>" into the zeroed DEK: 0 or ERR_BAD_KEY.
[[nodiscard]] int parse_override_session_key(DEK* dek, const char* text);
// Fills the zeroed DEK from the packet: 0 or an error code.
[[nodiscard]] int obtain_session_key(pubkey_enc* enc, DEK* dek);

}  // namespace ovk
