// Builders of OpenPGP packets for the tests of the packet layer, and a
// driver that parses a whole stream and collects what it gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovk::test {

std::string bytes(std::initializer_list<int> list);
std::string be32_bytes(uint32_t v);
std::string be16_bytes(unsigned v);
// A new-format length, shortest form.
std::string new_length(size_t n);
std::string new_packet(int tag, const std::string& body);
// An old-format packet; lentype 0, 1, 2 or 3 (indeterminate).
std::string old_packet(int tag, const std::string& body, int lentype);
// A subpacket: length, type (with 0x80 when critical), data.
std::string subpacket(int type, const std::string& data, bool critical = false);
// An MPI in wire form of the given big-endian magnitude.
std::string wire_mpi(const std::string& magnitude);
// A version 4 signature body.
std::string v4_signature(int sigclass, int algo, const std::string& hashed,
                         const std::string& unhashed, const std::string& mpis);

struct parsed_stream {
  std::vector<int> types;   // pkttype of each packet parsed (after a result of 0)
  std::vector<int> results; // every result but the final -1
  std::string listing;      // list-mode output (when asked)
  std::string log;          // what the logger wrote
};

// Parses every packet of `data` with parse_packet (PARSE_ALL), freeing each;
// with `list` in list mode. Stops at -1 or after 1000 results.
parsed_stream parse_stream(const std::string& data, bool list);

}  // namespace ovk::test

namespace ovk {
struct key_node;
}

namespace ovk::test {

// The body of a version 4 RSA public key whose modulus is derived from
// `seed` (distinct seeds, distinct keys).
std::string v4_rsa_key_body(uint32_t created, uint32_t seed);
// A version 3 RSA public key body (validity 0) with the given modulus.
std::string v3_rsa_key_body(uint32_t created, const std::string& modulus);
// A secret key body over a public RSA key body: unprotected secret MPIs,
// or with `stub` no secret part (S2K mode 1001).
std::string rsa_secret_key_body(const std::string& public_body, bool stub);
// The key ID {high, low} of a public (tag 6 or 14) key body.
void key_body_keyid(const std::string& public_body, uint32_t keyid[2]);
// Every packet of `data` as a key block (NULL when a packet does not parse).
key_node* parse_keyblock(const std::string& data);

}  // namespace ovk::test
