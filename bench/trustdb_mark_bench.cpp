// Choosing the certification of each signer on a key flooded with
// certifications: 1,000, 10,000 and 100,000 certifications by 100 signers
// on one user ID, their check results already cached, so that the time is
// the choosing alone. Prints the seconds per marking; they must grow about
// linearly with the number of certifications.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "frontend/services.h"
#include "openpgp/kbnode.h"
#include "openpgp/trustdb-validate.h"
#include "runtime/datetime.h"
#include "runtime/secmem.h"
#include "tests/support/capture.h"
#include "tests/support/key_maker.h"
#include "tests/support/memory_keydb.h"

namespace {

using namespace ovk;
using test::key_maker;

constexpr int kSigners = 100;
constexpr int kMade = 1000;  // signed once; larger floods repeat these packets

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  secmem_init(1 << 20);
  key_maker km(test::read_file(test::data_path("interop/js-alice.key")));
  if (!km.ok()) {
    std::fprintf(stderr, "trustdb_mark_bench: no usable signing key in the fixtures\n");
    return 1;
  }
  uint32_t t = current_time() - 1000000;
  key_maker::key target = km.make_key(t);
  std::vector<key_maker::key> signers;
  for (int i = 0; i < kSigners; i++) signers.push_back(km.make_key(t + 1 + uint32_t(i)));
  std::string certs;
  for (int i = 0; i < kMade; i++)
    certs += km.cert(signers[size_t(i % kSigners)], target, "target", 0x10, t + 1000 + uint32_t(i));

  double per_cert[3] = {};
  int n = 0;
  bool ok = true;
  for (int count : {1000, 10000, 100000}) {
    std::string block = key_maker::key_packet(target, 6) + key_maker::uid_packet("target");
    for (int i = 0; i < count / kMade; i++) block += certs;
    kbnode_ptr kb(test::first_keyblock(block));
    for (key_node* k = kb.get(); k; k = k->next)
      if (k->pkt->pkttype == PKT_SIGNATURE)
        k->pkt->pkt.signature->sig_flags |= SIG_FLAG_CHECKED | SIG_FLAG_VALID;
    auto start = std::chrono::steady_clock::now();
    trustdb_mark_usable_certs(kb.get(), kb->next, target.keyid, nullptr, current_time(), nullptr);
    double s = seconds_since(start);
    int usable = 0;
    for (key_node* k = kb.get(); k; k = k->next)
      if (k->user_flag & MARK_CERT_USABLE) usable++;
    std::printf("%6d certifications: %.4f s, %d usable\n", count, s, usable);
    per_cert[n++] = s / count;
    ok = ok && usable == kSigners;
  }
  std::printf("seconds per certification: %.2e %.2e %.2e (100,000 against 1,000: %.1fx)\n",
              per_cert[0], per_cert[1], per_cert[2], per_cert[2] / per_cert[0]);
  if (!ok) std::printf("FAILED: one usable certification per signer\n");
  return ok ? 0 : 1;
}
