// Least forms of the later services that start-up calls; see the header.
#include "frontend/startup-later.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/md.h"
#include "frontend/misc.h"
#include "frontend/services.h"
#include "keymgmt/export.h"
#include "keymgmt/import.h"
#include "keymgmt/services.h"
#include "openpgp/packet.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

int pref_algo_allowed(int type, int algo) {
  int mode = opt.compliance;
  switch (type) {
    case 1:
      if (mode == 5 && (algo < 1 || algo > 3)) return 0;
      if (mode == 6 && !((algo >= 1 && algo <= 3) || (algo >= 7 && algo <= 10))) return 0;
      return algo != 0 && !cipher_check_algo(algo);
    case 2:
      if ((mode == 5 || mode == 6) && (algo < 1 || algo > 3)) return 0;
      if (mode == 7 && !((algo >= 1 && algo <= 3) || algo == 8)) return 0;
      return algo != 0 && !md_check_algo(algo);
    case 3:
      if ((mode == 5 || mode == 6) && algo > 1) return 0;
      return !compress_algo_test(algo);
    default: return 0;
  }
}

}  // namespace ovk
