// Least forms of the services of later commands that start-up calls while
// it reads the options: the card reader. Each does what the options need
// of it now.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovk {

void card_close();
void card_set_reader_port(const char* port);

// Whether the compliance mode lets an algorithm of a preference type (1
// cipher, 2 digest, 3 compression) be used: 1 yes, 0 no. Without a digest
// length hint.
int pref_algo_allowed(int type, int algo);

}  // namespace ovk
