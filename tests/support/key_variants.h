// Distinct key blocks made from the peers' certificates, for the key-ring
// tests, harness seeds and benchmarks: variant k of a certificate has every
// key created k seconds later, so its key IDs and fingerprints are its own
// (its signatures no longer verify, which no key-ring operation checks).
// Header-only, so that the benchmarks use it without the test library.
#pragma once

#include <cstdint>
#include <string>

#include "openpgp/free-packet.h"
#include "openpgp/kbnode.h"
#include "openpgp/keyring.h"
#include "openpgp/parse-packet.h"
#include "runtime/iobuf.h"
#include "runtime/memory.h"

namespace ovk::test {

// The packets of `bytes` (one key block) as a block, keys moved k seconds
// later; NULL when the bytes do not parse.
inline key_node* key_variant(const std::string& bytes, uint32_t k) {
  iobuf_ptr inp(iobuf_temp_with_content(bytes.data(), bytes.size()));
  kbnode_ptr root;
  for (;;) {
    auto* pkt = static_cast<packet*>(xmalloc(sizeof(packet)));
    packet_ptr holder(pkt);
    init_packet(pkt);
    int rc = parse_next_packet(inp.get(), pkt);
    if (rc == -1) break;
    if (rc) return nullptr;
    if (pkt->pkttype == PKT_PUBLIC_KEY || pkt->pkttype == PKT_PUBLIC_SUBKEY)
      pkt->pkt.public_key->created += k;
    if (pkt->pkttype == PKT_SECRET_KEY || pkt->pkttype == PKT_SECRET_SUBKEY)
      pkt->pkt.secret_key->created += k;
    key_node* n = key_node_new(holder.release());
    if (!root)
      root.reset(n);
    else
      key_node_append(root.get(), n);
  }
  return root.release();
}

// The block as a key ring stores it (trust packets after signatures).
inline std::string ring_bytes(key_node* kb) {
  iobuf_ptr out(iobuf_temp());
  if (keyring_write_keyblock(out.get(), kb)) return {};
  return std::string(reinterpret_cast<const char*>(out->d.data), out->d.len);
}

}  // namespace ovk::test
