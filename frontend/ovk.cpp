// One run of ovk: services set up, the options read in two passes, checked
// and converted, the key rings registered, the trust database parameters
// recorded, exactly one command run, and the exit through cleanup_and_exit.
#include "frontend/ovk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/md.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "frontend/card-services.h"
#include "frontend/decrypt-cmd.h"
#include "frontend/encode.h"
#include "frontend/mainproc.h"
#include "frontend/misc.h"
#include "frontend/openfile.h"
#include "frontend/options.h"
#include "frontend/passphrase.h"
#include "frontend/pipemode.h"
#include "frontend/services.h"
#include "frontend/sign.h"
#include "frontend/startup-later.h"
#include "frontend/utility.h"
#include "keymgmt/delkey.h"
#include "keymgmt/export.h"
#include "keymgmt/import.h"
#include "keymgmt/keyedit.h"
#include "keymgmt/keygen-dialog.h"
#include "keymgmt/keyserver.h"
#include "keymgmt/prefs.h"
#include "keymgmt/revoke.h"
#include "openpgp/armor.h"
#include "openpgp/keydb.h"
#include "openpgp/keylist.h"
#include "openpgp/parse-packet.h"
#include "openpgp/tdbio.h"
#include "openpgp/trustdb.h"
#include "runtime/convert.h"
#include "runtime/dotlock.h"
#include "runtime/errors.h"
#include "runtime/fileutil.h"
#include "runtime/i18n.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// Size of the secure pool: room for a few passphrases, session keys and
// the secret parts of the largest keys.
constexpr size_t SECURE_POOL_SIZE = 32768;

// Backslashes are directory separators only where the platform says so;
// on POSIX they are ordinary name bytes and stay.
constexpr bool BACKSLASH_IS_SEPARATOR = false;

// Edits the string in place, so it needs a writable, non-null copy such as the xstrdup results
// that ovk_main and first_pass store in opt.homedir. With BACKSLASH_IS_SEPARATOR false it returns
// at once and a name like `a\b` keeps its backslash.
void normalize_home_separators(char* home) {
  if (!BACKSLASH_IS_SEPARATOR) return;
  for (char* p = home; *p; p++)
    if (*p == '\\') *p = '/';
}

// What the first pass learns about where the configuration comes from.
struct first_pass_result {
  // Only makes read_config_file log which files it reads or does not find; it has no effect on
  // what is read.
  int debug_asked = 0;
  // Cleared by --no-options and by --options, since a file named by the user replaces the default
  // one.
  int use_default_config = 1;
};

// Walks the whole command line once before any configuration file is opened, picking out just the
// options that decide where the configuration is and how its reading is reported. The parser moves
// argc and argv through pointers to this function's own parameters, so the caller's variables
// still stand at the start for the second pass.
first_pass_result first_pass(int argc, char** argv) {
  first_pass_result r;
  argparse_state pargs{};
  pargs.argc = &argc;
  pargs.argv = &argv;
  pargs.flags = PARSEF_NO_BUILTINS;
  int code;
  while ((code = argparse_next(&pargs, ovk_options)) != OPT_END) {
    switch (code) {
      case oDebug:
      case oDebugAll: r.debug_asked = 1; break;
      case oNoPermissionWarn: opt.no_perm_warn = 1; break;
      case oNoOptions:
        opt.no_options = 1;
        r.use_default_config = 0;
        break;
      case oOptions: r.use_default_config = 0; break;
      // Replaces the default that ovk_main stored beforehand; with several --homedir options the
      // last one wins. A missing value becomes an empty string, so opt.homedir is never null.
      case oHomedir: opt.homedir = xstrdup(pargs.value.as_str ? pargs.value.as_str : ""); break;
      // Taken in the first pass so that the logger already has the right strictness while the
      // configuration file is being read.
      case oStrict:
      case oNoStrict:
        opt.strict = code == oStrict;
        (void)log_set_strict(opt.strict);  // the previous state is not needed
        break;
      default: break;  // everything else, errors included, waits for the second pass
    }
  }
  return r;
}

// A configuration file that holds the passphrase must be readable by its
// owner alone.
void warn_if_readable_by_others(FILE* fp, const char* name) {
  struct stat sb;
  // The open stream is examined, not the path, so the answer is about the very file being read. If
  // fstat fails there is no warning and reading goes on.
  if (opt.no_perm_warn || fstat(fileno(fp), &sb)) return;
  // Only the read bits of group and others count: mode 0640 gives the warning, 0600 does not.
  if (sb.st_mode & (S_IRGRP | S_IROTH))
    log_info(_("WARNING: unsafe permissions on configuration file `%s'\n"), name);
}

// Reads one configuration file through the option switch; false when it
// cannot be opened (logged as the caller's rules say).
bool read_config_file(startup_state* st, const char* name, bool is_default, int debug_asked) {
  // The "e" opens the file close-on-exec, so a helper program started later does not inherit the
  // descriptor.
  FILE* fp = std::fopen(name, "re");
  if (!fp) {
    // A file named with --options must exist, and failing to open it ends the run with code 2. The
    // default file is optional, so its absence is mentioned only when debugging was asked for, and
    // the caller gets false.
    if (!is_default) {
      log_error(_("option file `%s': %s\n"), name, system_error_text(errno));
      cleanup_and_exit(2);
    }
    if (debug_asked) log_info(_("NOTE: no default option file `%s'\n"), name);
    return false;
  }
  if (debug_asked) log_info(_("reading options from `%s'\n"), name);
  // The options come from the lines of the file, so the parser gets an empty argument vector; the
  // state still needs valid pointers to one.
  int argc = 0;
  char** argv = nullptr;
  argparse_state pargs{};
  pargs.argc = &argc;
  pargs.argv = &argv;
  unsigned line = 0;
  // Keeps the permission warning to one per file, however many passphrase lines the file holds.
  bool perm_checked = false;
  while (argparse_file_next(fp, name, &line, &pargs, ovk_options)) {
    // Tested before the option is handled, and only for a passphrase line, so a world-readable
    // file without one passes without comment.
    if (pargs.opt_code == oPassphrase && !perm_checked) {
      perm_checked = true;
      warn_if_readable_by_others(fp, name);
    }
    // An options line inside a configuration file is ignored.
    handle_option(st, &pargs, name, line);
  }
  std::fclose(fp);
  return true;
}

void greeting() {
  std::fprintf(stderr, "%s %s; %s\n", frontend_usage_text(11), frontend_usage_text(13),
               frontend_usage_text(14));
  std::fputs(frontend_usage_text(15), stderr);
}

// Returns 0 for an unknown name. The two names of IDEA get an extra note when the cipher is not
// there, in addition to the error that convert_algorithms logs if the check of the id fails.
int name_to_cipher(const char* name) {
  int algo = cipher_name_to_algo(name);
  if (!algo && (!ascii_strcasecmp(name, "idea") || !ascii_strcasecmp(name, "s1")))
    note_idea_missing(1);
  return algo;
}

// The algorithm names of the options, turned into ids after parsing; each
// failure is an error.
void convert_algorithms(const startup_state* st) {
  enum kind { cipher, digest, compression };
  // A null name means the option was not given, and the field then keeps the value it has. The
  // names must be final when this table is built, which is why apply_compliance_mode, which may
  // replace some of them, runs first.
  const struct {
    const char* name;
    int* field;
    kind what;
    const char* error;
  } conversions[] = {
      {st->cipher_algo, &opt.def_cipher_algo, cipher, N_("selected cipher algorithm is invalid\n")},
      {st->digest_algo, &opt.def_digest_algo, digest, N_("selected digest algorithm is invalid\n")},
      {st->compress_algo, &opt.compress_algo, compression,
       N_("selected compression algorithm is invalid\n")},
      {st->cert_digest_algo, &opt.cert_digest_algo, digest,
       N_("selected certification digest algorithm is invalid\n")},
      {st->s2k_cipher_algo, &opt.s2k_cipher_algo, cipher, N_("selected cipher algorithm is invalid\n")},
      {st->s2k_digest_algo, &opt.s2k_digest_algo, digest, N_("selected digest algorithm is invalid\n")},
  };
  // An error does not stop the loop, so a user with two bad names sees both messages. The field is
  // written before its id is checked and may hold a bad id afterwards; check_options ends the run
  // on the error count before such a value is used.
  for (const auto& c : conversions) {
    if (!c.name) continue;
    int rc;
    switch (c.what) {
      // The inner assignment stores the id in the option field and passes the same id to the
      // check; a nonzero result means the algorithm cannot be used. The other two cases work the
      // same way.
      case cipher: rc = cipher_check_algo(*c.field = name_to_cipher(c.name)); break;
      case digest: rc = md_check_algo(*c.field = md_name_to_algo(c.name)); break;
      default: rc = compress_algo_test(*c.field = compress_algo_from_name(c.name)); break;
    }
    if (rc) log_error("%s", _(c.error));
  }
}

// Logs every value out of range instead of stopping at the first; check_options looks at the error
// count afterwards. S2K mode 0 draws only a note and is accepted here, though check_argument_count
// refuses it for the commands that combine a passphrase with public keys.
void check_ranges() {
  if (opt.completes_needed < 1) log_error(_("completes-needed must be greater than 0\n"));
  if (opt.marginals_needed < 2) log_error(_("marginals-needed must be greater than 1\n"));
  if (opt.max_cert_depth < 1 || opt.max_cert_depth > 255)
    log_error(_("max-cert-depth must be in the range from 1 to 255\n"));
  if (opt.def_cert_level < 0 || opt.def_cert_level > 3)
    log_error(_("invalid default-cert-level; must be 0, 1, 2, or 3\n"));
  if (opt.min_cert_level < 1 || opt.min_cert_level > 3)
    log_error(_("invalid min-cert-level; must be 1, 2, or 3\n"));
  switch (opt.s2k_mode) {
    case 0: log_info(_("NOTE: simple S2K mode (0) is strongly discouraged\n")); break;
    case 1:
    case 3: break;
    default: log_error(_("invalid S2K mode; must be 0, 1 or 3\n")); break;
  }
}

// The second argument of parse_preference_list says which list is being set: 0 the default
// preferences, 1 the personal ciphers, 2 the digests, 3 the compression algorithms. A nonzero
// result means the text was not accepted.
void parse_preferences(const startup_state* st) {
  if (opt.def_preference_list && parse_preference_list(opt.def_preference_list, 0))
    log_error(_("invalid default preferences\n"));
  if (st->pers_cipher_list && parse_preference_list(st->pers_cipher_list, 1))
    log_error(_("invalid personal cipher preferences\n"));
  // Digests are the one personal list that is parsed even when the option is absent, because the
  // fallback depends on the compliance mode. The mode must therefore be settled by
  // apply_compliance_mode before this runs.
  const char* digests =
      st->pers_digest_list ? st->pers_digest_list : default_personal_digest_prefs(opt.compliance);
  if (parse_preference_list(digests, 2)) log_error(_("invalid personal digest preferences\n"));
  if (st->pers_compress_list && parse_preference_list(st->pers_compress_list, 3))
    log_error(_("invalid personal compress preferences\n"));
}

// Lists the commands that --multifile is refused for. A command not named in the switch leaves
// `what` null and passes, as --encrypt, --verify and --decrypt must, since their handlers have a
// branch for many files.
void multifile_check(const startup_state* st) {
  if (!st->multifile) return;
  const char* what = nullptr;
  switch (st->cmd) {
    case aSign: what = st->detached ? "--detach-sign" : "--sign"; break;
    case aSym: what = "--symmetric"; break;
    case CMD_SYM_ENCRYPT: what = "--symmetric --encrypt"; break;
    case aClearsign: what = "--clearsign"; break;
    case aStore: what = "--store"; break;
    default: break;
  }
  if (what) log_error(_("%s does not yet work with %s\n"), what, "--multifile");
}

// The first of the chosen algorithms that the compliance mode does not
// allow is reported and the mode falls back to the default.
void compliance_algorithm_check() {
  // The type numbers are those of the preference lists: 1 cipher, 2 digest, 3 compression. Both
  // digest fields have type 2 and so are held to the same rule.
  const struct {
    int type, algo;
    const char* name;
    const char* note;
  } chosen[] = {
      {1, opt.def_cipher_algo, cipher_algo_name(opt.def_cipher_algo),
       N_("you may not use cipher algorithm `%s' while in %s mode\n")},
      {2, opt.def_digest_algo, md_algo_name(opt.def_digest_algo),
       N_("you may not use digest algorithm `%s' while in %s mode\n")},
      {2, opt.cert_digest_algo, md_algo_name(opt.cert_digest_algo),
       N_("you may not use digest algorithm `%s' while in %s mode\n")},
      {3, opt.compress_algo, compress_algo_name(opt.compress_algo),
       N_("you may not use compression algorithm `%s' while in %s mode\n")},
  };
  for (const auto& c : chosen) {
    // 0 (-1 for compression) is "let the program choose".
    if (c.algo == (c.type == 3 ? -1 : 0) || pref_algo_allowed(c.type, c.algo)) continue;
    // The message has to come before the fallback, because compliance_option_name reports the
    // current mode and the user should read the name of the mode that was asked for.
    log_info(_(c.note), c.name ? c.name : "?", compliance_option_name());
    compliance_fallback();
    // One violation is enough: the mode has just been given up, so testing the remaining rows
    // against it would serve no purpose.
    return;
  }
}

}  // namespace

// Turns the compliance mode into concrete option values. It works on the algorithm names in `st`
// and not on ids, so it has to run before convert_algorithms, and `argc` is the number of
// arguments left after the options.
void apply_compliance_mode(startup_state* st, int argc) {
  switch (opt.compliance) {
    case 4: {  // PGP 2
      // Starts as true and is cleared only by the last else, so each branch that logs a reason
      // counts as a refusal. A plain --sign with --pgp2, for example, logs the first message and
      // falls back to the default mode.
      bool refused = true;
      if (st->cmd == aSign && !st->detached)
        log_info(_("you can only make detached or clear signatures while in --pgp2 mode\n"));
      else if (st->cmd == CMD_SIGN_ENCRYPT || st->cmd == CMD_SIGN_SYM)
        log_info(_("you can't sign and encrypt at the same time while in --pgp2 mode\n"));
      else if (argc == 0 && (st->cmd == aEncr || st->cmd == aSym || (st->cmd == aSign && st->detached)))
        log_info(_("you must use files (and not a pipe) when working with --pgp2 enabled.\n"));
      else if (argc > 0 && (st->cmd == aEncr || st->cmd == aSym) && cipher_check_algo(1)) {
        log_info(_("encrypting a message in --pgp2 mode requires the IDEA cipher\n"));
        note_idea_missing(1);
      } else
        refused = false;
      // Leaving before the assignments below matters: after a fallback none of the PGP 2 settings
      // may be applied, or the run would mix the two modes.
      if (refused) {
        compliance_fallback();
        break;
      }
      // Set by name, like the two md5 lines below, because convert_algorithms turns the names into
      // ids right after this function. These assignments override whatever the user chose with the
      // corresponding options.
      if (st->cmd == aSym) st->cipher_algo = "idea";
      if (st->cmd == aEncr || st->cmd == aSym) opt.textmode = 0;
      opt.force_v4_certs = 0;
      opt.escape_from = 1;
      opt.force_v3_sigs = 1;
      opt.pgp2_compat = 1;
      opt.ask_sig_expire = 0;
      opt.ask_cert_expire = 0;
      st->digest_algo = "md5";
      st->s2k_digest_algo = "md5";
      // Stored as an id, unlike the names above, so an algorithm name given by the user is
      // converted later and replaces this 1. compliance_algorithm_check then judges the final
      // value.
      opt.compress_algo = 1;
      break;
    }
    // PGP 6 gets everything PGP 7 gets, and additionally no MDC, hence the fallthrough.
    case 5:  // PGP 6
      opt.disable_mdc = 1;
      [[fallthrough]];
    case 6:  // PGP 7
      opt.escape_from = 1;
      opt.force_v3_sigs = 1;
      opt.ask_sig_expire = 0;
      break;
    case 7: opt.escape_from = 1; break;  // PGP 8
    default: break;
  }
}

// Returns only when no error has been logged; otherwise the run ends with code 2. The order inside
// is fixed by dependencies: the mode is settled first, then names become ids, then values are
// checked, and the check against the mode comes last because it needs the ids.
void check_options(startup_state* st, int argc) {
  if (st->greeting && !st->no_greeting) greeting();
  if (opt.verbose > 2) log_info(_("using character set `%s'\n"), native_charset_name());
  if (st->eyes_only) {
    if (opt.set_filename)
      log_info(_("WARNING: %s overrides %s\n"), "--for-your-eyes-only", "--set-filename");
    // The name is replaced in any case, so a --set-filename value does not survive
    // --for-your-eyes-only. The old string is freed first because opt.set_filename owns its
    // memory.
    xfree(opt.set_filename);
    opt.set_filename = xstrdup("_CONSOLE");
  }
  if (opt.no_literal) {
    log_info(_("NOTE: %s is not for normal use!\n"), "--no-literal");
    if (opt.textmode) log_error(_("%s not allowed with %s!\n"), "--textmode", "--no-literal");
    // With eyes_only the file name was filled in just above, so --for-your-eyes-only together with
    // --no-literal always ends up here; the message then names the option that the user really
    // typed.
    if (opt.set_filename)
      log_error(_("%s makes no sense with %s!\n"),
                st->eyes_only ? "--for-your-eyes-only" : "--set-filename", "--no-literal");
  }
  // Cleared after the note, so that the rest of the program sees the agent as not requested.
  if (opt.use_agent) {
    log_info(_("NOTE: %s is not available in this version\n"), "--use-agent");
    opt.use_agent = 0;
  }
  if (opt.set_filesize) log_info(_("NOTE: %s is not for normal use!\n"), "--set-filesize");
  if (opt.batch) (void)tty_set_batch_mode(1);  // the previous mode is not needed

  // The pool was already set up by ovk_main; a size of 0 only asks about it, and 1 means that its
  // memory is locked.
  bool locked = secmem_init(0) == 1;
  // Lifts the suspension that ovk_main put in place at the start. The warning about unlocked
  // memory had to wait until the options that influence it were read.
  secmem_set_flags(secmem_get_flags() & ~SECMEM_FLAG_SUSPEND_WARNING);
  if (st->require_secmem && !locked) {
    log_info(_("will not run with insecure memory due to %s\n"), "--require-secmem");
    cleanup_and_exit(2);
  }

  // Each bit switches on one module independently of the others: a debug value of 0x30 turns on
  // both the MPI and the iobuf output.
  if (opt.debug & 0x20) mpi_debug_flag = 1;
  if (opt.debug & 0x10) iobuf_debug_mode = 1;
  if (opt.debug & 0x04) crypto_debug_flag = 1;
  if (opt.debug & 0x02) opt.packet_debug = 1;

  apply_compliance_mode(st, argc);
  convert_algorithms(st);
  check_ranges();
  parse_preferences(st);
  multifile_check(st);
  // All the checks above only log, so the user gets the complete list of mistakes in one run
  // before it ends here.
  if (log_get_error_count(0)) cleanup_and_exit(2);

  // Level 0 means no compression. This comes after the conversion so that it wins over an
  // algorithm chosen by name, and before the compliance check so that the check sees the final
  // value.
  if (opt.compress_level == 0) opt.compress_algo = 0;
  if (opt.compliance) compliance_algorithm_check();
}

// Rewrites the command code into the form that the later steps expect, so it must run before
// check_argument_count, register_key_rings and dispatch, which all switch on that code.
void adjust_command(startup_state* st) {
  // A fingerprint request alone lists the public keys; next to another command it does not replace
  // that command.
  if (st->fpr_command && !st->cmd) st->cmd = aListKeys;
  if (st->cmd == CMD_KMODE_C) {
    opt.fingerprint = 1;
    st->cmd = CMD_KMODE;
  }
  // For -k the verbosity selects the kind of listing and is then lowered. A level of 3 lists and
  // checks signatures and leaves 1; a level of 1 does neither and leaves 0. The reduction has to
  // stay last, since both tests read the original level, and it keeps the packet list below from
  // being switched on.
  if (st->cmd == CMD_KMODE) {
    if (opt.verbose > 1) opt.list_sigs = 1;
    if (opt.verbose > 2) opt.check_sigs++;
    opt.verbose = opt.verbose > 1 ? 1 : 0;
  }
  // An armored signature in text mode 2 that is not detached is the short way to ask for a clear
  // signature.
  if (st->cmd == aSign && !st->detached && opt.textmode == 2 && opt.armor) st->cmd = aClearsign;
  if (opt.verbose > 1) (void)set_packet_list_mode(1);  // the previous mode is not needed
}

namespace {

// The names come without the leading "--", which not_available puts in front: "sign --encrypt" is
// shown as "--sign --encrypt". The combined codes are handled in the switch because no table entry
// carries them.
const char* command_name(int cmd) {
  switch (cmd) {
    case CMD_SYM_ENCRYPT: return "symmetric --encrypt";
    case CMD_SIGN_ENCRYPT: return "sign --encrypt";
    case CMD_SYM_SIGN_ENCRYPT: return "symmetric --sign --encrypt";
    case CMD_SIGN_SYM: return "sign --symmetric";
    case CMD_KMODE: return "-k";
    default: break;
  }
  // The all-zero entry at the end of the table stops the loop. Entries without a long name are
  // skipped, and the first match is used.
  for (int i = 0; ovk_options[i].code; i++)
    if (ovk_options[i].code == cmd && ovk_options[i].long_name) return ovk_options[i].long_name;
  return "?";
}

// A detached signature has the same command code as --sign, so command_name cannot tell them apart
// and the flag has to be consulted here.
void not_available(int cmd, int detached) {
  if (!cmd)
    log_error(_("processing messages is not available yet\n"));
  else if (cmd == CMD_KMODE)
    log_error(_("the command `%s' is not available yet\n"), "-k");
  else
    log_error(_("the command `--%s' is not available yet\n"),
              cmd == aSign && detached ? "detach-sign" : command_name(cmd));
}

bool only_public_rings(int cmd) {
  return cmd == aSym || cmd == aVerify || cmd == aListKeys || cmd == aListSigs || cmd == aCheckKeys;
}

// Secret rings are opened only for commands that may need them. The armor commands use no ring at
// all, and -k with two arguments is left out because kmode_listing registers the ring given there
// as the only one.
void register_key_rings(startup_state* st, int argc) {
  bool none = st->cmd == aDeArmor || st->cmd == aEnArmor || (st->cmd == CMD_KMODE && argc == 2);
  if (!none) {
    if (!only_public_rings(st->cmd)) {
      if (st->default_keyring || !st->secrings)
        (void)keydb_register_resource("secring.ovk", 4, 1);  // failures are logged there
      for (string_list* s = st->secrings; s; s = s->next)
        (void)keydb_register_resource(s->text, 0, 1);
    }
    // The default ring is also used when it was switched off but no other ring was named, so that
    // the command has a ring to work on. The secret rings above follow the same rule.
    if (st->default_keyring || !st->pubrings)
      (void)keydb_register_resource("pubring.ovk", 4, 0);
    for (string_list* s = st->pubrings; s; s = s->next)
      (void)keydb_register_resource(s->text, s->flags, 0);
  }
  string_list_free(st->pubrings);
  string_list_free(st->secrings);
  // The ring names have done their work; the pointers are cleared so that nothing later reaches
  // the freed lists.
  st->pubrings = st->secrings = nullptr;
}

// Must run before dispatch, since the commands open the trust database with what is recorded here.
// The commands in the first group return without recording anything because they work without the
// database. --list-trustdb gets level 0 without arguments and 1 with one.
void set_trustdb_params(const startup_state* st, int argc) {
  int level = 1;
  switch (st->cmd) {
    case aPrimegen:
    case aPrintMD:
    case aPrintMDs:
    case aDeArmor:
    case aEnArmor:
    case aGenRandom: return;
    case aFixTrustDB:
    case aExportOwnerTrust: level = 0; break;
    case aListTrustDB: level = argc ? 1 : 0; break;
    default: break;
  }
  (void)trustdb_set_open_params(level, st->trustdb_name);  // always 0
}

// The usage error of a command given the wrong number of arguments.
void check_argument_count(const startup_state* st, int argc, char** argv) {
  // Stays null while the number of arguments fits. Several handlers rely on this check: the key
  // editor and the revocation commands take argv[0] without looking at argc again.
  const char* syntax = nullptr;
  switch (st->cmd) {
    case 0:
    case aListPackets: if (argc > 1) syntax = "[filename]"; break;
    case CMD_KMODE:
      // With two arguments the second is a key ring file. It is tested for readability here, so
      // that a mistyped name ends the run instead of producing an empty listing.
      if (argc > 2) syntax = "-k[v][v][v][c] [user-id] [keyring]";
      else if (argc == 2 && access(argv[1], R_OK)) {
        log_error(_("can't open `%s': %s\n"), argv[1], system_error_text(errno));
        cleanup_and_exit(2);
      }
      break;
    case aSym: if (argc > 1) syntax = "--symmetric [filename]"; break;
    // Several files are accepted only together with --multifile; --decrypt follows the same rule,
    // and --sign accepts several for a detached signature.
    case aEncr: if (argc > 1 && !st->multifile) syntax = "--encrypt [filename]"; break;
    case CMD_SYM_ENCRYPT: if (argc > 1) syntax = "--symmetric --encrypt [filename]"; break;
    case aStore: if (argc > 1) syntax = "--store [filename]"; break;
    case aDecrypt: if (argc > 1 && !st->multifile) syntax = "--decrypt [filename]"; break;
    case aSign: if (argc > 1 && !st->detached) syntax = "--sign [filename]"; break;
    case CMD_SIGN_ENCRYPT: if (argc > 1) syntax = "--sign --encrypt [filename]"; break;
    case CMD_SYM_SIGN_ENCRYPT: if (argc > 1) syntax = "--symmetric --sign --encrypt [filename]"; break;
    case CMD_SIGN_SYM: if (argc > 1) syntax = "--sign --symmetric [filename]"; break;
    case aClearsign: if (argc > 1) syntax = "--clearsign [filename]"; break;
    case aKeygen:
      // In batch mode one argument is allowed, the parameter file; in the interactive dialog none
      // is. `--gen-key file` is therefore a usage error without --batch.
      if (opt.batch ? argc > 1 : argc > 0) syntax = opt.batch ? "--gen-key [parameterfile]" : "--gen-key";
      break;
    case aSignKey: if (argc != 1) syntax = "--sign-key user-id"; break;
    case aLSignKey: if (argc != 1) syntax = "--lsign-key user-id"; break;
    case aEditKey: if (argc < 1) syntax = "--edit-key user-id [commands]"; break;
    case aGenRevoke: if (argc != 1) syntax = "--gen-revoke user-id"; break;
    case aDesigRevoke: if (argc != 1) syntax = "--desig-revoke user-id"; break;
    case aUpdateTrustDB: if (argc) syntax = "--update-trustdb"; break;
    case aExportOwnerTrust: if (argc) syntax = "--export-ownertrust"; break;
    case aImportOwnerTrust: if (argc > 1) syntax = "--import-ownertrust [file]"; break;
    case aRebuildKeydbCaches: if (argc) syntax = "--rebuild-keydb-caches"; break;
    case aPipeMode: if (argc) syntax = "--pipemode"; break;
    case aCardStatus: if (argc) syntax = "--card-status"; break;
    case aChangePIN: if (argc > 1) syntax = "--change-pin [no]"; break;
    default: break;
  }
  if (syntax) wrong_args(syntax);
  // A passphrase-only packet beside public-key ones is beyond the old
  // formats and pointless without salt.
  if (st->cmd == CMD_SYM_ENCRYPT || st->cmd == CMD_SYM_SIGN_ENCRYPT) {
    const char* what = st->cmd == CMD_SYM_ENCRYPT ? "--symmetric --encrypt" : "--symmetric --sign --encrypt";
    // Mode 0 is ruled out first, whatever the compliance mode; only one of the two messages is
    // logged, and either ends the run below.
    if (opt.s2k_mode == 0)
      log_error(_("you cannot use %s with --s2k-mode 0\n"), what);
    else if (opt.compliance >= 3 && opt.compliance <= 6)
      log_error(_("you cannot use %s while in %s mode\n"), what, compliance_option_name());
    if (log_get_error_count(0)) cleanup_and_exit(2);
  }
}

// The commands this build runs; the others end before any key ring or
// trust database is touched.
bool command_available(int cmd) {
  // This list and the cases of dispatch must be kept in step: a code accepted here without a case
  // there ends in log_bug_here. The configuration list and test commands are absent because
  // ovk_main deals with them earlier.
  switch (cmd) {
    case aPrintMD: case aPrintMDs: case aEnArmor: case aDeArmor: case aGenRandom:
    case aPrimegen: case aListConfig: case aCheckTrustDB: case aUpdateTrustDB:
    case aListTrustDB: case aExportOwnerTrust: case aImportOwnerTrust:
    case aRebuildKeydbCaches: case aFixTrustDB: case aListKeys: case aListSigs:
    case aCheckKeys: case aListSecretKeys: case CMD_KMODE: case 0: case aListPackets:
    case aVerify: case aDecrypt: case aPipeMode:
    case aSym: case aEncr: case CMD_SYM_ENCRYPT: case aStore:
    case aSign: case aClearsign: case CMD_SIGN_SYM: case CMD_SIGN_ENCRYPT:
    case CMD_SYM_SIGN_ENCRYPT:
    case aImport: case aFastImport: case aExport: case aExportSecret: case aExportSecretSub:
    case aDeleteKeys: case aDeleteSecretKeys: case aDeleteSecretAndPublicKeys:
    case aGenRevoke: case aDesigRevoke:
    case aSendKeys: case aRecvKeys: case aSearchKeys: case aRefreshKeys: case aFetchKeys:
    case aSignKey: case aLSignKey: case aEditKey:
    case aKeygen:
    case aCardStatus: case aCardEdit: case aChangePIN:
      return true;
    default: return false;
  }
}

// The names of a key command, UTF-8, in the reverse order of the command
// line unless `in_order`.
string_list_ptr listing_names(const startup_state* st, int argc, char** argv,
                              bool in_order = false) {
  // Prepending produces the reverse order: for the arguments A B C the list is C B A, and A B C
  // with `in_order`. Without arguments the list is null, which the callers pass on as it is. The
  // returned pointer owns the list.
  string_list* names = nullptr;
  for (int i = 0; i < argc; i++)
    (in_order ? string_list_append_utf8 : string_list_prepend_utf8)(&names, argv[i],
                                                                     st->utf8_strings);
  return string_list_ptr(names);
}

// --export takes its names in command-line order, the secret exports in
// reverse order.
void export_keys(const startup_state* st, int argc, char** argv) {
  // Each list is a temporary that is freed at the end of this statement, so it lives through the
  // export call and no longer.
  int rc = st->cmd == aExport
               ? export_public_keys(listing_names(st, argc, argv, true).get(), opt.export_options)
           : st->cmd == aExportSecret ? export_secret_keys(listing_names(st, argc, argv).get())
                                      : export_secret_subkeys(listing_names(st, argc, argv).get());
  if (rc) log_error(_("key export failed: %s\n"), error_code_text(rc));
}

// -k [user-id] [keyring]: with a ring argument that ring alone is listed.
void kmode_listing(int argc, char** argv) {
  // register_key_rings registered nothing in this case, so the ring named here is the only one
  // searched.
  if (argc == 2) (void)keydb_register_resource(argv[1], 0, 0);  // failures are logged there
  string_list_ptr name;
  // An empty user-id counts as none: `-k "" ring` lists the ring without a name filter, because
  // the list handed over stays null.
  if (argc && *argv[0]) {
    string_list* one = nullptr;
    string_list_append_utf8(&one, argv[0], 0);
    name.reset(one);
  }
  keylist_public_keys_command(name.get());
}

// No command, or --list-packets: the message (or any packet stream) of
// the file or standard input is processed.
void process_input(int cmd, int argc, char** argv) {
  // Null stands for standard input, both when opening and in the messages.
  const char* fname = argc ? argv[0] : nullptr;
  // The hint is for a person at a terminal: it appears only if input, output and error output are
  // all terminals and no output file was given.
  if (!fname && !opt.outfile && isatty(0) && isatty(1) && isatty(2))
    log_info(_("Go ahead and type your message ...\n"));
  // The packet list picks its stream when first switched on: standard
  // output while list_packets is 2.
  if (cmd == aListPackets) opt.list_packets = 2;
  iobuf* a = iobuf_open(fname);
  if (!a) {
    log_error(_("can't open `%s'\n"), input_display_name(fname));
    return;
  }
  // The filter is pushed only when the start of the input looks like armor, so binary data passes
  // through unchanged. With --no-armor the data is not even looked at.
  if (!opt.no_armor && input_looks_armored(a)) {
    armor_context* afx = armor_context_new();
    if (push_armor_filter(afx, a)) log_error(_("can't open `%s'\n"), input_display_name(fname));
    armor_context_release(afx);
  }
  if (cmd == aListPackets) {
    (void)set_packet_list_mode(1);  // the previous mode is not needed
    opt.list_packets = 1;
  }
  int rc = process_packets(nullptr, a);
  if (rc) log_error(_("processing message failed: %s\n"), error_code_text(rc));
  (void)iobuf_close(a);  // input: nothing to flush
}

// --edit-key NAME [commands], --sign-key NAME and --lsign-key NAME.
void run_key_editor(const startup_state* st, int argc, char** argv) {
  // Only the first argument is the key name; the count of 1 keeps edit commands out of the list.
  // check_argument_count has made sure that it exists, so name->text can be read.
  string_list_ptr name(listing_names(st, 1, argv));
  string_list* commands = nullptr;
  int seckey_check = 1;
  if (st->cmd == aEditKey) {
    // `--edit-key NAME trust save` queues "trust" and "save". Without further arguments the list
    // stays null.
    for (int i = 1; i < argc; i++) string_list_append(&commands, argv[i]);
  } else {
    // The signing commands are run as a short editor script: sign the key, then save. They pass 0
    // for the secret key check, whereas --edit-key passes 1.
    string_list_append(&commands, st->cmd == aLSignKey ? "lsign" : "sign");
    string_list_append(&commands, "save");
    seckey_check = 0;
  }
  // Ownership is taken only once the list is complete, since appending to an empty list changes
  // the head pointer. The editor borrows the raw pointer, and the list is freed when this function
  // returns.
  string_list_ptr owned(commands);
  keyedit_command_loop(name->text, st->locusr, commands, 0, seckey_check);
}

void run_verify(const startup_state* st, int argc, char** argv) {
  if (st->multifile) {
    if (int rc = verify_many_files(argc, argv))
      log_error(_("verify files failed: %s\n"), error_code_text(rc));
  } else if (int rc = verify_command(argc, argv)) {
    log_error(_("verify signatures failed: %s\n"), error_code_text(rc));
  }
}

void run_decrypt(const startup_state* st, int argc, char** argv) {
  if (st->multifile) {
    decrypt_many_files(argc, argv);
  } else if (int rc = decrypt_command(argc ? argv[0] : nullptr)) {
    log_error(_("decrypt_message failed: %s\n"), error_code_text(rc));
  }
}

// The keyserver commands take their names in command-line order.
void run_keyserver_command(const startup_state* st, int argc, char** argv) {
  // One list serves all five commands; with no arguments, as a plain --refresh-keys may have, it
  // is null.
  string_list_ptr names = listing_names(st, argc, argv, true);
  int rc;
  switch (st->cmd) {
    case aSendKeys:
      if ((rc = keyserver_send_keys(names.get())))
        log_error(_("keyserver send failed: %s\n"), error_code_text(rc));
      break;
    case aRecvKeys:
      if ((rc = keyserver_receive_keys(names.get())))
        log_error(_("keyserver receive failed: %s\n"), error_code_text(rc));
      break;
    case aSearchKeys:
      if ((rc = keyserver_search_keys(names.get())))
        log_error(_("keyserver search failed: %s\n"), error_code_text(rc));
      break;
    case aRefreshKeys:
      if ((rc = keyserver_refresh_keys(names.get())))
        log_error(_("keyserver refresh failed: %s\n"), error_code_text(rc));
      break;
    // dispatch sends just five codes here, so the default case is --fetch-keys.
    default:
      if ((rc = keyserver_fetch_uris(names.get())))
        log_error(_("key fetch failed: %s\n"), error_code_text(rc));
  }
}

void run_encrypt(const startup_state* st, int argc, char** argv) {
  const char* fname = argc ? argv[0] : nullptr;
  // Many files are handled only for plain --encrypt; with an added passphrase the command always
  // works on a single input. A null name means standard input.
  if (st->cmd == aEncr && st->multifile) {
    encrypt_files(argc, argv, st->remusr);
  } else if (int rc = encrypt_file(fname, st->remusr, st->cmd == CMD_SYM_ENCRYPT)) {
    log_error(_("%s: encryption failed: %s\n"), input_display_name(fname), error_code_text(rc));
  }
}

// --sign and --detach-sign: a detached signature may cover many files,
// listed in the reverse order of the command line.
void run_sign(const startup_state* st, int argc, char** argv) {
  string_list* files = nullptr;
  // For a detached signature every argument is a file to be covered; otherwise only the first is
  // used, check_argument_count having allowed no more. With no argument the list stays null.
  if (st->detached)
    for (int i = 0; i < argc; i++) string_list_prepend(&files, argv[i]);
  else if (argc)
    string_list_append(&files, argv[0]);
  string_list_ptr owner(files);
  if (int rc = sign_files(files, st->detached, st->locusr, SIGN_ENCRYPT_NONE, nullptr))
    log_error(_("signing failed: %s\n"), error_code_text(rc));
}

void run_sign_encrypt(const startup_state* st, int argc, char** argv) {
  const char* fname = argc ? argv[0] : nullptr;
  string_list* files = nullptr;
  if (fname) string_list_append(&files, fname);
  string_list_ptr owner(files);
  // Both combined commands share this path and differ only in the mode passed to sign_files and in
  // the text of the error message.
  bool with_passphrase = st->cmd == CMD_SYM_SIGN_ENCRYPT;
  int rc = sign_files(files, st->detached, st->locusr,
                      with_passphrase ? SIGN_ENCRYPT_PUBKEY_AND_PASSPHRASE : SIGN_ENCRYPT_PUBKEY,
                      st->remusr);
  if (rc)
    log_error(with_passphrase ? _("%s: symmetric+sign+encrypt failed: %s\n")
                              : _("%s: sign+encrypt failed: %s\n"),
              input_display_name(fname), error_code_text(rc));
}

void run_sign_symmetric(const startup_state* st, int argc, char** argv) {
  const char* fname = argc ? argv[0] : nullptr;
  if (int rc = sign_and_symmetric_encrypt_file(fname, st->locusr))
    log_error(_("%s: sign+symmetric failed: %s\n"), input_display_name(fname),
              error_code_text(rc));
}

void run_clearsign(const startup_state* st, int argc, char** argv) {
  const char* fname = argc ? argv[0] : nullptr;
  if (int rc = make_cleartext_signature(fname, st->locusr))
    log_error(_("%s: clearsign failed: %s\n"), input_display_name(fname), error_code_text(rc));
}

// Runs exactly one command and never returns. A handler that fails logs its error, and control
// still reaches the end, where the remaining lists are freed and cleanup_and_exit is called.
[[noreturn]] void dispatch(startup_state* st, int argc, char** argv) {
  switch (st->cmd) {
    case aSym:
      if (int rc = symmetric_encrypt_file(argc ? argv[0] : nullptr))
        log_error(_("symmetric encryption of `%s' failed: %s\n"),
                  input_display_name(argc ? argv[0] : nullptr), error_code_text(rc));
      break;
    case aEncr:
    case CMD_SYM_ENCRYPT: run_encrypt(st, argc, argv); break;
    case aStore:
      if (int rc = store_file(argc ? argv[0] : nullptr))
        log_error(_("storing `%s' failed: %s\n"), input_display_name(argc ? argv[0] : nullptr),
                  error_code_text(rc));
      break;
    case aVerify: run_verify(st, argc, argv); break;
    case aDecrypt: run_decrypt(st, argc, argv); break;
    case aPipeMode: run_pipe_mode(); break;
    case aSign: run_sign(st, argc, argv); break;
    case CMD_SIGN_SYM: run_sign_symmetric(st, argc, argv); break;
    case CMD_SIGN_ENCRYPT:
    case CMD_SYM_SIGN_ENCRYPT: run_sign_encrypt(st, argc, argv); break;
    case aClearsign: run_clearsign(st, argc, argv); break;
    case 0:
    case aListPackets: process_input(st->cmd, argc, argv); break;
    case aListSecretKeys: keylist_secret_keys_command(listing_names(st, argc, argv).get()); break;
    // Each listing command adds to the next: --check-sigs style output sets check_sigs and
    // list_sigs, a signature listing sets only list_sigs, and both end in the ordinary key
    // listing.
    case aCheckKeys: opt.check_sigs = 1; [[fallthrough]];
    case aListSigs: opt.list_sigs = 1; [[fallthrough]];
    case aListKeys: keylist_public_keys_command(listing_names(st, argc, argv).get()); break;
    case CMD_KMODE: kmode_listing(argc, argv); break;
    case aPrintMD:
    case aPrintMDs: run_print_md(argc, argv, st->cmd == aPrintMDs); break;
    case aEnArmor: run_enarmor(argc, argv); break;
    case aDeArmor: run_dearmor(argc, argv); break;
    case aGenRandom: run_gen_random(argc, argv); break;
    case aPrimegen: run_gen_prime(argc, argv); break;
    case aListConfig: run_list_config(argc, argv); break;
    case aCheckTrustDB: trustdb_check_command(); break;
    case aUpdateTrustDB: trustdb_update_command(); break;
    case aListTrustDB: trustdb_dump_all_records(); break;
    case aFixTrustDB: tdbio_print_recreate_hint(); break;
    case aExportOwnerTrust: ownertrust_export_text(); break;
    case aImportOwnerTrust: ownertrust_import_text(argc ? argv[0] : nullptr); break;
    case aRebuildKeydbCaches: keydb_recache_public_keyrings(1); break;
    // A fast import is an ordinary import with one more option bit.
    case aFastImport: opt.import_options |= IMPORT_FAST; [[fallthrough]];
    case aImport:  // failures are logged there
      (void)import_key_files(const_cast<const char**>(argv), argc, nullptr, opt.import_options);
      break;
    case aExport:
    case aExportSecret:
    case aExportSecretSub: export_keys(st, argc, argv); break;
    case aDeleteKeys:
    case aDeleteSecretKeys:
    case aDeleteSecretAndPublicKeys:  // failures are logged there
      (void)delete_keys_by_names(listing_names(st, argc, argv, true).get(),
                                 st->cmd == aDeleteSecretKeys, st->cmd == aDeleteSecretAndPublicKeys);
      break;
    case aSendKeys:
    case aRecvKeys:
    case aSearchKeys:
    case aRefreshKeys:
    case aFetchKeys: run_keyserver_command(st, argc, argv); break;
    case aGenRevoke:
    case aDesigRevoke: {  // failures are logged there
      // The count of 1 is correct without a test because check_argument_count demands exactly one
      // argument, so the list is never null here.
      string_list_ptr name = listing_names(st, 1, argv);
      (void)(st->cmd == aGenRevoke ? gen_revoke(name->text)
                                   : gen_desig_revoke(name->text, st->locusr));
      break;
    }
    case aSignKey:
    case aLSignKey:
    case aEditKey: run_key_editor(st, argc, argv); break;
    case aKeygen: keygen_run(argc ? argv[0] : nullptr, nullptr, nullptr); break;
    case aCardStatus: card_status(stdout, nullptr, 0); break;
    case aCardEdit: {
      string_list* commands = nullptr;
      for (int i = 1; i < argc; i++) string_list_append(&commands, argv[i]);
      string_list_ptr owner(commands);
      card_edit(commands);
      break;
    }
    // Without an argument, or with text that is not a number, the value passed is 0.
    case aChangePIN: card_change_pin(argc ? std::atoi(argv[0]) : 0, 1); break;
    default: log_bug_here("command_available");
  }
  // The handlers only borrow the recipients and signers, so these are freed after the command has
  // finished.
  string_list_free(st->remusr);
  string_list_free(st->locusr);
  cleanup_and_exit(0);
}

}  // namespace

// The order of the steps matters throughout: secure memory before anything secret is read, the
// home directory before the configuration file, the file before the command line, and all checks
// before key rings are touched.
void ovk_main(int argc, char** argv) {
  // Holds back the warning about unlocked memory until check_options has the options in hand and
  // lifts the suspension.
  secmem_set_flags(secmem_get_flags() | SECMEM_FLAG_SUSPEND_WARNING);
  log_set_name("ovk");
  random_use_secure_memory();
  (void)create_dotlock(nullptr);  // only initialises the lock-file service
  (void)gettext_select_catalog("orvik", "Software\\ZEV\\Orvik");  // untranslated without one

  const char* home = find_homedir();
  // The default is stored before the first pass, so that a --homedir found there replaces it.
  opt.homedir = xstrdup(home ? home : "");
  first_pass_result first = first_pass(argc, argv);
  normalize_home_separators(opt.homedir);

  (void)secmem_init(SECURE_POOL_SIZE);  // whether it is locked is asked again later
  (void)select_native_charset("utf-8");  // the console speaks UTF-8 here

  startup_state st;
  char* default_config = choose_config_file();
  // Remembers the first configuration file actually read, for the configuration listing; later
  // files do not change it.
  const char* config_read = nullptr;
  // The default file goes through the option switch before the command line does, so for a
  // single-valued option the value on the command line is set last.
  if (first.use_default_config && read_config_file(&st, default_config, true, first.debug_asked))
    config_read = default_config;

  argparse_state pargs{};
  pargs.argc = &argc;
  pargs.argv = &argv;
  int code;
  while ((code = argparse_next(&pargs, ovk_options)) != OPT_END) {
    // The file is read at the place where --options stands: its lines act after the options to its
    // left and before those to its right. It is handled here because handle_option does not open
    // files.
    if (code == oOptions) {
      char* name = pargs.value.as_str;
      if (read_config_file(&st, name, false, first.debug_asked) && !config_read) config_read = name;
      continue;
    }
    handle_option(&st, &pargs, nullptr, 0);
  }
  // Errors from either source are collected first; the run ends here before any option value is
  // interpreted.
  if (log_get_error_count(0)) cleanup_and_exit(2);
  if (st.cmd == aOvkConfList) run_ovkconf_list(config_read, default_config);

  check_options(&st, argc);
  if (st.use_random_seed) {
    xptr<char> seed(build_filename(opt.homedir, "random_seed", nullptr));
    set_random_seed_file(seed.get());
  }
  adjust_command(&st);
  // Getting this far means that check_options found no error, so the configuration test ends
  // successfully without running a command.
  if (st.cmd == aOvkConfTest) cleanup_and_exit(0);

  check_argument_count(&st, argc, argv);
  if ((st.cmd == aSym || st.cmd == aSign || st.cmd == aClearsign || st.cmd == aStore ||
       st.cmd == CMD_SIGN_SYM) &&
      st.explicit_recipient && !opt.quiet)
    log_info(_("WARNING: recipients (-r) given without using public key encryption\n"));
  if (!command_available(st.cmd)) {
    not_available(st.cmd, st.detached);
    cleanup_and_exit(2);
  }
  register_key_rings(&st, argc);
  // -1 means that no descriptor was given; 0 is a valid choice and reads the passphrase from
  // standard input.
  if (st.passphrase_fd != -1) load_passphrase_from_fd(st.passphrase_fd);
  if (argc && st.utf8_strings) opt.flags |= OPT_FLAG_UTF8_FILENAME;
  set_trustdb_params(&st, argc);
  dispatch(&st, argc, argv);
}

}  // namespace ovk
