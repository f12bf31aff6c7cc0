// The DNS lookups of the signature checker and the keyserver code. This
// build has no resolver: every lookup answers that no record exists, and
// the callers report that nothing was found.
#pragma once

namespace ovk {

// The URI of the PKA record of a mail address, filling the 20-byte
// fingerprint buffer; NULL when there is none (always, here).
char* pka_lookup(const char* address, unsigned char* fingerprint);

}  // namespace ovk
