// Least forms of the services of later commands that start-up calls while
// it reads the options: the compliance check of preference algorithms.
// The card reader's services are the card glue's (frontend/card-services.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "frontend/card-services.h"

namespace ovk {

// Whether the compliance mode lets an algorithm of a preference type (1
// cipher, 2 digest, 3 compression) be used: 1 yes, 0 no. Without a digest
// length hint.
int pref_algo_allowed(int type, int algo);

// The keyserver option list: each token sets a keyserver, keyserver-import
// or keyserver-export option, or is kept for the helper program. Always 1.
int keyserver_options_parse(char* text);

}  // namespace ovk
