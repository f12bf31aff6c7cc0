// Least forms until the output-file handling lands: the home directory and
// the configuration file name; every other entry point reports that it is
// not available yet.
#include "frontend/openfile.h"

#include <cstdlib>
#include <string>

#include "runtime/errors.h"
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
int overwrite_okay(const char*) { return 0; }
char* ask_output_name(const char*, size_t) { return nullptr; }
char* strip_output_suffix(const char*) { return nullptr; }
iobuf* open_signed_data_guess(const char*, progress_filter_context*) { return nullptr; }
const char* program_directory() { return "."; }
int access_via_path(const char*, int) { return -1; }

}  // namespace ovk
