// Least forms until public-key session-key decryption reaches message
// processing: no secret key gives a session key (ERR_SECRET_KEY_NOT_AVAILABLE,
// reported as NO_SECKEY), and an override session key is not taken.
#include "frontend/pubkey-enc.h"

#include "runtime/errors.h"

namespace ovk {

int parse_override_session_key(DEK*, const char*) { return ERR_BAD_KEY; }

int obtain_session_key(pubkey_enc*, DEK*) { return ERR_SECRET_KEY_NOT_AVAILABLE; }

}  // namespace ovk
