// Test set-up only: the binary packets of the peers' armored fixtures, so
// that packet-layer tests can read them before the armor reader exists.
#pragma once

#include <string>
#include <vector>

namespace ovk::test {

// The decoded bytes of every armored block in `text`, in order; the text
// of a clear-signed message is passed over, its signature block decoded.
// False with a reason when a block is malformed or its CRC-24 is wrong.
bool dearmor_blocks(const std::string& text, std::vector<std::string>* blocks, std::string* why);

}  // namespace ovk::test
