// libFuzzer harness of self-signature merging and key signature checking:
// the input is read as a key block; a public block is merged and each of
// its signatures checked, a secret block gets its expiry merge. The merged
// records must hold values the rest of the program can use.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/pubkey.h"
#include "openpgp/getkey.h"
#include "openpgp/parse-packet.h"
#include "openpgp/selfsig.h"
#include "openpgp/sigcheck.h"
#include "runtime/errors.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/memory_keydb.h"

namespace {

using namespace ovk;

// A garbled packet ends the program as specified; here it is one more
// malformed input.
void ignore_garbled() {}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void run(const uint8_t* data, size_t size) {
  kbnode_ptr kb(test::first_keyblock(std::string(reinterpret_cast<const char*>(data), size)));
  if (!kb) return;
  int first = kb->pkt->pkttype;
  if (first != PKT_PUBLIC_KEY && first != PKT_SECRET_KEY) return;
  getkey_merge_keyblock_selfsigs(kb.get());
  if (first != PKT_PUBLIC_KEY) return;
  public_key* pk = kb->pkt->pkt.public_key;
  check(pk->usage & PUBKEY_USAGE_CERT);
  check(pk->revocation_state >= 0 && pk->revocation_state <= 2);
  check(pk->revoker_count >= 0 && (pk->revoker_count == 0 || pk->revokers));
  for (key_node* n = kb.get(); n; n = n->next) {
    if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) check(n->pkt->pkt.public_key->back_signature <= 2);
    if (n->pkt->pkttype != PKT_SIGNATURE) continue;
    int self = 0;
    int rc = sigcheck_key_signature(kb.get(), n, &self);
    check(self == 0 || self == 1);
    // A second check answers the same from the cache.
    if (rc == 0 || rc == ERR_BAD_SIGNATURE)
      check(sigcheck_key_signature(kb.get(), n, nullptr) == rc);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::secure_pool();
  set_packet_garbled_handler(ignore_garbled);
  test::memory_keydb_clear();
  getkey_test_reset();
  run(data, size);
  getkey_test_reset();
  fuzz::secure_pool_released();
  return 0;
}
