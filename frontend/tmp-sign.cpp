/*
 * Answers card signing requests: card_pksign clears its outputs, logs an error and returns
 * ERR_NOT_SUPPORTED, while card_make_keyref builds a complete reference in hex.
 */
#include "frontend/tmp-sign.h"

#include <cstdio>

#include "openpgp/keyid.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

int card_pksign(const char*, int, const unsigned char*, size_t, unsigned char** r_buf,
                size_t* r_buflen) {
  *r_buf = nullptr;
  *r_buflen = 0;
  log_error("card signing is not available in this build\n");
  return ERR_NOT_SUPPORTED;
}

char* card_make_keyref(const unsigned char* serialno, size_t serialnolen, secret_key* sk) {
  unsigned char fpr[20];
  size_t fprlen = 0;
  fingerprint_from_secret_key(sk, fpr, &fprlen);
  // Two digits per byte plus the slash and the NUL: a 16-byte serial number and a 20-byte
  // fingerprint need 74.
  char* ref = static_cast<char*>(xmalloc(2 * (serialnolen + fprlen) + 2));
  char* p = ref;
  for (size_t i = 0; i < serialnolen; i++, p += 2) std::snprintf(p, 3, "%02X", serialno[i]);
  *p++ = '/';
  for (size_t i = 0; i < fprlen; i++, p += 2) std::snprintf(p, 3, "%02X", fpr[i]);
  *p = 0;
  return ref;
}

}  // namespace ovk
