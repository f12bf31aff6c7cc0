// Least forms until the utility commands land: each says it is not built.
#include "frontend/utility.h"

#include "frontend/services.h"
#include "runtime/errors.h"
#include "runtime/logger.h"

namespace ovk {

namespace {
void not_built(const char* command) { log_error("%s: this command is not available yet\n", command); }
}  // namespace

void print_file_digests(const char*, int) { not_built("--print-md"); }
void print_digest_human(md_handle*, int, const char*) {}
void print_digest_colon_line(md_handle*, int, const char*) {}
int enarmor_file(const char*) { return ERR_NOT_SUPPORTED; }
int dearmor_file(const char*) { return ERR_NOT_SUPPORTED; }
void run_print_md(int, char**, bool whole_set) { not_built(whole_set ? "--print-mds" : "--print-md"); }
void run_enarmor(int, char**) { not_built("--enarmor"); }
void run_dearmor(int, char**) { not_built("--dearmor"); }
void run_gen_random(int, char**) { not_built("--gen-random"); }
void run_gen_prime(int, char**) { not_built("--gen-prime"); }
void run_list_config(int, char**) { not_built("--list-config"); }
void run_ovkconf_list(const char*, const char*) {
  not_built("--ovkconf-list");
  cleanup_and_exit(2);
}

}  // namespace ovk
