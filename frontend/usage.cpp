/*
 * Supplies the program's texts by level number, such as name, version, syntax and the lists of
 * supported algorithms. frontend_usage_text returns the fixed texts itself and passes the levels
 * 34 to 37 to algorithm_list. That builds a list at its first request and keeps it in a static
 * slot, so the returned pointers stay valid. The builder probes each id with a check function,
 * where zero means supported, and then asks a second function for its name.
 */
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/md.h"
#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "runtime/argparse.h"
#include "runtime/i18n.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// The translated prefix, then the names of the ids 0 to 110 that `check`
// accepts, separated by ", " and wrapped after 60 characters under the
// prefix; with --verbose each name is followed by its letter and id.
char* build_algorithm_list(const char* prefix, int letter, const char* (*name_of)(int),
                           int (*check)(int)) {
  mem_buffer mb;
  mem_buffer_init(&mb, 256);
  // Translated here, so callers mark the prefix with N_ only.
  const char* p = _(prefix);
  size_t indent = std::strlen(p);
  mem_buffer_append(&mb, p, indent);
  size_t line = 0;
  bool first = true;
  for (int algo = 0; algo <= 110; algo++) {
    if (check(algo)) continue;
    const char* name = name_of(algo);
    if (!name) continue;
    if (!first) {
      mem_buffer_append(&mb, ",", 1);
      line += 2;
      // The count leaves out the prefix and is tested before the next name, so a line can run past
      // 60 by the length of one name and tag.
      if (line > 60) {
        mem_buffer_append(&mb, "\n", 1);
        for (size_t i = 0; i < indent; i++) mem_buffer_append(&mb, " ", 1);
        line = 0;
      } else {
        mem_buffer_append(&mb, " ", 1);
      }
    }
    mem_buffer_append(&mb, name, std::strlen(name));
    line += std::strlen(name);
    // A zero letter, as for public keys, suppresses the tags even with --verbose.
    if (opt.verbose && letter) {
      char* tag = xasprintf(" (%c%d)", letter, algo);
      mem_buffer_append(&mb, tag, std::strlen(tag));
      line += std::strlen(tag);
      xfree(tag);
    }
    first = false;
  }
  mem_buffer_append(&mb, "\n", 2);  // the line feed and the terminating NUL
  return static_cast<char*>(mem_buffer_take(&mb, nullptr));
}

int pubkey_check(int algo) { return pubkey_check_algo(algo); }
int cipher_check(int algo) { return cipher_check_algo(algo); }
int digest_check(int algo) { return md_check_algo(algo); }

// The "Supported algorithms" lines, built once per run.
const char* algorithm_list(int level) {
  static char* lists[4];
  // The level must lie in 34 to 37, or the index leaves the array.
  char*& list = lists[level - 34];
  if (!list) {
    switch (level) {
      case 34: list = build_algorithm_list(N_("Pubkey: "), 0, pubkey_algo_name, pubkey_check); break;
      case 35: list = build_algorithm_list(N_("Cipher: "), 'S', cipher_algo_name, cipher_check); break;
      case 36: list = build_algorithm_list(N_("Hash: "), 'H', md_algo_name, digest_check); break;
      default:
        list = build_algorithm_list(N_("Compression: "), 'Z', compress_algo_name, compress_algo_test);
    }
  }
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
    case 19: return _("Please report bugs to <bugs@orvik.org>.\n");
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
    // Other levels from 10 to 41 take the parser's default text; the rest yield null.
    default: return level >= 10 && level <= 41 ? argparse_default_usage(level) : nullptr;
  }
}

}  // namespace ovk
