// libFuzzer harness of the revocation reasons shown for a key: the input
// is read as a key block, and the reasons of its revocations are logged
// for the primary key and for each subkey, as signature verification does
// for the key of a signature.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frontend/pkclist.h"
#include "openpgp/kbnode.h"
#include "openpgp/parse-packet.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/memory_keydb.h"  // first_keyblock

namespace {

using namespace ovk;

// A garbled packet ends the program as specified; here it is one more
// malformed input.
void ignore_garbled() {}

void run(const uint8_t* data, size_t size) {
  kbnode_ptr kb(test::first_keyblock(std::string(reinterpret_cast<const char*>(data), size)));
  if (!kb || kb->pkt->pkttype != PKT_PUBLIC_KEY) return;
  for (key_node* n = kb.get(); n; n = n->next) {
    int t = n->pkt->pkttype;
    if (t == PKT_PUBLIC_KEY || t == PKT_PUBLIC_SUBKEY)
      show_block_revocation_reason(kb.get(), n->pkt->pkt.public_key, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::secure_pool();
  set_packet_garbled_handler(ignore_garbled);
  run(data, size);
  fuzz::secure_pool_released();
  return 0;
}
