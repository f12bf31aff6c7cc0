// Least forms until signature checking reaches message processing: every
// signature is reported as not checked.
#include "frontend/verify.h"

#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"

namespace ovk {

int check_signature_node(packet_context*, key_node*, int* is_selfsig, int* key_expired,
                         int* key_revoked) {
  if (is_selfsig) *is_selfsig = 0;
  if (key_expired) *key_expired = 0;
  if (key_revoked) *key_revoked = 0;
  return ERR_NOT_PROCESSED;
}

int check_and_report_signature(packet_context*, key_node*) {
  log_info(_("signature not checked: signature checking is not available yet\n"));
  return ERR_NOT_PROCESSED;
}

}  // namespace ovk
