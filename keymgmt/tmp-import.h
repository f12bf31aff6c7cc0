// Stand-in until keyserver access lands: fetching a key by fingerprint.
#pragma once

#include <cstddef>

namespace ovk {

struct keyserver_spec;

// Error code; -1 for a length other than 16 or 20.
[[nodiscard]] int keyserver_fetch_fingerprint(const unsigned char* fprint, size_t fprint_len,
                                              keyserver_spec* keyserver);

}  // namespace ovk
