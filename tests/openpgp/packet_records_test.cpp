// Freeing, copying and comparing payload records: the drain that keeps a
// data packet's stream in step, counted user IDs, and copies whose derived
// pointers and texts belong to the copy.
#include "openpgp/free-packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/mpi/mpicoder.h"
#include "openpgp/parse-packet.h"
#include "openpgp/sig-subpkt.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "tests/support/capture.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/script_filter.h"
#include "tests/support/secure_pool.h"

namespace ovk {
namespace {

using namespace test;

const std::string NEXT = new_packet(13, "next");

user_id* new_uid(const char* name) {
  size_t n = std::strlen(name);
  auto* u = static_cast<user_id*>(xcalloc(1, sizeof(user_id) + n + 1));
  u->ref = 1;
  u->len = static_cast<int>(n);
  std::memcpy(u->name, name, n + 1);
  return u;
}

// Secret keys are copied into the secure pool.
using PacketRecords = test::secure_pool_test;

int parse_one(iobuf* inp, packet* pkt) {
  init_packet(pkt);
  return parse_packet(inp, pkt, PARSE_ALL, nullptr, nullptr, nullptr, 0, "t", "f", 1);
}

TEST_F(PacketRecords, FreeEmptyPacketDoesNothing) {
  mpi_debug_flag = 1;
  packet pkt;
  init_packet(&pkt);
  pkt.pkttype = PKT_SIGNATURE;
  fd_capture err(2);
  free_packet(&pkt);
  free_packet(nullptr);
  EXPECT_EQ(err.release(), "");
  mpi_debug_flag = 0;
}

// Freeing a data packet whose body was never read consumes exactly that
// body, whatever its framing, and the next parse finds the next packet.
TEST_F(PacketRecords, FreeingDataPacketsDrainsTheirBody) {
  std::string literal = "b" + std::string(1, '\0') + be32_bytes(1) + std::string(100, 'L');
  const std::string streams[] = {
      new_packet(11, literal),
      new_packet(9, std::string(40, 'E')),
      // The length of a type-18 body counts the version byte read already.
      new_packet(18, "\x01" + std::string(40, 'M')),
      bytes({0xCB, 0xE9}) + literal + std::string(512 - literal.size(), 'x') + bytes({0}),
  };
  for (const std::string& s : streams) {
    iobuf_ptr inp(memory_input(s + NEXT));
    packet pkt;
    ASSERT_EQ(parse_one(inp.get(), &pkt), 0);
    free_packet(&pkt);
    EXPECT_EQ(pkt.pkt.generic, nullptr);
    ASSERT_EQ(parse_one(inp.get(), &pkt), 0);
    EXPECT_EQ(pkt.pkttype, PKT_USER_ID);
    free_packet(&pkt);
  }
}

TEST_F(PacketRecords, UserIdReferences) {
  user_id* uid = new_uid("Alice");
  auto* pk = static_cast<public_key*>(xcalloc(1, sizeof(public_key)));
  pk->pubkey_algo = 1;
  pk->public_mpis[0] = mpi_alloc_set_ui(77);
  pk->public_mpis[1] = mpi_alloc_set_ui(3);
  pk->lookup_uid = uid;
  public_key* copy = copy_public_key(nullptr, pk);
  EXPECT_EQ(uid->ref, 2);
  EXPECT_EQ(compare_public_keys(pk, copy), 0);
  EXPECT_NE(copy->public_mpis[0], pk->public_mpis[0]);
  free_public_key(pk);
  EXPECT_EQ(uid->ref, 1);
  free_public_key(copy);
  EXPECT_DEATH(
      {
        user_id* u = new_uid("x");
        u->ref = 0;
        release_user_id(u);
      },
      "this is a bug");
}

TEST_F(PacketRecords, ReleaseUnknownAlgorithmKey) {
  auto* pk = static_cast<public_key*>(xcalloc(1, sizeof(public_key)));
  pk->pubkey_algo = 99;
  pk->public_mpis[0] = mpi_set_opaque(nullptr, xstrdup("opaque"), 6);
  release_public_key_fields(pk);
  EXPECT_EQ(pk->public_mpis[0], nullptr);
  release_public_key_fields(pk);
  // An algorithm without public MPIs never compares equal.
  EXPECT_EQ(compare_public_keys(pk, pk), -1);
  free_public_key(pk);
}

TEST_F(PacketRecords, CompareUserIds) {
  user_id* a = new_uid("Alice");
  user_id* b = new_uid("Alicf");
  user_id* attr = new_uid("");
  attr->attribute_data = static_cast<uint8_t*>(xmalloc(3));
  std::memcpy(attr->attribute_data, "\x02\x01z", 3);
  attr->attribute_len = 3;
  EXPECT_EQ(compare_user_ids(a, a), 0);
  EXPECT_LT(compare_user_ids(a, b), 0);
  EXPECT_EQ(compare_user_ids(a, attr), 1);
  EXPECT_EQ(compare_user_ids(attr, a), 1);
  release_user_id(a);
  release_user_id(b);
  release_user_id(attr);
}

// A copied signature owns everything it points to: its revokers point into
// its own hashed area and its regular expression is its own text, so the
// source can go first.
TEST_F(PacketRecords, CopiedSignatureOwnsItsDerivedFields) {
  std::string rk = bytes({0x80, 17}) + std::string(20, 'f');
  std::string hashed = subpacket(5, bytes({1, 60})) + subpacket(6, "re") + subpacket(12, rk);
  std::string body = v4_signature(0x1F, 17, hashed, "", wire_mpi("\x71") + wire_mpi("\x72"));
  iobuf_ptr inp(memory_input(new_packet(2, body)));
  packet pkt;
  ASSERT_EQ(parse_one(inp.get(), &pkt), 0);
  signature* src = pkt.pkt.signature;
  ASSERT_EQ(src->revoker_count, 1);
  signature* copy = copy_signature(nullptr, src);
  free_packet(&pkt);
  ASSERT_EQ(copy->revoker_count, 1);
  const uint8_t* r = reinterpret_cast<const uint8_t*>(copy->revokers[0]);
  EXPECT_GE(r, copy->hashed->data);
  EXPECT_LT(r, copy->hashed->data + copy->hashed->len);
  EXPECT_EQ(std::memcmp(r, rk.data(), 22), 0);
  EXPECT_STREQ(copy->trust_regexp, "re");
  signature* again = copy_signature(nullptr, copy);
  EXPECT_EQ(compare_signatures(copy, again), 0);
  free_signature(copy);
  EXPECT_STREQ(again->trust_regexp, "re");
  free_signature(again);
}

TEST_F(PacketRecords, CopySecretKeyAndPrefs) {
  auto* sk = static_cast<secret_key*>(xcalloc(1, sizeof(secret_key)));
  sk->pubkey_algo = 1;
  sk->skey[0] = mpi_alloc_set_ui(5);
  sk->skey[1] = mpi_alloc_set_ui(3);
  secret_key* copy = copy_secret_key(nullptr, sk);
  EXPECT_EQ(compare_secret_keys(sk, copy), 0);
  mpi_set_ui(copy->skey[1], 4);
  EXPECT_EQ(compare_secret_keys(sk, copy), -1);
  copy = copy_secret_key(copy, sk);
  EXPECT_EQ(compare_secret_keys(sk, copy), 0);
  free_secret_key(sk);
  free_secret_key(copy);
  pref_item prefs[] = {{1, 9}, {2, 8}, {0, 0}};
  xptr<pref_item> p(copy_pref_list(prefs));
  EXPECT_EQ(p.get()[1].value, 8);
  EXPECT_EQ(p.get()[2].type, 0);
  EXPECT_EQ(copy_pref_list(nullptr), nullptr);
}

}  // namespace
}  // namespace ovk
