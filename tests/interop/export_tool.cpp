// Imports key files into the key rings of a home directory and exports
// them to standard output, for the peers to read what ovk's export writes
// before the commands exist.
//   ovk_export_tool HOME public|secret|subkeys ARMOR(0|1) [NAME] -- FILE...
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/services.h"
#include "keymgmt/export.h"
#include "keymgmt/import.h"
#include "openpgp/keydb.h"
#include "openpgp/trustdb.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"

using namespace ovk;

int main(int argc, char** argv) {
  log_set_name("ovk-export-tool");
  if (argc < 5) return 2;
  secmem_init(32768);
  opt.homedir = argv[1];
  opt.batch = 1;
  opt.quiet = 1;
  std::string home = argv[1];
  if (keydb_register_resource((home + "/pubring.ovk").c_str(), KEYDB_ADD_PRIMARY | KEYDB_ADD_FORCE_CREATE, 0) ||
      keydb_register_resource((home + "/secring.ovk").c_str(), KEYDB_ADD_PRIMARY | KEYDB_ADD_FORCE_CREATE, 1) ||
      trustdb_set_open_params(1, nullptr))
    return 2;
  int i = 4;
  string_list* names = nullptr;
  for (; i < argc && std::strcmp(argv[i], "--"); i++) string_list_append(&names, argv[i]);
  std::vector<const char*> files;
  for (i++; i < argc; i++) files.push_back(argv[i]);
  if (!files.empty() && import_key_files(files.data(), static_cast<int>(files.size()), nullptr, 0x0C))
    return 2;
  opt.armor = std::atoi(argv[3]);
  int rc = !std::strcmp(argv[2], "public")   ? export_public_keys(names, opt.export_options)
           : !std::strcmp(argv[2], "secret") ? export_secret_keys(names)
                                             : export_secret_subkeys(names);
  string_list_free(names);
  return rc ? 1 : 0;
}
