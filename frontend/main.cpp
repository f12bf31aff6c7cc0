// A small dispatch of the utility commands, enough to drive them from the
// command line.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "crypto/random.h"
#include "frontend/openfile.h"
#include "frontend/services.h"
#include "frontend/utility.h"
#include "platform/platform.h"
#include "runtime/argparse.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "runtime/ttyio.h"

namespace {

using namespace ovk;

// Turns a command line into one command run: the option loop stores settings in opt and remembers
// a single command code, and the function for it is called only after the last option, so options
// may stand before or after the command. Codes that are letters double as short options; those
// from 256 up lie outside the character range and have a long name only. Without a command the
// program does its set-up and exits with 0.
enum : int {
  oArmor = 'a',
  oOutput = 'o',
  oVerbose = 'v',
  oQuiet = 'q',
  oDryRun = 'n',
  aPrintMD = 256,
  aPrintMDs,
  aEnArmor,
  aDeArmor,
  aGenRandom,
  aGenPrime,
  aListConfig,
  aOvkConfList,
  oWithColons,
  oBatch,
  oYes,
  oNo,
  oHomedir,
  oMangleDos,
};

const argparse_option table[] = {
    {aPrintMD, "print-md", OPTF_COMMAND, "|algo [files]|print message digests"},
    {aPrintMDs, "print-mds", OPTF_COMMAND, "@"},
    {aEnArmor, "enarmor", OPTF_COMMAND, "@"},
    {aDeArmor, "dearmor", OPTF_COMMAND, "@"},
    {aGenRandom, "gen-random", OPTF_COMMAND, "@"},
    {aGenPrime, "gen-prime", OPTF_COMMAND, "@"},
    {aListConfig, "list-config", OPTF_COMMAND, "@"},
    {aOvkConfList, "ovkconf-list", OPTF_COMMAND, "@"},
    {oArmor, "armor", 0, "create ascii armored output"},
    {oOutput, "output", OPTF_TYPE_STRING, "use as output file"},
    {oVerbose, "verbose", 0, "verbose"},
    {oQuiet, "quiet", 0, "@"},
    {oDryRun, "dry-run", 0, "do not make any changes"},
    {oWithColons, "with-colons", 0, "@"},
    {oBatch, "batch", 0, "@"},
    {oYes, "yes", 0, "@"},
    {oNo, "no", 0, "@"},
    {oHomedir, "homedir", OPTF_TYPE_STRING, "@"},
    {oMangleDos, "mangle-dos-filenames", 0, "@"},
    {0, nullptr, 0, nullptr},
};

}  // namespace

int main(int argc, char** argv) {
  using namespace ovk;
  platform_init();
  // Set before secmem_init, so that the warning is held back while the options are still being
  // read; it is released just before the command runs.
  secmem_set_flags(secmem_get_flags() | SECMEM_FLAG_SUSPEND_WARNING);
  log_set_name("ovk");
  random_use_secure_memory();
  opt.homedir = xstrdup(find_homedir());
  secmem_init(32768);
  argparse_state st{};
  // The parser works on argc and argv through these pointers, so the command functions below see
  // them as it leaves them.
  st.argc = &argc;
  st.argv = &argv;
  st.error_mode = 2;
  int command = 0;
  while (int code = argparse_next(&st, table)) {
    switch (code) {
      case aPrintMD: case aPrintMDs: case aEnArmor: case aDeArmor: case aGenRandom:
      case aGenPrime: case aListConfig: case aOvkConfList:
        // Repeating the same command is accepted; a second, different one, such as print-md with
        // enarmor, ends the run with code 2.
        if (command && command != code) {
          log_error("conflicting commands\n");
          cleanup_and_exit(2);
        }
        command = code;
        break;
      case oArmor: opt.armor = 1; break;
      case oOutput: opt.outfile = st.value.as_str; break;
      case oVerbose: opt.verbose++; break;
      case oQuiet: opt.quiet = 1; break;
      case oDryRun: opt.dry_run = 1; break;
      // Holds the separator character itself, so tests for nonzero work too.
      case oWithColons: opt.with_colons = ':'; break;
      case oBatch: opt.batch = 1; tty_set_batch_mode(1); break;
      case oYes: opt.answer_yes = 1; break;
      case oNo: opt.answer_no = 1; break;
      case oHomedir: opt.homedir = st.value.as_str; break;
      case oMangleDos: opt.mangle_dos_filenames = 1; break;
      default: st.error_mode = 2; break;
    }
  }
  // Comes after the option loop, so that a homedir option has already replaced the default in opt.
  // The string is freed below.
  char* config = choose_config_file();
  // access returns nonzero for a file that cannot be read; the first argument is then null, while
  // the second still gives the name. The command is done here, so the switch below lets it fall to
  // default.
  if (command == aOvkConfList)
    run_ovkconf_list(access(config, R_OK) ? nullptr : config, config);
  secmem_set_flags(secmem_get_flags() & ~SECMEM_FLAG_SUSPEND_WARNING);
  switch (command) {
    case aPrintMD: run_print_md(argc, argv, false); break;
    case aPrintMDs: run_print_md(argc, argv, true); break;
    case aEnArmor: run_enarmor(argc, argv); break;
    case aDeArmor: run_dearmor(argc, argv); break;
    case aGenRandom: run_gen_random(argc, argv); break;
    case aGenPrime: run_gen_prime(argc, argv); break;
    case aListConfig: run_list_config(argc, argv); break;
    default: break;
  }
  xfree(config);
  cleanup_and_exit(0);
}
