// Test set-up only: the key database of the tests and benchmarks of key
// lookup and signature checking, as one public key ring in a scratch
// directory of the process that every add rewrites and registers again
// (the only resource of the key database while it is in use).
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
