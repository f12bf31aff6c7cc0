#include "runtime/dnslookup.h"

namespace ovk {

char* pka_lookup(const char*, unsigned char*) { return nullptr; }

}  // namespace ovk
