/*
 * Holds the option values and the bad-signature mark that other code sets and reads, and ends the
 * run in a fixed order, a usage error included.
 */
#include "frontend/services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/md.h"
#include "crypto/random.h"
#include "frontend/startup-later.h"
#include "openpgp/packet.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "runtime/strgutil.h"

namespace ovk {

options opt;
int bad_signature_seen = 0;

void cleanup_and_exit(int status) {
  card_close();
  random_update_seed_file();
  if (opt.debug & DBG_MEMSTAT_VALUE) {
    m_dump_stats();
    random_print_stats();
  }
  // The pool's usage has to be printed before secmem_shutdown gives the pool up.
  if (opt.debug) secmem_print_usage();
  secmem_shutdown();
  if (!status) {
    // Logged errors outrank bad signatures: a run with both ends with 2.
    if (log_get_error_count(0))
      status = 2;
    else if (bad_signature_seen)
      status = 1;
  }
  std::exit(status);
}

void wrong_args(const char* syntax) {
  std::fputs("usage: ovk [options] ", stderr);
  std::fputs(syntax, stderr);
  std::fputs("\n", stderr);
  cleanup_and_exit(2);
}

}  // namespace ovk
