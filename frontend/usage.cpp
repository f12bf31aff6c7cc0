#include <iterator>

#include "frontend/services.h"
#include "runtime/argparse.h"
#include "runtime/i18n.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// The "Supported algorithms" lines, each its label and the line feed that
// ends it, built once per run. The names come from the algorithm
// registries; until those answer, a list holds no names.
const char* algorithm_list(int level) {
  static const char* const labels[] = {N_("Pubkey: "), N_("Cipher: "), N_("Hash: "),
                                       N_("Compression: ")};
  static char* lists[std::size(labels)];
  char*& list = lists[level - 34];
  if (!list) list = xasprintf("%s\n", _(labels[level - 34]));
  return list;
}

}  // namespace

const char* frontend_usage_text(int level) {
  switch (level) {
    case 1:
    case 40: return _("Usage: ovk [options] [files] (-h for help)");
    case 11: return "ovk (Orvik)";
    case 13: return OVK_VERSION;
    case 17: return "Tarwin32";
    case 19: return _("Please report bugs to <bugs@orvik.example>.\n");
    case 31: return "\nHome: ";
    case 32: return opt.homedir;
    case 33: return _("\nSupported algorithms:\n");
    case 34:
    case 35:
    case 36:
    case 37: return algorithm_list(level);
    case 41:
      return _("Syntax: ovk [options] [files]\n"
               "sign, check, encrypt or decrypt\n"
               "default operation depends on the input data\n");
    default: return level >= 10 && level <= 41 ? argparse_default_usage(level) : nullptr;
  }
}

}  // namespace ovk
