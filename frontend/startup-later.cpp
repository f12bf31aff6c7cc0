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

// First applies the limits of the compliance mode, then asks whether the algorithm is available at
// all. A type other than 1 to 3 is refused.
int pref_algo_allowed(int type, int algo) {
  int mode = opt.compliance;
  switch (type) {
    case 1:
      if (mode == 5 && (algo < 1 || algo > 3)) return 0;
      // Mode 6 admits more ciphers than mode 5: algorithm 8 passes here but is refused in mode 5,
      // while 4 is refused in both.
      if (mode == 6 && !((algo >= 1 && algo <= 3) || (algo >= 7 && algo <= 10))) return 0;
      // The check functions return 0 for a usable algorithm, hence the negation. Algorithm 0 is
      // refused whatever the mode.
      return algo != 0 && !cipher_check_algo(algo);
    case 2:
      if ((mode == 5 || mode == 6) && (algo < 1 || algo > 3)) return 0;
      if (mode == 7 && !((algo >= 1 && algo <= 3) || algo == 8)) return 0;
      return algo != 0 && !md_check_algo(algo);
    case 3:
      // Unlike the other two types, 0 is not ruled out here; compress_algo_test decides on it.
      if ((mode == 5 || mode == 6) && algo > 1) return 0;
      return !compress_algo_test(algo);
    default: return 0;
  }
}

namespace {

// The nonzero values are distinct single bits of opt.keyserver_options, so a new option needs an
// unused one. The entry with the null name ends the table and must stay last.
const suboption keyserver_option_table[] = {
    {"max-cert-size", 0, nullptr, nullptr},  // its value is the keyserver access's to use
    {"include-revoked", 0, nullptr, N_("include revoked keys in search results")},
    {"include-subkeys", 0, nullptr, N_("include subkeys when searching by key ID")},
    {"use-temp-files", 0, nullptr, N_("use temporary files to pass data to keyserver helpers")},
    {"keep-temp-files", 0x02, nullptr, N_("do not delete temporary files after using them")},
    {"refresh-add-fake-v3-keyids", 0x04, nullptr, nullptr},
    {"auto-key-retrieve", 0x08, nullptr, N_("automatically retrieve keys when verifying signatures")},
    {"honor-keyserver-url", 0x10, nullptr, N_("honor the preferred keyserver URL set on the key")},
    {"honor-pka-record", 0x20, nullptr, N_("honor the PKA record set on a key when retrieving keys")},
    {nullptr, 0, nullptr, nullptr},
};

// Whether one token is a name of an option list (tried on a copy,
// silently): the keyserver table, or the import and export lists.
bool token_in_table(const char* token, uint32_t* bits, const suboption* table) {
  // The parser takes writable text, and a token this table does not know is still needed whole for
  // the next list and for keyserver_add_option.
  xptr<char> copy(xstrdup(token));
  return parse_suboption_list(copy.get(), bits, table, 0) == 1;
}
bool token_in_list(const char* token, uint32_t* bits, int (*parse)(char*, uint32_t*, int)) {
  xptr<char> copy(xstrdup(token));
  return parse(copy.get(), bits, 0) == 1;
}


}  // namespace

int keyserver_options_parse(char* text) {
  char* cursor = text;
  char* tok;
  while ((tok = next_option_token(&cursor))) {
    if (!*tok) continue;
    // Older spellings are mapped to the current ones. From here tok may point to a string literal,
    // so code further down must not write through it.
    if (!ascii_strcasecmp(tok, "honor-http-proxy")) tok = const_cast<char*>("http-proxy");
    else if (!ascii_strcasecmp(tok, "no-honor-http-proxy")) tok = const_cast<char*>("no-http-proxy");
    // The lengths 14 and 17 cover the whole names, so this is a prefix test that also catches a
    // token with something appended, such as "use-temp-files=x". These tokens never get to the
    // table.
    if (!ascii_strncasecmp(tok, "use-temp-files", 14) || !ascii_strncasecmp(tok, "no-use-temp-files", 17)) {
      log_info(_("WARNING: keyserver option `%s' is not used on this platform\n"), tok);
      continue;
    }
    // The first list that knows the token gets it and the later ones are not asked, so the order
    // decides for a name that several lists share.
    if (token_in_table(tok, &opt.keyserver_options, keyserver_option_table) ||
        token_in_list(tok, &opt.keyserver_import_options, import_options_parse) ||
        token_in_list(tok, &opt.keyserver_export_options, export_options_parse))
      continue;
    // A token no list knows is not an error but is kept, which is why the function has no failing
    // result.
    keyserver_add_option(tok, &opt.keyserver_other_options);
  }
  return 1;
}

}  // namespace ovk
