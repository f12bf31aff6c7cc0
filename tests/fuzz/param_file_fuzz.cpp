// libFuzzer harness of the key-generation parameter file reader: the input
// is a parameter file read in a dry run, so that every line is parsed and
// every block checked (usage lists, revokers, dates, keyservers,
// passphrases) without making keys. The run must give back every secure
// block, keep no passphrase in any slot and leave the keyserver option as
// it found it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "frontend/passphrase.h"
#include "frontend/services.h"
#include "keymgmt/keygen.h"
#include "keymgmt/prefs.h"
#include "runtime/memory.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovk;
  static const std::string dir = fuzz::scratch_dir("param-file");
  static const std::string file = dir + "/params";
  static const int cleanup = std::atexit([] {
    unlink(file.c_str());
    rmdir(dir.c_str());
  });
  (void)cleanup;
  fuzz::secure_pool();
  opt.batch = 1;
  FILE* fp = std::fopen(file.c_str(), "wb");
  if (!fp) std::abort();
  // The dry run comes first, so that no block makes keys or ring files.
  std::fputs("%dry-run\n", fp);
  if (size) std::fwrite(data, 1, size, fp);
  std::fclose(fp);

  char* keyserver = opt.def_keyserver_url;
  keygen_read_param_file(file.c_str());
  if (opt.def_keyserver_url != keyserver) std::abort();
  char* left = take_last_passphrase();
  if (left) std::abort();
  passphrase_test_reset();
  prefs_test_reset();
  fuzz::secure_pool_released();
  return 0;
}
