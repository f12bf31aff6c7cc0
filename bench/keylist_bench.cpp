// Listing a key ring with its signatures (list-sigs) in the colon and the
// human layout, for rings of 1,000 and 10,000 keys made from the peers'
// certificates (each copy with its own creation times), with a trust
// database, output to /dev/null. Beside each listing it prints the time
// of reading and parsing the same ring alone: a listing must grow about
// linearly with the ring and cost a small multiple of the parsing.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frontend/services.h"
#include "openpgp/getkey.h"
#include "openpgp/kbnode.h"
#include "openpgp/keydb.h"
#include "openpgp/keylist.h"
#include "openpgp/selfsig.h"
#include "openpgp/tdbio.h"
#include "openpgp/trustdb.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "tests/support/key_variants.h"

namespace {

using namespace ovk;

const char* const kCerts[] = {"js-alice.cert", "js-bob.cert", "sq-carol.cert", "sq-dave.cert"};
constexpr int kRounds = 3;  // the best of these counts

std::string workdir;
std::vector<std::string> certs;

void fail(const char* what) {
  std::fprintf(stderr, "keylist_bench: %s\n", what);
  std::exit(1);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(("cannot read " + path).c_str());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A ring of `keys` blocks in its own file, registered alone, with a fresh
// trust database beside it.
void make_ring(int keys) {
  std::string ring = workdir + "/ring-" + std::to_string(keys) + ".ovk";
  std::string all;
  for (int i = 0; i < keys; i++) {
    kbnode_ptr kb(test::key_variant(certs[size_t(i) % certs.size()],
                                    static_cast<uint32_t>(size_t(i) / certs.size())));
    if (!kb) fail("a fixture certificate does not parse");
    all += test::ring_bytes(kb.get());
  }
  std::ofstream(ring, std::ios::binary) << all;
  keydb_test_reset();
  trustdb_test_reset();
  tdbio_test_reset();
  getkey_test_reset();
  if (keydb_register_resource(ring.c_str(), KEYDB_ADD_PRIMARY, 0)) fail("cannot register the ring");
  std::filesystem::remove(workdir + "/trustdb.ovk");
  if (trustdb_set_open_params(1, nullptr)) fail("cannot name the trust database");
  init_trustdb();
}

// Reading and parsing every block of the ring, nothing else; with `merge`
// also the self-signature merge that every listed block goes through.
double read_blocks(bool merge) {
  auto start = std::chrono::steady_clock::now();
  keydb_handle_ptr hd(keydb_handle_new(0));
  int rc = keydb_search_first(hd.get());
  while (!rc) {
    key_node* kb = nullptr;
    if (keydb_get_keyblock(hd.get(), &kb)) fail("cannot read a block");
    if (merge) getkey_merge_keyblock_selfsigs(kb);
    key_node_release(kb);
    rc = keydb_search_next(hd.get());
  }
  return seconds_since(start);
}

// The list-sigs command with its output on /dev/null.
double listing(bool colons) {
  opt.with_colons = colons ? ':' : 0;
  opt.list_sigs = 1;
  getkey_test_reset();  // no user ID cached from an earlier run
  std::fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved < 0 || null < 0 || dup2(null, 1) < 0) fail("cannot redirect standard output");
  auto start = std::chrono::steady_clock::now();
  keylist_public_keys_command(nullptr);
  std::fflush(stdout);
  double s = seconds_since(start);
  dup2(saved, 1);
  close(saved);
  close(null);
  return s;
}

template <typename F>
double best(F&& f) {
  double b = 1e9;
  for (int i = 0; i < kRounds; i++) {
    double s = f();
    if (s < b) b = s;
  }
  return b;
}

}  // namespace

int main() {
  secmem_init(32768);
  char tmpl[] = "/tmp/ovk-keylist-bench-XXXXXX";
  if (!mkdtemp(tmpl)) fail("cannot make a temporary directory");
  workdir = tmpl;
  opt.homedir = xstrdup(workdir.c_str());
  opt.trust_model = TRUST_MODEL_PGP;
  opt.quiet = 1;
  for (const char* c : kCerts) certs.push_back(slurp(std::string(OVK_TEST_DATA_DIR) + "/interop/" + c));

  struct result {
    int keys;
    double parse, merge, colon, human;
  };
  std::vector<result> results;
  for (int keys : {1000, 10000}) {
    make_ring(keys);
    result r{keys, 0, 0, 0, 0};
    (void)read_blocks(false);  // the first scan also fills the key-ID table
    r.parse = best([] { return read_blocks(false); });
    r.merge = best([] { return read_blocks(true); });
    r.colon = best([] { return listing(true); });
    r.human = best([] { return listing(false); });
    results.push_back(r);
  }
  std::printf("%6s %12s %12s %12s %12s %12s %12s\n", "keys", "parse-only", "parse+merge",
              "colon", "human", "colon/parse", "human/parse");
  for (auto& r : results)
    std::printf("%6d %10.3f s %10.3f s %10.3f s %10.3f s %12.2f %12.2f\n", r.keys, r.parse,
                r.merge, r.colon, r.human, r.colon / r.parse, r.human / r.parse);
  const result& a = results[0];
  const result& b = results[1];
  std::printf("growth from 1,000 to 10,000 keys: parse %.1fx, colon %.1fx, human %.1fx (linear: 10x)\n",
              b.parse / a.parse, b.colon / a.colon, b.human / a.human);
  std::filesystem::remove_all(workdir);
  return 0;
}
