#include "runtime/dnslookup.h"

namespace ovk {

char* pka_lookup(const char*, unsigned char*) { return nullptr; }

int dns_cert_lookup(const char*, size_t, iobuf**, unsigned char**, size_t*, char**) { return -1; }

}  // namespace ovk
