// libFuzzer harness of the owner-trust text reader: the input is imported
// into a new trust database; then the export of that database must be
// well formed (comments, then "40 hex digits:value:" lines with a nonzero
// value below 256) and importing it again must change nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/services.h"
#include "openpgp/tdbio.h"
#include "openpgp/trustdb.h"
#include "runtime/memory.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/ownertrust_check.h"

namespace {

using namespace ovk;

struct setup {
  std::string dir;
  std::string name;
};

setup& set_up();

void remove_db() {
  setup& s = set_up();
  trustdb_test_reset();
  tdbio_test_reset();
  unlink(s.name.c_str());
  unlink((s.name + ".lock").c_str());
}

void remove_home() {
  remove_db();
  rmdir(set_up().dir.c_str());
}

// A failing write of the scratch database is not the reader's fault.
void no_exit() { std::abort(); }

// Never destroyed, so that the exit handler still finds the names.
setup& set_up() {
  static setup& s = *[] {
    fuzz::quiet_log();
    auto* st = new setup;
    st->dir = fuzz::scratch_dir("otrust");
    st->name = st->dir + "/trustdb.ovk";
    opt.quiet = 1;
    opt.trust_model = TRUST_MODEL_CLASSIC;
    opt.homedir = xstrdup(st->dir.c_str());
    tdbio_set_exit_handler(no_exit);
    atexit(remove_home);
    return st;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  set_up();
  remove_db();
  (void)trustdb_set_open_params(1, nullptr);  // always 0
  init_trustdb();

  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!in) std::abort();
  if (ownertrust_import_stream(in, "[fuzz]")) {
    trustdb_mark_for_revalidation();
    trustdb_flush_or_die();
  }
  fclose(in);

  char* text = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&text, &len);
  if (!out) std::abort();
  ownertrust_export_stream(out);
  fclose(out);
  std::string exported(text, len);
  free(text);
  fuzz::check_ownertrust_export(exported);

  FILE* again = fmemopen(exported.data(), exported.size(), "r");
  if (!again) std::abort();
  fuzz::trap_unless(!ownertrust_import_stream(again, "[export]"));
  fclose(again);
  return 0;
}
