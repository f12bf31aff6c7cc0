// A key ring in a fresh directory for the key-ring and key-database tests,
// with distinct blocks made from the peers' certificates (key_variants.h)
// and what the tests compare against: fingerprints, key IDs, user IDs.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "openpgp/kbnode.h"
#include "openpgp/keyring.h"
#include "tests/support/capture.h"

namespace ovk::test {

struct block_info {
  uint8_t fpr[20];
  uint32_t keyid[2];
  std::vector<std::array<uint32_t, 2>> subkeys;
  std::vector<std::string> uids;
};

// The certificates the blocks come from: the four public ones, or the two
// secret keys without a passphrase-protected part that matters here.
const std::vector<std::string>& fixture_certs(bool secret);

// What the tests check a block against.
block_info describe_block(key_node* kb);
// "%02X" of each byte.
std::string hex(const uint8_t* p, size_t n);
// The zero-padded fingerprint of the block's primary key in hex.
std::string primary_fpr(key_node* kb);

class ring_fixture {
 public:
  // Resets the key database and registers `name` (created empty) in a
  // fresh directory with the key-ring layer.
  explicit ring_fixture(bool secret = false, const char* name = "pubring.ovk");
  ~ring_fixture();
  ring_fixture(const ring_fixture&) = delete;
  ring_fixture& operator=(const ring_fixture&) = delete;

  // Block i: certificate i % count moved by k + (i / count) seconds.
  key_node* block(int i, uint32_t k = 0) const;
  std::string bytes(int i, uint32_t k = 0) const;
  // The bytes of block i's first packet (its primary key) in the ring.
  size_t first_packet_size(int i) const;
  void write_ring(std::initializer_list<int> blocks) const;
  void write_file(const std::string& content) const;
  keyring_handle* handle() const;
  std::string tmp() const;
  std::string bak() const;

  temp_dir dir;
  std::string ring;
  keyring_resource* token = nullptr;
  bool secret;
  std::vector<block_info> info;  // of blocks 0 .. 3
};

}  // namespace ovk::test
