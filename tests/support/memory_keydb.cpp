#include "tests/support/memory_keydb.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "openpgp/free-packet.h"
#include "openpgp/keydb.h"
#include "openpgp/keyid.h"
#include "openpgp/keydesc.h"
#include "openpgp/parse-packet.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/memory.h"

namespace ovk::test {

namespace {

// The key ring behind the "memory" key database: one file in a scratch
// directory of this process, rewritten and registered again on each add.
std::string ring_bytes;
size_t reads_before = 0;
bool registered = false;

const std::string& ring_dir() {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/ovk-test-ring-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    std::atexit([] {
      std::remove((dir + "/pubring.ovk").c_str());
      std::remove((dir + "/pubring.ovk.lock").c_str());
      rmdir(dir.c_str());
    });
  }
  return dir;
}

std::string ring_path() { return ring_dir() + "/pubring.ovk"; }

void register_ring() {
  if (registered) keydb_test_reset();
  {
    std::FILE* fp = std::fopen(ring_path().c_str(), "wb");
    if (!fp) std::abort();
    std::fwrite(ring_bytes.data(), 1, ring_bytes.size(), fp);
    std::fclose(fp);
  }
  if (keydb_register_resource(ring_path().c_str(), KEYDB_ADD_PRIMARY, 0)) std::abort();
  registered = true;
}

// Packets of `bytes` appended as nodes; stops at the end or a parse error.
key_node* parse_chain(const std::string& bytes, bool one_block) {
  iobuf_ptr inp(iobuf_temp_with_content(bytes.data(), bytes.size()));
  key_node* root = nullptr;
  // A bound on what one call reads, so that no input keeps it going.
  for (int results = 0; results < 100000; results++) {
    auto* pkt = static_cast<packet*>(xmalloc(sizeof(packet)));
    init_packet(pkt);
    int rc = parse_next_packet(inp.get(), pkt);
    if (rc) {
      packet_ptr drop(pkt);  // a failed parse may leave a payload behind
      if (rc == -1) break;
      continue;
    }
    // Packets whose body streams from the input are read with it or not at all.
    int t = pkt->pkttype;
    if (t == PKT_PLAINTEXT || t == PKT_COMPRESSED || t == PKT_ENCRYPTED || t == PKT_ENCRYPTED_MDC) {
      packet_ptr drop(pkt);
      continue;
    }
    if (one_block && root && pkt->pkttype == PKT_PUBLIC_KEY) {
      packet_ptr drop(pkt);
      break;
    }
    key_node* n = key_node_new(pkt);
    if (!root)
      root = n;
    else
      key_node_append(root, n);
  }
  return root;
}

}  // namespace

void memory_keydb_add(const std::string& bytes) {
  ring_bytes += bytes;
  register_ring();
}

void memory_keydb_clear() {
  if (registered) keydb_test_reset();
  registered = false;
  ring_bytes.clear();
  std::remove(ring_path().c_str());
  reads_before = keydb_test_blocks_read();
}

size_t memory_keydb_reads() { return keydb_test_blocks_read() - reads_before; }

key_node* first_keyblock(const std::string& bytes) { return parse_chain(bytes, true); }
key_node* parse_packets(const std::string& bytes) { return parse_chain(bytes, false); }

}  // namespace ovk::test

