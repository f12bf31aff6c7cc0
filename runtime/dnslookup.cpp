/*
 * Passes each lookup to the answer function that dnslookup_test_answers last stored for it, or
 * reports no record while that pointer is null.
 */
#include "runtime/dnslookup.h"

namespace ovk {

namespace {
pka_lookup_fn pka_answer = nullptr;
dns_cert_lookup_fn cert_answer = nullptr;
}  // namespace

char* pka_lookup(const char* address, unsigned char* fingerprint) {
  return pka_answer ? pka_answer(address, fingerprint) : nullptr;
}

int dns_cert_lookup(const char* name, size_t max_size, iobuf** key, unsigned char** fingerprint,
                    size_t* fingerprint_length, char** url) {
  return cert_answer ? cert_answer(name, max_size, key, fingerprint, fingerprint_length, url) : -1;
}

// Both pointers are replaced on each call, so a null argument removes the earlier answer.
void dnslookup_test_answers(pka_lookup_fn pka, dns_cert_lookup_fn cert) {
  pka_answer = pka;
  cert_answer = cert;
}

}  // namespace ovk
