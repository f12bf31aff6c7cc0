// Private least forms of the shared helpers that start-up calls, so that
// start-up builds before the helpers themselves land.
#include <cstdio>
#include <cstring>

#include "frontend/misc.h"
#include "frontend/services.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {
// Indexed by opt.compliance, so the order of the entries here and in product_names is the
// numbering of the modes. The bound 7 in the two functions below is the last index of both arrays
// and has to change with them.
const char* const option_names[] = {"--orvik", "--openpgp", "--rfc2440", "--rfc1991",
                                    "--pgp2",  "--pgp6",    "--pgp7",    "--pgp8"};
const char* const product_names[] = {"Orvik",    "OpenPGP", "OpenPGP (older)", "old PGP",
                                     "PGP 2.x",  "PGP 6.x", "PGP 7.x",         "PGP 8.x"};
}  // namespace

const char* compliance_option_name() {
  return opt.compliance >= 0 && opt.compliance <= 7 ? option_names[opt.compliance] : "???";
}

void compliance_fallback() {
  // The name is picked before opt.compliance drops to 0; afterwards the lookup would give the
  // program's own name instead of the mode being given up.
  const char* p = opt.compliance >= 0 && opt.compliance <= 7 ? product_names[opt.compliance] : "???";
  log_info(_("this message may not be usable by %s\n"), p);
  opt.compliance = 0;
}

int parse_suboption_list(char* text, uint32_t* bits, const suboption* table, int noisy) {
  if (!text) return 1;
  if (!std::strcmp(text, "help")) {
    size_t width = 0;
    for (int i = 0; table[i].name; i++)
      if (table[i].help && std::strlen(table[i].name) > width) width = std::strlen(table[i].name);
    // The empty string printed with "%*s" pads each name to the widest one plus two blanks: with a
    // widest name of 9, a name of 4 is followed by 7 blanks.
    for (int i = 0; table[i].name; i++)
      if (table[i].help)
        std::printf("%s%*s%s\n", table[i].name,
                    static_cast<int>(width + 2 - std::strlen(table[i].name)), "", _(table[i].help));
    cleanup_and_exit(0);
  }
  char* cursor = text;
  char* tok;
  while ((tok = next_option_token(&cursor))) {
    bool negated = !ascii_strncasecmp(tok, "no-", 3);
    if (negated) tok += 3;
    char* value = nullptr;
    // The name ends at a blank or "=", so for `c = "x y"` len is 1, the loop below skips to the
    // quote, and the value becomes x y without its quotes.
    size_t len = std::strcspn(tok, " =");
    if (tok[len]) {
      char* v = tok + len;
      tok[len] = 0;
      v++;
      while (*v == ' ' || *v == '=') v++;
      if (*v == '"') {
        v++;
        char* close = std::strchr(v, '"');
        if (close) *close = 0;
      }
      value = v;
    }
    int found = -1;
    // Only the typed length is compared, so a name may be shortened. An entry of exactly that
    // length wins at once; a longer one makes the rest of the table count as rivals, so a name
    // that begins another must stand before it.
    for (int i = 0; table[i].name; i++) {
      if (ascii_strncasecmp(table[i].name, tok, len)) continue;
      found = i;
      if (std::strlen(table[i].name) > len)
        for (int j = i + 1; table[j].name; j++)
          if (!ascii_strncasecmp(table[j].name, tok, len)) {
            if (noisy) log_info(_("ambiguous option `%s'\n"), tok);
            return 0;
          }
      break;
    }
    if (found < 0) {
      if (noisy) log_info(_("unknown option `%s'\n"), tok);
      return 0;
    }
    if (negated) {
      *bits &= ~table[found].bit;
      if (table[found].value) *table[found].value = nullptr;
    } else {
      *bits |= table[found].bit;
      // The value points into `text`, so the caller's buffer has to outlive its use.
      if (table[found].value) *table[found].value = value;
    }
  }
  return 1;
}

void warn_deprecated_option(const char* file, int line, const char* option,
                            const char* replacement, const char* suboption) {
  if (file) {
    log_info(_("%s:%d: deprecated option \"%s\"\n"), file, static_cast<int>(line), option + 2);
    log_info(_("please use \"%s%s\" instead\n"), replacement + 2, suboption);
  } else {
    log_info(_("WARNING: \"%s\" is a deprecated option\n"), option);
    log_info(_("please use \"%s%s\" instead\n"), replacement, suboption);
  }
}

void warn_deprecated_command(const char* option) {
  log_info(_("WARNING: \"%s\" is a deprecated command - do not use it\n"), option);
}

void note_idea_missing(int force) {
  static bool shown = false;
  if (shown && !force) return;
  // A forced call sets the flag too and so silences later unforced ones.
  shown = true;
  log_info(_("the IDEA cipher plugin is not present\n"));
  log_info(_("please see %s for more information\n"), "https://orvik.org/faq.html#idea");
}

int compress_algo_from_name(const char* name) {
  if (!name) return -1;
  if (!ascii_strcasecmp(name, "uncompressed") || !ascii_strcasecmp(name, "none") ||
      !ascii_strcasecmp(name, "z0"))
    return 0;
  if (!ascii_strcasecmp(name, "zip") || !ascii_strcasecmp(name, "z1")) return 1;
  if (!ascii_strcasecmp(name, "zlib") || !ascii_strcasecmp(name, "z2")) return 2;
  return -1;
}

}  // namespace ovk
