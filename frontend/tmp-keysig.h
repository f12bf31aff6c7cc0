// Stand-ins for the signing step that key signatures build on, until the
// signing module provides them.
#pragma once

#include "crypto/md.h"
#include "openpgp/packet.h"

namespace ovk {

// Signs the finalized digest `md` with `sk` into `sig`: its digest
// algorithm (0: the first one enabled in the handle), the first two bytes
// of the digest and the signature MPIs. ERR_TIMESTAMP_CONFLICT for a key
// newer than the signature (unless ignore-time-conflict), else the code of
// the public-key operation.
// CT: as the public-key operation it calls.
[[nodiscard]] int sign_digest(secret_key* sk, signature* sig, md_handle* md, int digest_algo);

// Adds the certification notations and policy URLs of the options to a
// version 4 signature; there are none to add yet.
void add_notations_and_urls(signature* sig, public_key* pk, secret_key* sk);

}  // namespace ovk
