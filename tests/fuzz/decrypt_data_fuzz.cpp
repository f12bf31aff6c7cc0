// libFuzzer harness of the encrypted data reader: the first byte picks the
// cipher (low four bits) and whether the key counts as a passphrase key
// (bit 4); the rest is a packet stream whose encrypted packets are
// decrypted with a fixed key of that cipher (bytes 1, 2, 3, ...). The
// packets inside are parsed and freed, and encrypted ones among them are
// decrypted in turn, a few levels deep.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/cipher.h"
#include "frontend/services.h"
#include "openpgp/encrypt-data.h"
#include "openpgp/free-packet.h"
#include "openpgp/parse-packet.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/secmem.h"
#include "tests/support/script_filter.h"

namespace ovk {

namespace {

constexpr int MAX_PACKETS = 10000;
constexpr int MAX_DEPTH = 3;
const int CIPHERS[] = {CIPHER_ALGO_AES,      CIPHER_ALGO_3DES,        CIPHER_ALGO_CAST5,
                       CIPHER_ALGO_BLOWFISH, CIPHER_ALGO_AES192,      CIPHER_ALGO_AES256,
                       CIPHER_ALGO_TWOFISH,  CIPHER_ALGO_CAMELLIA128, CIPHER_ALGO_CAMELLIA256};
DEK* fuzz_dek = nullptr;
int depth = 0;

void run_packets(iobuf* inp) {
  for (int i = 0; i < MAX_PACKETS; i++) {
    packet pkt;
    init_packet(&pkt);
    int rc = parse_next_packet(inp, &pkt);
    if (!rc && (pkt.pkttype == PKT_ENCRYPTED || pkt.pkttype == PKT_ENCRYPTED_MDC) &&
        depth < MAX_DEPTH) {
      depth++;
      (void)decrypt_data(nullptr, pkt.pkt.encrypted, fuzz_dek);
      depth--;
    }
    free_packet(&pkt);
    if (rc == -1) break;
  }
}

}  // namespace

int process_packets(packet_context* /*parent*/, iobuf* a) {
  run_packets(a);
  return 0;
}

}  // namespace ovk

namespace {

using namespace ovk;

void ignore_garbled() {}

bool set_up() {
  int fd = open("/dev/null", O_WRONLY | O_APPEND);
  log_set_logfile(nullptr, fd);
  set_packet_garbled_handler(ignore_garbled);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = set_up();
  (void)ready;
  if (!size) return 0;
  secmem_test_reset();
  secmem_init(32768);
  dek_ptr dek(dek_alloc());
  dek->algo = CIPHERS[(data[0] & 0x0F) % (sizeof CIPHERS / sizeof CIPHERS[0])];
  dek->keylen = static_cast<int>(cipher_algo_keylen(dek->algo) / 8);
  for (int i = 0; i < dek->keylen; i++) dek->key[i] = static_cast<unsigned char>(i + 1);
  dek->from_passphrase = (data[0] >> 4) & 1;
  fuzz_dek = dek.get();
  iobuf* inp =
      test::memory_input(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  run_packets(inp);
  (void)iobuf_close(inp);
  fuzz_dek = nullptr;
  dek.reset();
  // Every context, handle and key of the run has been given back.
  secmem_stats st = secmem_get_stats();
  if (st.blocks_in_use || st.scratch_in_use) std::abort();
  return 0;
}
