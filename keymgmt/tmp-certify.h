// Stand-in for the validity question of key generation, which the
// certification and expiry edits ask, until it lands.
#pragma once

#include <cstdint>

namespace ovk {

// Seconds of validity read for a key (`object` 0) or a signature (1, with
// `def_expire` as the empty answer); 0 never expires.
uint32_t ask_expire_interval(uint32_t timestamp, int object, const char* def_expire);

}  // namespace ovk
