/*
 * Runs key generation from a parameter file, and logs an error for a card or an interactive
 * request, neither of which generates a key.
 */
#include "keymgmt/tmp-keygen.h"

#include "frontend/services.h"
#include "keymgmt/keygen.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"

namespace ovk {

void keygen_run(const char* fname, const char* card_serialno, const char*) {
  if (card_serialno) {
    log_error(_("can't do this in batch mode\n"));
    return;
  }
  if (opt.batch || fname) {
    keygen_read_param_file(fname);
    return;
  }
  log_error(_("key generation needs a parameter file in this version\n"));
}

}  // namespace ovk
