// The DNS lookups of the signature checker and the keyserver code. This
// build has no resolver: every lookup answers that no record exists, and
// the callers report that nothing was found.
#pragma once

#include <cstddef>

namespace ovk {

struct iobuf;

// The URI of the PKA record of a mail address, filling the 20-byte
// fingerprint buffer; NULL when there is none (always, here).
char* pka_lookup(const char* address, unsigned char* fingerprint);

// The CERT record of `name`: 1 with key data (at most `max_size` bytes) in
// *key, 2 with a fingerprint and/or URL (new buffers), -1 when there is
// none (always, here; nothing is returned through the out arguments).
[[nodiscard]] int dns_cert_lookup(const char* name, size_t max_size, iobuf** key,
                                  unsigned char** fingerprint, size_t* fingerprint_length,
                                  char** url);

// Test hook: answers for the two lookups (NULL: none, as in a run).
using pka_lookup_fn = char* (*)(const char* address, unsigned char* fingerprint);
using dns_cert_lookup_fn = int (*)(const char* name, size_t max_size, iobuf** key,
                                   unsigned char** fingerprint, size_t* fingerprint_length,
                                   char** url);
void dnslookup_test_answers(pka_lookup_fn pka, dns_cert_lookup_fn cert);

}  // namespace ovk
