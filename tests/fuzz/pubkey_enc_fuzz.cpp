// libFuzzer harness of public-key session-key decryption against a fixed
// secret key (the unprotected encryption subkey of tests/data/interop/
// js-alice.key, RSA 2048). The first byte picks the mode: even, the rest
// is a packet stream whose session-key packets are decrypted with the key
// and their frames checked; odd, the rest is a decrypted frame checked
// as it stands. Nothing may crash, and every secure block of the run is
// given back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/rsa.h"
#include "frontend/pubkey-enc.h"
#include "frontend/seckey-cert.h"
#include "openpgp/free-packet.h"
#include "openpgp/kbnode.h"
#include "openpgp/keyid.h"
#include "openpgp/parse-packet.h"
#include "openpgp/seskey.h"
#include "runtime/iobuf.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/capture.h"
#include "tests/support/openpgp_packets.h"

namespace ovk {
namespace {

constexpr int MAX_PACKETS = 100;

// The key's bytes, read once; the key is parsed anew in each run's pool.
const std::string& key_bytes() {
  static const std::string bytes = test::read_file(test::data_path("interop/js-alice.key"));
  return bytes;
}

secret_key_ptr fixed_key() {
  kbnode_ptr kb(test::parse_keyblock(key_bytes()));
  for (key_node* n = kb.get(); n; n = n->next)
    if (n->pkt->pkttype == PKT_SECRET_SUBKEY)
      return secret_key_ptr(copy_secret_key(nullptr, n->pkt->pkt.secret_key));
  std::abort();
}

// A garbled stream ends the program; here the next run goes on.
void ignore_garbled() {}

void decrypt_packets(const std::string& stream) {
  set_packet_garbled_handler(ignore_garbled);
  secret_key_ptr sk = fixed_key();
  uint32_t keyid[2];
  keyid_from_secret_key(sk.get(), keyid);
  iobuf_ptr in(iobuf_temp_with_content(stream.data(), stream.size()));
  for (int i = 0; i < MAX_PACKETS; i++) {
    packet pkt{};
    int rc = parse_packet(in.get(), &pkt, PARSE_ALL, nullptr, nullptr, nullptr, 0, "fuzz",
                          __FILE__, __LINE__);
    if (rc == -1) break;
    if (!rc && pkt.pkttype == PKT_PUBKEY_ENC) {
      dek_ptr dek(dek_alloc());
      (void)get_it(pkt.pkt.pubkey_enc, dek.get(), sk.get(), keyid);  // any result will do
    }
    free_packet(&pkt);
  }
}

}  // namespace
}  // namespace ovk

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovk;
  fuzz::secure_pool();
  fuzz::input in{data, size};
  bool frame_only = in.byte() & 1;
  std::string rest = in.rest();
  if (frame_only) {
    dek_ptr dek(dek_alloc());
    (void)check_session_key_frame(reinterpret_cast<const unsigned char*>(rest.data()),
                                  rest.size(), dek.get());  // any result will do
  } else {
    decrypt_packets(rest);
  }
  rsa_test_release_spare();  // RSA keeps its blinding bytes across calls
  fuzz::secure_pool_released();
  return 0;
}
