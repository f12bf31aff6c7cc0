// The validation pass over two generated webs of trust in one run: 2,000
// keys with 20,000 certifications and 20,000 keys with 200,000. Each key
// has one user ID and ten certifications by other keys; the ultimately
// trusted key certifies one key in a hundred, and the owner trust of the
// others is spread over full, marginal, never and none, so that both webs
// have the same shape and the pass reaches every certification depth.
// Signatures carry the key ring's cached "checked and valid" mark and are
// never verified, so the time is the pass itself: rebuilding the signature
// caches, clearing the stored results, the levels and storing their
// validities. Prints both times (processor time, the best of a few passes
// each, as other work on the machine only ever adds to it) and their
// ratio, which must stay near the ratio of the sizes (10). The first pass
// of each web logs its levels.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "frontend/services.h"
#include "openpgp/getkey.h"
#include "openpgp/keydb.h"
#include "openpgp/keyring.h"
#include "openpgp/tdbio.h"
#include "openpgp/trustdb.h"
#include "runtime/datetime.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "tests/support/capture.h"
#include "tests/support/key_maker.h"
#include "tests/support/openpgp_packets.h"

namespace {

using namespace ovk;
using test::key_maker;

constexpr int kCertsPerKey = 10;
constexpr int kKeysPerUltimateCert = 100;

struct rng {
  uint32_t x = 2463534242u;
  uint32_t next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
};

// A version 4 signature packet of class `cls` by `issuer` at `created`
// whose value is never checked, followed by the key ring's trust packet
// that marks it checked and valid.
std::string cached_signature(int cls, const uint32_t* issuer, uint32_t created) {
  std::string hashed = test::subpacket(2, test::be32_bytes(created));
  std::string unhashed = test::subpacket(16, test::be32_bytes(issuer[0]) + test::be32_bytes(issuer[1]));
  std::string body;
  body += char(4);
  body += char(cls);
  body += char(1);  // RSA
  body += char(8);  // SHA-256
  body += char(hashed.size() >> 8);
  body += char(hashed.size());
  body += hashed;
  body += char(unhashed.size() >> 8);
  body += char(unhashed.size());
  body += unhashed;
  body += std::string("\x12\x34", 2);      // left 16 bits of the digest
  body += std::string("\x00\x01\x01", 3);  // a one-bit value
  std::string packet = std::string(1, char(0xC2)) + char(body.size()) + body;
  return packet + std::string{char(KEYRING_TRUST_CTB), 2, 0, 3};
}

struct web {
  std::string ring;
  std::string ownertrust;  // the owner-trust text
  uint32_t ultimate[2];
};

web make_web(key_maker& km, int nkeys, uint32_t t0) {
  std::vector<key_maker::key> keys;
  keys.reserve(size_t(nkeys));
  for (int i = 0; i < nkeys; i++) keys.push_back(km.make_key(t0 + uint32_t(i)));
  rng r;
  web w;
  w.ultimate[0] = keys[0].keyid[0];
  w.ultimate[1] = keys[0].keyid[1];
  int ultimate_certs = nkeys / kKeysPerUltimateCert;
  for (int i = 0; i < nkeys; i++) {
    const key_maker::key& k = keys[size_t(i)];
    std::string uid = "key " + std::to_string(i);
    w.ring += key_maker::key_packet(k, 6) + key_maker::uid_packet(uid) +
              cached_signature(0x13, k.keyid, t0 + uint32_t(nkeys));
    for (int c = 0; c < kCertsPerKey; c++) {
      int signer = (i >= 1 && i <= ultimate_certs && c == 0) ? 0 : 1 + int(r.next() % uint32_t(nkeys - 1));
      if (signer == i) signer = signer % (nkeys - 1) + 1;
      w.ring += cached_signature(0x10, keys[size_t(signer)].keyid,
                                 t0 + uint32_t(nkeys) + 1 + uint32_t(c));
    }
    if (!i) continue;
    unsigned roll = r.next() % 20;
    unsigned ot = roll < 5 ? 5 : roll < 12 ? 4 : roll < 14 ? 3 : 0;  // 25% full, 35% marginal, 10% never
    if (!ot) continue;
    char line[64];
    std::string hex;
    for (uint8_t b : k.fpr) {
      std::snprintf(line, sizeof line, "%02X", b);
      hex += line;
    }
    w.ownertrust += hex + ":" + std::to_string(ot) + ":\n";
  }
  return w;
}

// Scratch homes on a memory file system where there is one, so that the
// flushes the pass makes per key block cost what our code does, not the
// disk's.
std::string make_home() {
  char shm[] = "/dev/shm/ovk-validate-bench-XXXXXX";
  char tmp[] = "/tmp/ovk-validate-bench-XXXXXX";
  const char* dir = mkdtemp(shm);
  if (!dir) dir = mkdtemp(tmp);
  if (!dir) abort();
  return dir;
}

void remove_home(const std::string& home) {
  for (const char* f : {"pubring.ovk", "pubring.bak", "pubring.tmp", "pubring.ovk.lock",
                        "trustdb.ovk", "trustdb.ovk.lock"})
    unlink((home + "/" + f).c_str());
  rmdir(home.c_str());
}

// The logger owns the descriptor it is given and closes it when replaced.
void log_to_null() {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) log_set_logfile(nullptr, fd);
}

// Seconds of one validation pass over `w` in a new home.
double validate(const web& w, bool show) {
  std::string home = make_home();
  keydb_test_reset();
  getkey_test_reset();
  trustdb_test_reset();
  tdbio_test_reset();
  xfree(opt.homedir);
  opt.homedir = xstrdup(home.c_str());
  std::string ring = home + "/pubring.ovk";
  if (keydb_register_resource(ring.c_str(), KEYDB_ADD_FORCE_CREATE | KEYDB_ADD_PRIMARY, 0)) abort();
  FILE* fp = std::fopen(ring.c_str(), "wb");
  if (!fp || std::fwrite(w.ring.data(), 1, w.ring.size(), fp) != w.ring.size()) abort();
  std::fclose(fp);

  // The set-up's notes (a line per imported owner trust) are not shown.
  log_to_null();
  trustdb_add_trusted_keyid(w.ultimate);
  (void)trustdb_set_open_params(1, nullptr);  // always 0
  init_trustdb();
  FILE* text = fmemopen(const_cast<char*>(w.ownertrust.data()), w.ownertrust.size(), "r");
  if (!text) abort();
  if (ownertrust_import_stream(text, "[bench]")) {
    trustdb_mark_for_revalidation();
    trustdb_flush_or_die();
  }
  std::fclose(text);
  log_set_logfile(nullptr, 2);

  if (!show) log_to_null();
  std::clock_t start = std::clock();
  if (trustdb_run_validation(0)) abort();
  double s = double(std::clock() - start) / CLOCKS_PER_SEC;
  log_set_logfile(nullptr, 2);
  remove_home(home);
  return s;
}

double best_of(int runs, const web& w, int nkeys) {
  double best = 0;
  for (int i = 0; i < runs; i++) {
    double s = validate(w, i == 0);
    if (!i || s < best) best = s;
  }
  std::printf("%6d keys, %6d certifications: validation pass %.3f s of CPU (best of %d)\n", nkeys,
              nkeys * kCertsPerKey, best, runs);
  std::fflush(stdout);
  return best;
}

}  // namespace

int main() {
  secmem_init(1 << 20);
  opt.quiet = 1;
  key_maker km(test::read_file(test::data_path("interop/js-alice.key")));
  if (!km.ok()) {
    std::fprintf(stderr, "trustdb_validate_bench: no usable key in the fixtures\n");
    return 1;
  }
  uint32_t t0 = current_time() - 10000000;
  web small = make_web(km, 2000, t0);
  web large = make_web(km, 20000, t0);
  double a = best_of(5, small, 2000);
  double b = best_of(2, large, 20000);
  std::printf("20,000 keys against 2,000: %.1fx the time for 10x the keys and certifications\n",
              b / a);
  return 0;
}
