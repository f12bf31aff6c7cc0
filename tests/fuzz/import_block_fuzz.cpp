// libFuzzer harness of the import's block reader: the input is what an
// import reads (after its first byte, which chooses whether the armor
// filter reads it as key blocks). Every block read must start with a
// primary key, or be a lone key revocation, and hold no trust packet;
// the reader must end with 0, -1 or one of its codes, never run past its
// compression limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keymgmt/import.h"
#include "openpgp/armor.h"
#include "openpgp/kbnode.h"
#include "openpgp/parse-packet.h"
#include "runtime/errors.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/script_filter.h"

namespace {

using namespace ovk;

// The program ends on a garbled length; here it is one more bad packet.
void ignore_garbled() {}

// Blocks read per input; each read consumes at least one packet.
constexpr int MAX_BLOCKS = 1000;

void check_block(key_node* kb) {
  int first = kb->pkt->pkttype;
  if (first == PKT_SIGNATURE) {
    if (kb->next || kb->pkt->pkt.signature->sig_class != 0x20) std::abort();
    return;
  }
  if (first != PKT_PUBLIC_KEY && first != PKT_SECRET_KEY) std::abort();
  for (key_node* n = kb->next; n; n = n->next) {
    int t = n->pkt->pkttype;
    if (t == PKT_TRUST || t == PKT_PUBLIC_KEY || t == PKT_SECRET_KEY || t == PKT_COMPRESSED ||
        t == PKT_PLAINTEXT || t == PKT_ENCRYPTED || t == PKT_ENCRYPTED_MDC || t == PKT_MARKER)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::secure_pool();
  set_packet_garbled_handler(ignore_garbled);
  if (!size) return 0;
  bool armored = data[0] & 1;
  iobuf* inp = test::memory_input(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (armored) {
    armor_context* afx = armor_context_new();
    afx->keyblocks_only = 1;
    if (push_armor_filter(afx, inp)) std::abort();
    armor_context_release(afx);
  }
  read_block_state* st = read_block_state_new();
  for (int i = 0; i < MAX_BLOCKS; i++) {
    key_node* kb = nullptr;
    int rc = read_block(inp, st, &kb);
    if (rc == -1) break;
    if (rc) {
      if (kb || (rc != ERR_INVALID_KEYRING && rc != ERR_UNKNOWN_COMPRESS_ALGORITHM)) std::abort();
      break;
    }
    if (!kb) std::abort();
    check_block(kb);
    key_node_release(kb);
  }
  read_block_state_free(st);
  (void)iobuf_close(inp);  // input: nothing to flush
  fuzz::secure_pool_released();
  return 0;
}
