// Test set-up only: a key database held in memory, for the tests and
// benchmarks of key lookup and signature checking until key rings can be
// set up in a test home. Its key-database entry points are weak symbols,
// so that the real key database takes their place where it is linked.
// Searches by key ID and fingerprint (of any key of a block), first and
// next; no user-ID modes.
#pragma once

#include <cstddef>
#include <string>

#include "openpgp/kbnode.h"

namespace ovk::test {

// Adds every key block of `bytes` (binary packets; a new block at each
// primary public key).
void memory_keydb_add(const std::string& bytes);
// Forgets every block and zeroes the read count.
void memory_keydb_clear();
// Blocks read through keydb_get_keyblock since the last clear.
size_t memory_keydb_reads();

// The first key block of `bytes` as a new chain (NULL when none parses).
// Literal, compressed and encrypted packets are passed over in both.
key_node* first_keyblock(const std::string& bytes);
// Every packet of `bytes` as one chain, whatever the key blocks.
key_node* parse_packets(const std::string& bytes);

}  // namespace ovk::test
