/*
 * Checks the fingerprint length, then reports that fetching by fingerprint is not supported.
 */
#include "keymgmt/tmp-import.h"

#include "runtime/errors.h"

namespace ovk {

int keyserver_fetch_fingerprint(const unsigned char*, size_t fprint_len, keyserver_spec*) {
  if (fprint_len != 16 && fprint_len != 20) return -1;
  return ERR_NOT_SUPPORTED;
}

}  // namespace ovk
