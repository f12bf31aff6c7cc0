// How many public-key verifications signature checking has run in this
// process: what the signature cache saves is measured by it.
#pragma once

#include <cstdint>

namespace ovk {

uint64_t sigcheck_pubkey_verifications();

}  // namespace ovk
