// Stand-in for signature checking: no signature is verified yet, so every
// check answers ERR_NOT_SUPPORTED and nothing is ever taken as good.
#include "openpgp/sigcheck.h"
#include "runtime/errors.h"

namespace ovk {

int sigcheck_verify_signature_full(signature*, md_handle*, uint32_t*, int*, int*, public_key*) {
  return ERR_NOT_SUPPORTED;
}
int sigcheck_verify_signature(signature*, md_handle*) { return ERR_NOT_SUPPORTED; }
int sigcheck_key_signature_full(key_node*, key_node*, public_key*, public_key*, int*, uint32_t*,
                                int*) {
  return ERR_NOT_SUPPORTED;
}
int sigcheck_key_signature(key_node*, key_node*, int*) { return ERR_NOT_SUPPORTED; }
int sigcheck_back_signature(public_key*, public_key*, signature*) { return ERR_NOT_SUPPORTED; }
int check_revocation_keys(public_key*, signature*) { return ERR_NOT_SUPPORTED; }

}  // namespace ovk
