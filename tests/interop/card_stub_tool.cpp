// A test-only program that writes the secret key ring of a key whose
// subkeys live on a card: from a public key (binary packets), the primary
// key becomes a secret key without secret parts (S2K mode 1001) and every
// subkey a stub diverted to the card (mode 1002, the card's serial number
// in the IV); user IDs and signatures are copied as they are.
//
//   ovk_card_stub_tool SERIALHEX IN OUT
//
// Exit status 0 on success, 1 on any failure (with a message on stderr).
#include <cstdio>
#include <cstring>

#include "openpgp/build-packet.h"
#include "openpgp/free-packet.h"
#include "openpgp/packet.h"
#include "openpgp/parse-packet.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "runtime/strgutil.h"

namespace {

using namespace ovk;

int fail(const char* what, int rc) {
  std::fprintf(stderr, "ovk_card_stub_tool: %s: %s\n", what, error_code_text(rc));
  return 1;
}

// The secret-key packet standing for the public key in `pkt`.
void make_stub(packet* pkt, const unsigned char* serial, size_t serial_len) {
  public_key* pk = pkt->pkt.public_key;
  auto* sk = static_cast<secret_key*>(xmalloc_secure_zeroed(sizeof(secret_key)));
  fill_secret_key_from_public(pk, sk);
  sk->created = pk->created;
  sk->version = pk->version;
  for (int i = 0; i < pubkey_public_mpi_count(pk->pubkey_algo); i++) sk->skey[i] = mpi_copy(pk->public_mpis[i]);
  sk->is_protected = 1;
  bool primary = pkt->pkttype == PKT_PUBLIC_KEY;
  sk->protect.s2k.mode = primary ? S2K_MODE_DUMMY : S2K_MODE_DIVERT_TO_CARD;
  sk->protect.s2k.hash_algo = 2;
  if (!primary) {
    sk->protect.ivlen = static_cast<uint8_t>(serial_len);
    std::memcpy(sk->protect.iv, serial, serial_len);
  }
  free_packet(pkt);
  pkt->pkttype = primary ? PKT_SECRET_KEY : PKT_SECRET_SUBKEY;
  pkt->pkt.secret_key = sk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ovk_card_stub_tool SERIALHEX IN OUT\n");
    return 1;
  }
  secmem_init(32768);
  unsigned char serial[16];
  size_t serial_len = std::strlen(argv[1]) / 2;
  if (serial_len > sizeof serial || std::strlen(argv[1]) % 2) return fail(argv[1], ERR_INVALID_ARGUMENT);
  for (size_t i = 0; i < serial_len; i++) {
    int b = hex_pair_to_byte(argv[1] + 2 * i);
    if (b < 0) return fail(argv[1], ERR_INVALID_ARGUMENT);
    serial[i] = static_cast<unsigned char>(b);
  }
  iobuf_ptr in(iobuf_open(argv[2]));
  if (!in) return fail(argv[2], ERR_FILE_OPEN);
  iobuf_ptr out(iobuf_create(argv[3]));
  if (!out) return fail(argv[3], ERR_FILE_CREATE);
  for (;;) {
    packet pkt;
    init_packet(&pkt);
    int rc = parse_next_packet(in.get(), &pkt);
    if (rc == -1) break;
    if (rc) return fail("reading", rc);
    if (pkt.pkttype == PKT_PUBLIC_KEY || pkt.pkttype == PKT_PUBLIC_SUBKEY)
      make_stub(&pkt, serial, serial_len);
    rc = build_packet(out.get(), &pkt);
    free_packet(&pkt);
    if (rc) return fail("writing", rc);
  }
  return 0;
}
