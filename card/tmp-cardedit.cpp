/*
 * Both functions ignore their arguments, log an error and report that nothing was done: one by an
 * error code, the other by a count of 0 subkeys.
 */
#include "card/tmp-cardedit.h"

#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"

namespace ovk {

int write_rsa_key_to_card(secret_key*, int) {
  log_error(_("storing a key on a card is not available: the key transfer "
              "(write_rsa_key_to_card) is missing\n"));
  return ERR_NOT_SUPPORTED;
}

int card_subkey_generate(key_node*, key_node*, int, const char*) {
  log_error(_("key generation on a card is not available: the card's subkey creation "
              "(card_subkey_generate) is missing\n"));
  return 0;
}

}  // namespace ovk
