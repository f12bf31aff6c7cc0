// libFuzzer harness of the trust database as the rest of the program meets
// it: the input is the trust database file. It is opened through
// init_trustdb (the trust model taken from the file, its ultimately trusted
// keys loaded, one pending trusted key without a public key), the validity,
// labels and owner trust of a few fixed keys are asked, the keys of the
// file's trust records are looked up by their fingerprints, and the listing
// and the owner-trust export run over it; the export must be well formed.
// The trust model is the one the version record names (auto when that byte
// is not a model). A fatal end or the corruption exit ends the run of that
// input, as it ends the process: the handler jumps back here and the next
// run starts with fresh module state. The automatic validation pass is
// switched off (there are no key rings to validate).
#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/services.h"
#include "openpgp/getkey.h"
#include "openpgp/packet.h"
#include "openpgp/tdbio.h"
#include "openpgp/trustdb.h"
#include "runtime/memory.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/ownertrust_check.h"
#include "tests/openpgp/trust_keys.h"

namespace {

using namespace ovk;

// Records read per input at most; the file of one input is small.
constexpr uint32_t MAX_RECORDS = 4096;
// Fingerprints of the file's trust records looked up per input.
constexpr int MAX_LOOKUPS = 16;

// The fixed keys: version 4 RSA keys from seeds 1 to 4 (the seeds of the
// corpus hold trust records for some of them), a version 3 key (16-byte
// fingerprint) from seed 5, and a subkey whose primary key has no public
// key anywhere.
constexpr int NKEYS = 6;
constexpr const char* UID_NAMES[] = {"Alice <alice@example.org>", "Bob", "Carol <c@example.net>"};
constexpr int NUIDS = 3;

struct setup {
  std::string dir;
  std::string name;
  test::seeded_key* keys[NKEYS];
  user_id* uids[NUIDS];
};

std::jmp_buf run_end;
// The export's stream of the current run, closed when a run is cut short.
FILE* export_fp;
char* export_text;
size_t export_len;

[[noreturn]] void end_run() { std::longjmp(run_end, 1); }

setup& set_up();

void remove_db() {
  setup& s = set_up();
  trustdb_test_reset();
  tdbio_test_reset();
  getkey_test_reset();
  unlink(s.name.c_str());
  unlink((s.name + ".lock").c_str());
}

void remove_home() {
  remove_db();
  rmdir(set_up().dir.c_str());
}

// Never destroyed, so that the exit handler still finds the names.
setup& set_up() {
  static setup& s = *[] {
    fuzz::quiet_log();
    fuzz::quiet_stdout();  // the listing
    auto* st = new setup;
    st->dir = fuzz::scratch_dir("trustdb");
    st->name = st->dir + "/trustdb.ovk";
    for (int i = 0; i < 4; i++) st->keys[i] = new test::seeded_key(uint32_t(1 + i));
    st->keys[4] = new test::seeded_key(5, 3);
    st->keys[5] = new test::seeded_key(6);
    st->keys[5]->pk.primary_keyid[0] = 0x0BADC0DE;
    st->keys[5]->pk.primary_keyid[1] = 0x5EEDF00D;
    for (int i = 0; i < NUIDS; i++) st->uids[i] = test::make_uid(UID_NAMES[i]);
    opt.homedir = xstrdup(st->dir.c_str());
    tdbio_set_exit_handler(end_run);
    atexit(remove_home);
    return st;
  }();
  return s;
}

void query_key(setup& s, public_key* pk) {
  pk->disabled = 0;
  // Only the direct model answers with a whole owner-trust byte.
  constexpr unsigned known = TRUST_VALUE_MASK | VALIDITY_FLAG_REVOKED | VALIDITY_FLAG_SUBKEY_REVOKED |
                             OWNERTRUST_FLAG_DISABLED | VALIDITY_FLAG_PENDING_CHECK;
  unsigned any = trustdb_key_validity(pk, nullptr);
  fuzz::trap_unless(!(any & ~known) || opt.trust_model == TRUST_MODEL_DIRECT);
  for (user_id* uid : s.uids) {
    pk->disabled = 0;
    (void)trustdb_key_validity(pk, uid);
    fuzz::trap_unless(strlen(uid_trust_string_fixed(pk, uid)) > 0);
    (void)trustdb_validity_letter(pk, uid);
    (void)trustdb_validity_name(pk, uid);
  }
  (void)trustdb_read_ownertrust(pk);
  (void)trustdb_read_min_ownertrust(pk);
  int letter = trustdb_ownertrust_letter(pk);
  fuzz::trap_unless(letter && strchr("-eqnmfu?", letter));
  (void)trustdb_ownertrust_name(pk);
  pk->disabled = 0;
  (void)trustdb_key_disabled(pk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup& s = set_up();
  remove_db();
  if (export_fp) {
    fclose(export_fp);
    export_fp = nullptr;
  }
  free(export_text);
  export_text = nullptr;
  int fd = open(s.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (write(fd, data, size) != ssize_t(size)) std::abort();
  close(fd);

  opt.quiet = 1;
  opt.verbose = 2;
  // The model the file's version record names, as the option would choose
  // it (auto above that), so that every model meets every file.
  opt.trust_model = size > 8 && data[8] <= TRUST_MODEL_AUTO ? data[8] : TRUST_MODEL_AUTO;
  opt.no_auto_check_trustdb = 1;
  opt.lock_once = 0;
  if (setjmp(run_end)) return 0;

  (void)trustdb_set_open_params(1, nullptr);  // always 0
  trustdb_add_trusted_keyid(s.keys[3]->pk.primary_keyid);
  init_trustdb();
  int model = -1, marginals, completes, depth;
  uint32_t created, next_check;
  trustdb_version_info(&model, &created, &next_check, &marginals, &completes, &depth);
  fuzz::trap_unless(model >= 0 && model <= 255);

  for (test::seeded_key* k : s.keys) query_key(s, &k->pk);

  tdb_record rec;
  int lookups = 0;
  for (uint32_t n = 1; n < MAX_RECORDS && lookups < MAX_LOOKUPS; n++) {
    int rc = tdbio_fetch_record(n, &rec, 0);
    if (rc == -1) break;
    if (rc || rec.rectype != TDB_REC_TRUST) continue;
    unsigned char fpr[20];
    memcpy(fpr, rec.r.trust.fingerprint, 20);
    lookups++;
    tdb_record found;
    if (!tdbio_find_trust_by_fpr(fpr, &found))
      fuzz::trap_unless(found.rectype == TDB_REC_TRUST &&
                        !memcmp(found.r.trust.fingerprint, fpr, 20));
  }

  trustdb_dump_all_records();
  export_fp = open_memstream(&export_text, &export_len);
  if (!export_fp) std::abort();
  ownertrust_export_stream(export_fp);
  fclose(export_fp);
  export_fp = nullptr;
  fuzz::check_ownertrust_export(std::string(export_text, export_len));
  return 0;
}
