// libFuzzer harness of the trust database file: the input after its first
// byte is the file; it is opened (a version-2 file is converted), every
// record is read and printed, the listing is made, the keys of its trust
// records and a few others are looked up by fingerprint, and, as the first
// byte's bits say, trust records are written, one record is freed and the
// cache is flushed. The fatal ends and the corruption exit call a handler
// that ends the run of that input instead of the process.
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
#include "runtime/dotlock.h"
#include "runtime/memory.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using namespace ovk;

// Records read per input at most: the file of one input is small, and the
// listing and the reads stop at the end anyway.
constexpr uint32_t MAX_RECORDS = 4096;
// Trust records written per input.
constexpr int MAX_WRITES = 8;

bool ended;
void end_run() { ended = true; }

struct setup {
  std::string dir;
  std::string name;
  FILE* scratch;
};

setup& set_up();

// The scratch home goes when the run ends.
void remove_home() {
  setup& s = set_up();
  tdbio_test_reset();
  unlink(s.name.c_str());
  unlink((s.name + ".lock").c_str());
  rmdir(s.dir.c_str());
}

// Never destroyed, so that the exit handler still finds the names.
setup& set_up() {
  static setup& s = *[] {
    fuzz::quiet_log();
    // A broken index prints the whole listing to standard output.
    fuzz::quiet_stdout();
    auto* st = new setup;
    st->dir = fuzz::scratch_dir("tdbio");
    st->name = st->dir + "/trustdb.ovk";
    st->scratch = std::fopen("/dev/null", "w");
    opt.quiet = 1;
    opt.homedir = xstrdup(st->dir.c_str());
    tdbio_set_exit_handler(end_run);
    atexit(remove_home);
    return st;
  }();
  return s;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup& s = set_up();
  fuzz::input in{data, size};
  unsigned ops = in.byte();
  std::string file = in.rest();
  tdbio_test_reset();
  int fd = open(s.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (write(fd, file.data(), file.size()) != ssize_t(file.size())) std::abort();
  close(fd);
  ended = false;
  opt.lock_once = ops & 0x10 ? 1 : 0;
  if (tdbio_select_database(nullptr, 0)) return 0;

  tdb_record rec;
  unsigned char fprs[MAX_WRITES][20] = {};
  int nfpr = 0;
  for (uint32_t n = 0; n < MAX_RECORDS && !ended; n++) {
    tdb_record out;
    out.recnum = 0xdeadbeef;
    int rc = tdbio_fetch_record(n, &out, 0);
    if (rc == -1) {
      check(out.recnum == 0xdeadbeef);  // untouched past the end
      break;
    }
    if (ended) break;
    if (rc) continue;
    check(out.recnum == n);
    tdbio_print_record(&out, s.scratch);
    if (out.rectype == TDB_REC_TRUST && nfpr < MAX_WRITES)
      memcpy(fprs[nfpr++], out.r.trust.fingerprint, 20);
  }
  if (ended) return 0;
  tdbio_dump_records(s.scratch);
  (void)tdbio_get_next_check();
  (void)tdbio_options_match();

  for (int i = 0; i < nfpr && !ended; i++) {
    int rc = tdbio_find_trust_by_fpr(fprs[i], &rec);
    if (rc == 0) check(rec.rectype == TDB_REC_TRUST && !memcmp(rec.r.trust.fingerprint, fprs[i], 20));
  }
  unsigned char probe[20];
  for (int b = 0; b < 256 && !ended; b += 17) {
    memset(probe, b, sizeof probe);
    (void)tdbio_find_trust_by_fpr(probe, &rec);
  }

  if ((ops & 1) && !ended) {
    // Known keys again (already indexed) and new ones sharing their slots.
    for (int i = 0; i < nfpr && !ended; i++) {
      tdb_record t{};
      t.rectype = TDB_REC_TRUST;
      memcpy(t.r.trust.fingerprint, fprs[i], 20);
      t.r.trust.fingerprint[19] ^= 0x5a;
      t.recnum = tdbio_alloc_recnum();
      if (ended) break;
      if (tdbio_write_record(&t) || ended) break;
      // Found, or a damaged record on the way reported; never missing.
      int rc = tdbio_find_trust_by_fpr(t.r.trust.fingerprint, &rec);
      if (!ended) check(rc != -1);
      if (rc == 0) check(!memcmp(rec.r.trust.fingerprint, t.r.trust.fingerprint, 20));
    }
  }
  if ((ops & 2) && !ended) (void)tdbio_free_record(1 + ops / 4 % 32);
  if ((ops & 4) && !ended) (void)tdbio_set_next_check(ops);
  if ((ops & 8) && !ended) (void)tdbio_refresh_version_record();
  if (!ended) (void)tdbio_flush_cache();
  tdbio_release_lock_at_exit();
  return 0;
}
