// The card status over a public key ring of 10,000 keys that also holds
// the card's key: `ovk --card-status` once building the block of stubs in
// an empty secret key ring and once finding it unchanged, next to
// `sq keyring filter --handle FPR` picking the same key out of the same
// ring file, in the same run, median of 10 each (goal: each ovk run at
// most sq's time).
//
// It needs the rig with the card of tests/data/card/rsa3k-card-a.img
// (`make bench-card` runs it so) and sq, and is skipped, with a line
// saying so, without them. The 10,000 keys come from the test key maker,
// cached under the build directory.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_keys.h"
#include "bench/child_process.h"
#include "openpgp/free-packet.h"
#include "openpgp/keyid.h"
#include "openpgp/packet.h"
#include "openpgp/parse-packet.h"
#include "runtime/iobuf.h"
#include "runtime/secmem.h"
#include "tests/support/keyring_fixture.h"

namespace {

using ovk::bench::run_program;

constexpr int kRuns = 10;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The primary key's fingerprint of the card's key file, "" when unreadable.
std::string primary_fpr(const char* file) {
  using namespace ovk;
  iobuf_ptr in(iobuf_open(file));
  if (!in) return "";
  packet pkt;
  init_packet(&pkt);
  if (parse_next_packet(in.get(), &pkt)) return "";
  packet_payload_guard guard(&pkt);
  if (pkt.pkttype != PKT_PUBLIC_KEY) return "";
  unsigned char f[MAX_FINGERPRINT_LEN];
  size_t n = 0;
  fingerprint_from_public_key(pkt.pkt.public_key, f, &n);
  return test::hex(f, n);
}

}  // namespace

int main() {
  if (!std::getenv("CARD_RIG_CONTROL")) {
    std::printf("cardstubs_bench: skipping (not inside the card rig)\n");
    return 0;
  }
  if (run_program({"sq", "--version"}, nullptr).status) {
    std::printf("cardstubs_bench: skipping (sq is not installed, Debian package 'sq')\n");
    return 0;
  }
  ovk::secmem_init(32768);  // the key maker keeps its secret numbers there
  const char* card_key = OVK_TEST_DATA_DIR "/card/rsa3k.pub";
  std::string fpr = primary_fpr(card_key);
  std::string keys = ovk::bench::bench_keys_file(10000);
  std::string dir = ovk::bench::bench_keys_dir() + "/cardstubs-home";
  (void)run_program({"rm", "-rf", dir}, nullptr);
  (void)run_program({"mkdir", "-m", "700", dir}, nullptr);
  std::string ring = dir + "/pubring.ovk", secring = dir + "/secring.ovk";
  // A key ring is its blocks one after the other; the card's key last.
  int failed = fpr.empty();
  failed |= run_program({"sh", "-c", "cat \"$0\" \"$1\" > \"$2\"", keys, card_key, ring}, nullptr).status;
  // A first run makes the trust database; it is not measured.
  failed |= run_program({OVK_BIN, "--batch", "--card-status"}, dir.c_str()).status;
  if (failed || !ovk::bench::file_size(secring)) {
    std::fprintf(stderr, "setting up the ring failed\n");
    return 1;
  }

  std::vector<double> build, unchanged, sq;
  int status = 0;
  size_t stub_size = ovk::bench::file_size(secring);
  for (int i = 0; i < kRuns; i++) {
    std::remove(secring.c_str());
    auto b = run_program({OVK_BIN, "--batch", "--card-status"}, dir.c_str());
    status |= b.status | (ovk::bench::file_size(secring) != stub_size);
    build.push_back(b.seconds);
    auto u = run_program({OVK_BIN, "--batch", "--card-status"}, dir.c_str());
    status |= u.status | (ovk::bench::file_size(secring) != stub_size);
    unchanged.push_back(u.seconds);
    auto q = run_program({"sq", "keyring", "filter", "--handle", fpr, ring}, nullptr);
    status |= q.status;
    sq.push_back(q.seconds);
  }
  double bm = median(build), um = median(unchanged), sm = median(sq);
  std::printf("card status over a 10,001-key ring  sq keyring filter %.4f s\n", sm);
  std::printf("  building the stubs   ovk %.4f s  ovk / sq = %.2f (goal at most 1.00)\n", bm,
              sm > 0 ? bm / sm : 0.0);
  std::printf("  stubs found again    ovk %.4f s  ovk / sq = %.2f (goal at most 1.00)%s\n", um,
              sm > 0 ? um / sm : 0.0, status ? "  (a run failed)" : "");
  (void)run_program({"rm", "-rf", dir}, nullptr);
  return status ? 1 : 0;
}
