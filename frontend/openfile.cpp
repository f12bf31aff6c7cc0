// Least forms until the output-file handling lands: the home directory and
// the configuration file name; every other entry point reports that it is
// not available yet.
#include "frontend/openfile.h"

#include <cstdlib>
#include <string>

#include <sys/stat.h>

#include "frontend/services.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/memory.h"

namespace ovk {

const char* find_homedir() {
  static std::string home;
  if (home.empty()) {
    const char* env = std::getenv("ORVIKHOME");
    if (env && *env)
      home = env;
    else {
      const char* user = std::getenv("HOME");
      home = std::string(user && *user ? user : "") + "/.orvik";
    }
  }
  return home.c_str();
}

char* choose_config_file() { return xstrdup((std::string(find_homedir()) + "/ovk.conf").c_str()); }

int open_output_file(const char*, int, iobuf** out) {
  *out = nullptr;
  return ERR_NOT_SUPPORTED;
}
// Without the question: a name that is free, standard output or --yes.
int overwrite_okay(const char* name) {
  struct stat st;
  if (iobuf_is_special_filename(name) || stat(name, &st)) return 1;
  return opt.answer_yes && !opt.answer_no;
}
char* ask_output_name(const char*, size_t) { return nullptr; }
char* strip_output_suffix(const char*) { return nullptr; }
iobuf* open_signed_data_guess(const char*, progress_filter_context*) { return nullptr; }
const char* program_directory() { return "."; }
int access_via_path(const char*, int) { return -1; }

}  // namespace ovk
