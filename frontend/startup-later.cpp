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
#include "runtime/datetime.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

uint32_t expire_string_to_seconds(uint32_t now, const char* text) {
  constexpr uint32_t invalid = 0xFFFFFFFFu;
  if (!text || !*text) return 0;
  if (!std::strncmp(text, "seconds=", 8)) return static_cast<uint32_t>(std::atoi(text + 8));
  uint32_t date = parse_date_string(text);
  if (date) return date > now ? date - now : invalid;
  if (*text < '0' || *text > '9') return invalid;
  char* end;
  unsigned long n = std::strtoul(text, &end, 10);
  unsigned long unit = 86400;
  if (*end) {
    if (end[1]) return invalid;
    switch (ascii_tolower(*end)) {
      case 'd': break;
      case 'w': unit = 604800; break;
      case 'm': unit = 2592000; break;
      case 'y': unit = 31536000; break;
      default: return invalid;
    }
  }
  return static_cast<uint32_t>(n * unit);
}


void card_close() {}
void card_set_reader_port(const char*) {}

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
