// Stand-in for the validation pass until it is built: it computes no
// validity, only finishes the way a pass without trusted keys does (no
// next check, no pending check).
#include "openpgp/tdbio.h"
#include "openpgp/trustdb.h"

namespace ovk {

int trustdb_run_validation(int interactive) {
  (void)interactive;
  (void)tdbio_set_next_check(0);
  trustdb_flush_or_die();
  trustdb_clear_pending_check();
  return 0;
}

}  // namespace ovk
