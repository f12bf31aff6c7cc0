// Key pair creation and storage: one key made by the generators of
// crypto/, the driver that makes a whole key pair from a checked parameter
// list, and the KEY_CREATED status line.
#include "keymgmt/keygen.h"

#include "frontend/status.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"

namespace ovk {

int do_create(int, unsigned, key_node*, key_node*, DEK*, s2k_params*, secret_key** ret_sk,
              uint32_t, uint32_t, int) {
  if (ret_sk) *ret_sk = nullptr;
  return ERR_NOT_SUPPORTED;
}

void emit_key_created_status(int, public_key*, const char*) {
  emit_status_text(STATUS_KEY_NOT_CREATED, "");
}

void keygen_create_from_params(keygen_param* para, keygen_output*, int) {
  log_error(_("key generation failed: %s\n"), error_code_text(ERR_NOT_SUPPORTED));
  emit_key_created_status(0, nullptr, keygen_param_value(para, PARA_HANDLE));
}

}  // namespace ovk
