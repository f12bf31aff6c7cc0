// The packet writer: header forms and every length boundary, each packet
// type byte for byte, partial-body mode, literal packets and their sizes,
// write failures, and the internal errors of records it cannot write.
#include "openpgp/build-packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "tests/support/capture.h"
#include "tests/support/mpi_values.h"
#include "tests/support/packet_fixture.h"
#include "tests/support/script_filter.h"
#include "tests/support/secure_pool.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using namespace test;

class BuildPacketTest : public packet_layer_test {
 protected:
  void TearDown() override {
    build_packet_test_watch_freed(nullptr);
    packet_layer_test::TearDown();
  }
};

// An output record whose bytes a filter collects.
struct sink {
  script_filter filter;
  iobuf* out = iobuf_temp();
  sink() { EXPECT_EQ(iobuf_push_filter(out, script_filter_fn, &filter), 0); }
  ~sink() {
    if (out) (void)iobuf_close(out);
  }
  // Closes the output; everything written, in hex.
  std::string hex() {
    EXPECT_EQ(iobuf_close(out), 0);
    out = nullptr;
    return to_hex(reinterpret_cast<const unsigned char*>(filter.flushed.data()),
                  filter.flushed.size());
  }
};

// A packet with a zeroed payload of `size` bytes, freed by free_packet.
template <typename T>
T* payload(packet* pkt, int type, size_t extra = 0) {
  init_packet(pkt);
  pkt->pkttype = type;
  auto* p = static_cast<T*>(xmalloc_zeroed(sizeof(T) + extra));
  pkt->pkt.generic = p;
  return p;
}

mpi* value(const char* hex, bool secure = false) { return mpi_from_text(hex, secure).release(); }

mpi* opaque(const std::string& hex) {
  std::vector<unsigned char> b = hex_bytes(hex);
  void* data = xmalloc(b.size() ? b.size() : 1);
  if (!b.empty()) std::memcpy(data, b.data(), b.size());
  return mpi_set_opaque(nullptr, data, static_cast<unsigned>(b.size()));
}

// The bytes build_packet writes for `pkt`, in hex; the result must be `rc`.
std::string built(packet* pkt, int rc = 0) {
  sink s;
  EXPECT_EQ(build_packet(s.out, pkt), rc);
  return s.hex();
}

std::string rep(const std::string& hex, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += hex;
  return s;
}

// ---- headers ----

TEST_F(BuildPacketTest, HeaderFormsAtEveryLengthBoundary) {
  struct row {
    int ctb;
    uint32_t len;
    int hdrlen;
    const char* hex;
  };
  const row rows[] = {
      // New form: 1, 2 and 5 length bytes.
      {0xCB, 1, 0, "CB01"},
      {0xCB, 191, 0, "CBBF"},
      {0xCB, 192, 0, "CBC000"},
      {0xCB, 200, 0, "CBC008"},
      {0xCB, 8383, 0, "CBDFFF"},
      {0xCB, 8384, 0, "CBFF000020C0"},
      {0xCB, 0xFFFFFFFF, 0, "CBFFFFFFFFFF"},
      // Old form, shortest: indeterminate for 0, then 1, 2 and 4 bytes.
      {0xAC, 0, 0, "AF"},
      {0x88, 1, 0, "8801"},
      {0x88, 255, 0, "88FF"},
      {0x88, 256, 0, "890100"},
      {0x88, 65535, 0, "89FFFF"},
      {0x88, 65536, 0, "8A00010000"},
      // Old form with a header length to keep.
      {0xB4, 0, 2, "B400"},
      {0xB4, 255, 2, "B4FF"},
      {0xB4, 256, 2, "B600000100"},
      {0x98, 14, 3, "99000E"},
      {0x98, 65535, 3, "99FFFF"},
      {0x98, 65536, 3, "9A00010000"},
      {0x98, 14, 5, "9A0000000E"},
      {0x98, 14, 6, "9A0000000E"},
  };
  for (const row& r : rows) {
    sink s;
    EXPECT_EQ(write_packet_header(s.out, r.ctb, r.len, r.hdrlen), 0);
    EXPECT_EQ(s.hex(), r.hex) << std::hex << r.ctb << " " << std::dec << r.len << " " << r.hdrlen;
  }
}

TEST_F(BuildPacketTest, NewFormWithoutLengthStartsPartialBodies) {
  sink s;
  ASSERT_EQ(write_packet_header(s.out, 0xCB, 0, 0), 0);
  // 600 body bytes: a 512-byte chunk, then the final 88 bytes when the
  // block filter is popped.
  ASSERT_EQ(iobuf_write(s.out, std::string(600, 'x').data(), 600), 0);
  ASSERT_EQ(set_partial_block_mode(s.out, 0), 0);
  EXPECT_EQ(s.hex(), "CB" "E9" + rep("78", 512) + "58" + rep("78", 88));
}

TEST_F(BuildPacketTest, NewFormWithHeaderLengthIsAnInternalError) {
  EXPECT_DEATH(
      {
        sink s;
        (void)write_packet_header(s.out, 0xCD, 10, 2);
      },
      "can't cope with hdrlen yet");
}

// ---- user IDs and attributes ----

TEST_F(BuildPacketTest, UserIdsAndAttributes) {
  struct row {
    std::string name;
    std::string prefix;
  };
  const row rows[] = {
      {std::string(40, 'a'), "B428"},
      {std::string(255, 'a'), "B4FF"},
      // A name of 256 bytes or more gets a 4-byte old-form length.
      {std::string(300, 'a'), "B60000012C"},
      {"", "B400"},
  };
  for (const row& r : rows) {
    packet pkt;
    auto* uid = payload<user_id>(&pkt, PKT_USER_ID, r.name.size() + 1);
    packet_payload_guard guard(&pkt);
    uid->ref = 1;
    uid->len = static_cast<int>(r.name.size());
    std::memcpy(uid->name, r.name.data(), r.name.size());
    EXPECT_EQ(built(&pkt), r.prefix + rep("61", r.name.size())) << r.name.size();
  }

  // An attribute is written as type 17 whatever type the record carries.
  for (int type : {PKT_USER_ID, PKT_ATTRIBUTE}) {
    packet pkt;
    auto* uid = payload<user_id>(&pkt, type, 1);
    packet_payload_guard guard(&pkt);
    uid->ref = 1;
    uid->attribute_data = static_cast<uint8_t*>(xmalloc(3));
    std::memcpy(uid->attribute_data, "\x01\x02\x03", 3);
    uid->attribute_len = 3;
    EXPECT_EQ(built(&pkt), "D103010203");
    // An empty one keeps a zero length instead of starting partial bodies,
    // which would take in the packets after it.
    uid->attribute_len = 0;
    EXPECT_EQ(built(&pkt), "D100");
    // Records carry attributes as type 13, which free_packet releases.
    pkt.pkttype = PKT_USER_ID;
  }
}

// ---- signatures and one-pass signatures ----

TEST_F(BuildPacketTest, Signatures) {
  packet pkt;
  auto* sig = payload<signature>(&pkt, PKT_SIGNATURE);
  packet_payload_guard guard(&pkt);
  sig->version = 4;
  sig->sig_class = 0x13;
  sig->pubkey_algo = 1;
  sig->digest_algo = 8;
  sig->hashed = static_cast<subpkt_area*>(xmalloc(sizeof(subpkt_area) + 8));
  sig->hashed->size = 8;
  sig->hashed->len = 3;
  std::memcpy(sig->hashed->data, "\x02\x03\x04", 3);
  sig->digest_start[0] = 0xAB;
  sig->digest_start[1] = 0xCD;
  sig->sig_mpis[0] = value("0x101");
  const std::string v4 = "04130108" "0003020304" "0000" "ABCD" "00090101";
  EXPECT_EQ(built(&pkt), "8811" + v4);
  // A v4 signature takes the CTB it is given.
  {
    sink s;
    EXPECT_EQ(write_signature_packet(s.out, 0xC2, sig), 0);
    EXPECT_EQ(s.hex(), "C211" + v4);
  }

  // Version 3 (and 0, written as 3): hashed length 5, class, time, key ID.
  // An RSA one gets CTB 0x89 and a 2-byte length even when asked for the
  // new form.
  for (int version : {3, 0}) {
    sig->version = static_cast<uint8_t>(version);
    sig->sig_class = 0;
    sig->created = 0x01020304;
    sig->keyid[0] = 0x11111111;
    sig->keyid[1] = 0x22222222;
    sig->digest_algo = 2;
    mpi_free(sig->sig_mpis[0]);
    sig->sig_mpis[0] = value("0x1");
    sink s;
    EXPECT_EQ(write_signature_packet(s.out, 0xC2, sig), 0);
    EXPECT_EQ(s.hex(), "890016" "030500" "01020304" "1111111122222222" "0102" "ABCD" "000101");
  }

  // DSA: two MPIs, and the v3 header follows the given CTB.
  sig->pubkey_algo = 17;
  sig->sig_mpis[1] = value("0x3");
  {
    sink s;
    EXPECT_EQ(write_signature_packet(s.out, 0xC2, sig), 0);
    EXPECT_EQ(s.hex(), "C219" "030500" "01020304" "1111111122222222" "1102" "ABCD" "000101" "000203");
  }

  // An algorithm without known MPIs: the opaque slot as it stands; no areas.
  mpi_free(sig->sig_mpis[0]);
  mpi_free(sig->sig_mpis[1]);
  sig->sig_mpis[1] = nullptr;
  sig->sig_mpis[0] = opaque("DEADBEEF");
  sig->version = 4;
  sig->pubkey_algo = 22;
  xfree(sig->hashed);
  sig->hashed = nullptr;
  EXPECT_EQ(built(&pkt), "880E" "04001602" "0000" "0000" "ABCD" "DEADBEEF");
}

TEST_F(BuildPacketTest, OnePassSignatureAndSessionKeys) {
  {
    packet pkt;
    auto* ops = payload<onepass_sig>(&pkt, PKT_ONEPASS_SIG);
    packet_payload_guard guard(&pkt);
    *ops = {{0x11223344, 0x55667788}, 0x00, 8, 1, 1};
    EXPECT_EQ(built(&pkt), "900D" "03000801" "1122334455667788" "01");
  }
  {
    packet pkt;
    auto* enc = payload<pubkey_enc>(&pkt, PKT_PUBKEY_ENC);
    packet_payload_guard guard(&pkt);
    enc->version = 3;
    enc->keyid[0] = 0x01020304;
    enc->keyid[1] = 0x05060708;
    enc->pubkey_algo = 1;
    enc->enc_mpis[0] = value("0x203");
    EXPECT_EQ(built(&pkt), "840E" "03" "0102030405060708" "01" "000A0203");
    // A hidden recipient; the version byte is always 3.
    enc->throw_keyid = 1;
    enc->version = 2;
    EXPECT_EQ(built(&pkt), "840E" "03" "0000000000000000" "01" "000A0203");
    // Elgamal: two MPIs; a zero is a bit count of 0 and no bytes.
    enc->pubkey_algo = 16;
    enc->enc_mpis[1] = value("0x0");
    EXPECT_EQ(built(&pkt), "8410" "03" "0000000000000000" "10" "000A0203" "0000");
  }
  struct row {
    int mode;
    std::string seskey;
    const char* hex;
  };
  const row rows[] = {
      {0, "", "8C04" "04070002"},
      {1, "AABBCC", "8C0F" "04070102" "0102030405060708" "AABBCC"},
      {3, "", "8C0D" "04070302" "0102030405060708" "60"},
  };
  for (const row& r : rows) {
    std::vector<unsigned char> key = hex_bytes(r.seskey);
    packet pkt;
    auto* enc = payload<symkey_enc>(&pkt, PKT_SYMKEY_ENC, key.size());
    packet_payload_guard guard(&pkt);
    enc->version = 4;
    enc->cipher_algo = 7;
    enc->s2k = {r.mode, 2, {1, 2, 3, 4, 5, 6, 7, 8}, 0x60};
    enc->seskey_len = static_cast<uint8_t>(key.size());
    if (!key.empty()) std::memcpy(enc->seskey, key.data(), key.size());
    EXPECT_EQ(built(&pkt), r.hex) << r.mode;
  }
}

// ---- keys ----

// An RSA public key record with n = 0xC1 and e = 65537.
void fill_rsa_public(mpi** slots) {
  slots[0] = value("0xC1");
  slots[1] = value("0x10001");
}

const std::string RSA_PUBLIC = "0008C1" "0011010001";

TEST_F(BuildPacketTest, PublicKeys) {
  packet pkt;
  auto* pk = payload<public_key>(&pkt, PKT_PUBLIC_KEY);
  packet_payload_guard guard(&pkt);
  pk->version = 4;
  pk->created = 0x5F000000;
  pk->pubkey_algo = 1;
  fill_rsa_public(pk->public_mpis);
  EXPECT_EQ(built(&pkt), "980E" "045F00000001" + RSA_PUBLIC);
  // The header length as read is kept.
  pk->header_len = 3;
  EXPECT_EQ(built(&pkt), "99000E" "045F00000001" + RSA_PUBLIC);
  pk->header_len = 0;
  pkt.pkttype = PKT_PUBLIC_SUBKEY;
  EXPECT_EQ(built(&pkt), "B80E" "045F00000001" + RSA_PUBLIC);

  // Version 2/3 (and 0, written as 3): the validity in whole days.
  pkt.pkttype = PKT_PUBLIC_KEY;
  struct row {
    int version;
    uint32_t created, expires;
    const char* head;
  };
  const row rows[] = {
      {3, 0x5F000000, 0, "0003" "5F000000" "0000"},
      {2, 0x5F000000, 0x5F000000 + 10 * 86400 + 86399, "0002" "5F000000" "000A"},
      {0, 0x5F000000, 0x5F000000 + 86400, "0003" "5F000000" "0001"},
      // A validity whose end passed 2^32 when it was read still comes back.
      {3, 0xF0000000, 0xF0000000u + 30000u * 86400u, "0003" "F0000000" "7530"},
      // The largest span 32-bit times allow stays below the field's limit.
      {3, 0, 0xFFFFFFFF, "0003" "00000000" "C22E"},
  };
  for (const row& r : rows) {
    pk->version = static_cast<uint8_t>(r.version);
    pk->created = r.created;
    pk->expires = r.expires;
    std::string head = r.head;
    EXPECT_EQ(built(&pkt), "9810" + head.substr(2) + "01" + RSA_PUBLIC) << r.version;
  }

  // An algorithm without known MPIs: the opaque slot as it stands.
  mpi_free(pk->public_mpis[0]);
  mpi_free(pk->public_mpis[1]);
  pk->public_mpis[1] = nullptr;
  pk->public_mpis[0] = opaque("0102030405");
  pk->version = 4;
  pk->created = 1;
  pk->pubkey_algo = 22;
  EXPECT_EQ(built(&pkt), "980B" "040000000116" "0102030405");
}

struct secret_row {
  const char* name;
  int version;
  bool is_protected;
  protect_info protect;
  std::vector<std::string> secret;  // hex of slots npkey..; "#" marks opaque
  const char* tail;                 // hex after the public MPIs
};

TEST_F(BuildPacketTest, SecretKeys) {
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  auto pr = [&](int sha1, int algo, int mode, int ivlen, int hash = 2) {
    protect_info p{};
    p.algo = static_cast<uint8_t>(algo);
    p.sha1_check = static_cast<uint8_t>(sha1);
    p.s2k.mode = mode;
    p.s2k.hash_algo = static_cast<uint8_t>(hash);
    std::memcpy(p.s2k.salt, salt, 8);
    p.s2k.count = 0x60;
    p.ivlen = static_cast<uint8_t>(ivlen);
    for (int i = 0; i < 16; i++) p.iv[i] = static_cast<uint8_t>(0xA0 + i);
    return p;
  };
  const std::string iv8 = "A0A1A2A3A4A5A6A7";
  const std::string iv16 = iv8 + "A8A9AAABACADAEAF";
  const std::vector<secret_row> rows = {
      {"plain v4", 4, false, {}, {"0x5", "0x7", "0xB", "0xD"}, "00" "000305" "000307" "00040B" "00040D" "1234"},
      {"iterated v4", 4, true, pr(1, 7, 3, 16), {"#CAFEBABE"},
       "FE0703020102030405060708" "60"},
      {"salted v4, 16-bit sum", 4, true, pr(0, 3, 1, 8), {"#CAFE"}, "FF030102" "0102030405060708"},
      // A non-RSA protection form is chosen for any S2K but the simple one.
      {"salted v3", 3, true, pr(1, 3, 1, 8), {"#0003AA", "#0003BB", "#0004CC", "#0004DD"},
       "FE030102" "0102030405060708"},
      // The legacy form: cipher and IV, the encrypted MPIs as read, the sum.
      {"legacy v3", 3, true, pr(0, 1, 0, 8, 1), {"#0003AA", "#0003BB", "#0004CC", "#0004DD"}, "01"},
      // A simple S2K the legacy form cannot say keeps the full form: another
      // digest, the SHA-1 check, or a cipher byte that reads as a marker.
      {"simple S2K of SHA-1, v3", 3, true, pr(0, 3, 0, 8), {"#0003AA", "#0003BB", "#0004CC", "#0004DD"},
       "FF030002"},
      {"simple S2K with SHA-1 check, v3", 3, true, pr(1, 3, 0, 8, 1),
       {"#0003AA", "#0003BB", "#0004CC", "#0004DD"}, "FE030001"},
      {"cipher 0 in simple S2K, v3", 3, true, pr(0, 0, 0, 8, 1),
       {"#0003AA", "#0003BB", "#0004CC", "#0004DD"}, "FF000001"},
      // No secret part at all: nothing after the specifier.
      {"dummy", 4, true, pr(1, 0, 1001, 0), {"#64756D6D79"}, "FE006502" "5A4556" "01"},
      // The card's serial number after the specifier.
      {"divert to card", 4, true, pr(1, 7, 1002, 4), {"#64756D6D79"},
       "FE076502" "5A4556" "02" "04" "A0A1A2A3"},
  };
  for (const secret_row& r : rows) {
    packet pkt;
    auto* sk = payload<secret_key>(&pkt, PKT_SECRET_KEY);
    packet_payload_guard guard(&pkt);
    sk->version = static_cast<uint8_t>(r.version);
    sk->created = 0x5F000000;
    sk->pubkey_algo = 1;
    sk->is_protected = r.is_protected;
    sk->protect = r.protect;
    sk->checksum = 0x1234;
    fill_rsa_public(sk->skey);
    std::string secret;
    for (size_t i = 0; i < r.secret.size(); i++) {
      const std::string& s = r.secret[i];
      sk->skey[2 + i] = s[0] == '#' ? opaque(s.substr(1)) : value(s.c_str(), true);
    }
    std::string tail = r.tail;
    int mode = r.protect.s2k.mode;
    if (!r.is_protected) {
    } else if (mode == S2K_MODE_DUMMY || mode == S2K_MODE_DIVERT_TO_CARD) {
    } else {
      tail += r.protect.ivlen == 16 ? iv16 : iv8;
      for (const std::string& s : r.secret) tail += s.substr(1);
      if (r.version < 4) tail += "1234";
    }
    std::string body = (r.version == 4 ? "04" : "03") + std::string("5F000000") +
                       (r.version == 4 ? "" : "0000") + "01" + RSA_PUBLIC + tail;
    char len[3];
    std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(body.size() / 2));
    EXPECT_EQ(built(&pkt), "94" + std::string(len) + body) << r.name;
    pkt.pkttype = PKT_SECRET_SUBKEY;
    EXPECT_EQ(built(&pkt), "9C" + std::string(len) + body) << r.name;
  }
}

TEST_F(BuildPacketTest, SecretBodiesLiveInOneWipedSecureBlock) {
  static std::vector<std::pair<bool, bool>> seen;  // (in the pool, all zero)
  seen.clear();
  build_packet_test_watch_freed([](const unsigned char* data, size_t size) {
    bool zero = true;
    for (size_t i = 0; i < size; i++) zero = zero && !data[i];
    seen.emplace_back(secmem_contains(data) != 0, zero);
  });
  packet pkt;
  auto* sk = payload<secret_key>(&pkt, PKT_SECRET_KEY);
  packet_payload_guard guard(&pkt);
  sk->version = 4;
  sk->pubkey_algo = 1;
  sk->is_protected = 1;
  sk->protect.algo = 7;
  sk->protect.sha1_check = 1;
  sk->protect.s2k.mode = S2K_MODE_ITERATED;
  sk->protect.ivlen = 16;
  fill_rsa_public(sk->skey);
  // A secret part of 3000 bytes, far more than a first guess of the size.
  sk->skey[2] = opaque(rep("5A", 3000));
  secmem_stats before = secmem_get_stats();
  std::string out = built(&pkt);
  const size_t body = 6 + 8 + 4 + 8 + 1 + 16 + 3000;
  EXPECT_EQ(out.size() / 2, 3 + body);
  // One block of the body's size, wiped before it went back to the pool:
  // no grown copies are left behind for the pool to keep.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].first);
  EXPECT_TRUE(seen[0].second);
  secmem_stats after = secmem_get_stats();
  EXPECT_EQ(after.blocks_in_use, before.blocks_in_use);
  EXPECT_LT(after.peak_bytes - before.bytes_in_use, body + 64);

  // Public bodies are not secret and not watched.
  seen.clear();
  packet pub;
  auto* pk = payload<public_key>(&pub, PKT_PUBLIC_KEY);
  packet_payload_guard pub_guard(&pub);
  pk->version = 4;
  pk->pubkey_algo = 1;
  fill_rsa_public(pk->public_mpis);
  (void)built(&pub);
  EXPECT_TRUE(seen.empty());
}

TEST_F(BuildPacketTest, SecretKeysTheWriterCannotSerialise) {
  auto protected_v4 = [](mpi* secret) {
    packet pkt;
    auto* sk = payload<secret_key>(&pkt, PKT_SECRET_KEY);
    sk->version = 4;
    sk->pubkey_algo = 1;
    sk->is_protected = 1;
    sk->protect.s2k.mode = S2K_MODE_ITERATED;
    fill_rsa_public(sk->skey);
    sk->skey[2] = secret;
    sink s;
    (void)build_packet(s.out, &pkt);
  };
  EXPECT_DEATH(protected_v4(value("0x5", true)), "mpi_is_opaque\\( sk->skey\\[npkey\\] \\)");
  EXPECT_DEATH(protected_v4(nullptr), "mpi_is_opaque\\( sk->skey\\[npkey\\] \\)");
  EXPECT_DEATH(
      {
        packet pkt;
        auto* sk = payload<secret_key>(&pkt, PKT_SECRET_KEY);
        sk->version = 3;
        sk->pubkey_algo = 1;
        sk->is_protected = 1;
        sk->protect.algo = 1;
        fill_rsa_public(sk->skey);
        sk->skey[2] = value("0x5", true);
        sink s;
        (void)build_packet(s.out, &pkt);
      },
      "mpi_is_opaque \\(sk->skey\\[i\\]\\)");
}

// ---- data packets ----

TEST_F(BuildPacketTest, CompressedAndEncryptedHeaders) {
  {
    packet pkt;
    auto* cd = payload<compressed>(&pkt, PKT_COMPRESSED);
    packet_payload_guard guard(&pkt);
    cd->algorithm = 1;
    EXPECT_EQ(built(&pkt), "A301");
    // The new form: the algorithm byte is the first byte of partial bodies.
    cd->new_format = 1;
    sink s;
    ASSERT_EQ(build_packet(s.out, &pkt), 0);
    ASSERT_EQ(iobuf_write(s.out, std::string(599, 'z').data(), 599), 0);
    ASSERT_EQ(set_partial_block_mode(s.out, 0), 0);
    EXPECT_EQ(s.hex(), "C8" "E9" "01" + rep("7A", 511) + "58" + rep("7A", 88));
  }
  struct row {
    int type;
    int new_format;
    uint32_t len;
    int extralen;
    const char* hex;
  };
  const row rows[] = {
      {PKT_ENCRYPTED, 0, 100, 10, "A46E"},
      {PKT_ENCRYPTED, 0, 300, 0, "A5012C"},
      {PKT_ENCRYPTED, 0, 0, 10, "A7"},
      {PKT_ENCRYPTED, 1, 100, 0, "C964"},
      // The version byte and the 22-byte MDC packet are counted.
      {PKT_ENCRYPTED_MDC, 0, 100, 0, "D27B01"},
      {PKT_ENCRYPTED_MDC, 1, 8360, 0, "D2DFFF01"},
  };
  for (const row& r : rows) {
    packet pkt;
    auto* ed = payload<encrypted>(&pkt, r.type);
    packet_payload_guard guard(&pkt);
    ed->new_format = static_cast<uint8_t>(r.new_format);
    ed->len = r.len;
    ed->extralen = r.extralen;
    ed->mdc_method = r.type == PKT_ENCRYPTED_MDC ? 2 : 0;
    EXPECT_EQ(built(&pkt), r.hex) << r.type << " " << r.len;
  }
  // An unknown length in the new form: partial bodies, then the version byte.
  packet pkt;
  auto* ed = payload<encrypted>(&pkt, PKT_ENCRYPTED_MDC);
  packet_payload_guard guard(&pkt);
  ed->mdc_method = 2;
  sink s;
  ASSERT_EQ(build_packet(s.out, &pkt), 0);
  ASSERT_EQ(set_partial_block_mode(s.out, 0), 0);
  EXPECT_EQ(s.hex(), "D2" "01" "01");
}

TEST_F(BuildPacketTest, NothingForTrustAndComments) {
  for (int type : {PKT_TRUST, PKT_OLD_COMMENT, PKT_COMMENT}) {
    packet pkt;
    payload<comment_packet>(&pkt, type, 8);
    packet_payload_guard guard(&pkt);
    EXPECT_EQ(built(&pkt), "") << type;
  }
}

// ---- literal data ----

struct literal {
  packet pkt;
  plaintext* pt;
  iobuf_ptr source;
  literal(const std::string& name, const std::string& data, bool known, int new_format,
          const std::string& after = "") {
    pt = payload<plaintext>(&pkt, PKT_PLAINTEXT, name.size());
    pt->mode = 'b';
    pt->created = 1;
    pt->namelen = static_cast<int>(name.size());
    std::memcpy(pt->name, name.data(), name.size());
    pt->new_format = static_cast<uint8_t>(new_format);
    pt->len = known ? static_cast<uint32_t>(data.size()) : 0;
    source.reset(memory_input(data + after));
    pt->source = source.get();
  }
  ~literal() {
    // The source is the test's; nothing is left to drain.
    if (pkt.pkt.generic) pt->source = nullptr;
    free_packet(&pkt);
  }
};

TEST_F(BuildPacketTest, LiteralPackets) {
  {
    literal lit("a.txt", "DATA", true, 0);
    EXPECT_EQ(calc_packet_length(&lit.pkt), 17u);
    EXPECT_EQ(built(&lit.pkt), "AC0F" "62" "05" "612E747874" "00000001" "44415441");
  }
  {
    // Unknown length, old form: indeterminate, the data to the source's end.
    literal lit("", std::string(2500, 'd'), false, 0);
    EXPECT_EQ(built(&lit.pkt), "AF" "62" "00" "00000001" + rep("64", 2500));
    EXPECT_EQ(calc_packet_length(&lit.pkt), 1u);
  }
  {
    // Unknown length, new form: partial bodies, ended after the copy.
    literal lit("n", std::string(1000, 'd'), false, 1);
    std::string hex = built(&lit.pkt);
    // 1007 body bytes: a 512-byte chunk and the final 495 (0x01EF: C1 2F).
    EXPECT_EQ(hex, "CB" "E9" "62" "01" "6E" "00000001" + rep("64", 505) + "C12F" + rep("64", 495));
  }
  // A name longer than 255 bytes is cut to 255 in the record itself, and
  // the size computed in advance is the size written, in both forms and
  // on both sides of each length boundary.
  struct row {
    size_t namelen, datalen;
    int new_format;
    uint32_t size;
  };
  const row rows[] = {
      {300, 10, 0, 255 + 10 + 6 + 3},
      {300, 10, 1, 255 + 10 + 6 + 3},
      {0, 185, 1, 191 + 2},
      {0, 186, 1, 192 + 3},
      {0, 8377, 1, 8383 + 3},
      {0, 8378, 1, 8384 + 6},
      {0, 249, 0, 255 + 2},
      {0, 250, 0, 256 + 3},
      {0, 65529, 0, 65535 + 3},
      {0, 65530, 0, 65536 + 5},
  };
  for (const row& r : rows) {
    literal lit(std::string(r.namelen, 'f'), std::string(r.datalen, 'd'), true, r.new_format);
    uint32_t predicted = calc_packet_length(&lit.pkt);
    EXPECT_EQ(predicted, r.size) << r.namelen << " " << r.datalen;
    std::string hex = built(&lit.pkt);
    EXPECT_EQ(hex.size() / 2, predicted) << r.namelen << " " << r.datalen;
    EXPECT_EQ(lit.pt->namelen, std::min<int>(static_cast<int>(r.namelen), 255));
  }
}

TEST_F(BuildPacketTest, LiteralOfKnownLengthCopiesThatManyBytes) {
  // The source goes on past the literal data: the rest is not taken, not
  // by the copy and not by freeing the record after it.
  literal lit("", "DATA", true, 0, "NEXT");
  EXPECT_EQ(built(&lit.pkt), "AC" "0A" "62" "00" "00000001" "44415441");
  EXPECT_EQ(lit.pt->len, 0u);
  iobuf* source = lit.pt->source;
  free_packet(&lit.pkt);
  char rest[8] = {};
  EXPECT_EQ(iobuf_read(source, rest, sizeof rest), 4);
  EXPECT_STREQ(rest, "NEXT");
}

TEST_F(BuildPacketTest, LiteralSourceShorterThanItsLengthIsAnError) {
  literal lit("", "DATA", true, 0);
  lit.pt->len = 10;
  fd_capture err(2);
  std::string hex = built(&lit.pkt, ERR_FILE_WRITE);
  EXPECT_NE(err.release().find("do_plaintext(): wrote 4 bytes but expected 10 bytes"),
            std::string::npos);
  EXPECT_EQ(hex, "AC" "10" "62" "00" "00000001" "44415441");
}

// ---- failures ----

// An output whose flush number `at` fails; with `full` its buffer is
// filled first, so that the next byte written flushes.
struct failing_output {
  script_filter filter;
  iobuf* out = iobuf_temp();
  failing_output(int at, bool full) {
    filter.fail_flush_at = at;
    EXPECT_EQ(iobuf_push_filter(out, script_filter_fn, &filter), 0);
    if (full) {
      EXPECT_EQ(iobuf_write(out, std::string(IOBUF_BUFFER_SIZE, 'f').data(), IOBUF_BUFFER_SIZE), 0);
    }
  }
  ~failing_output() { (void)iobuf_cancel(out); }
};

TEST_F(BuildPacketTest, WriteFailuresAreFileWriteErrors) {
  // Each packet is written after a full buffer, so its first byte flushes
  // into a filter that fails.
  std::vector<std::pair<const char*, std::function<void(packet*)>>> cases = {
      {"user ID", [](packet* p) {
         auto* uid = payload<user_id>(p, PKT_USER_ID, 4);
         uid->ref = 1;
         uid->len = 3;
       }},
      {"public key", [](packet* p) {
         auto* pk = payload<public_key>(p, PKT_PUBLIC_KEY);
         pk->version = 4;
         pk->pubkey_algo = 1;
         fill_rsa_public(pk->public_mpis);
       }},
      {"signature", [](packet* p) {
         auto* sig = payload<signature>(p, PKT_SIGNATURE);
         sig->version = 4;
         sig->pubkey_algo = 1;
         sig->sig_mpis[0] = value("0x5");
       }},
      {"old compressed", [](packet* p) { payload<compressed>(p, PKT_COMPRESSED)->algorithm = 1; }},
      {"new compressed", [](packet* p) {
         auto* cd = payload<compressed>(p, PKT_COMPRESSED);
         cd->algorithm = 2;
         cd->new_format = 1;
       }},
      {"encrypted", [](packet* p) { payload<encrypted>(p, PKT_ENCRYPTED)->len = 100; }},
      {"one-pass", [](packet* p) { payload<onepass_sig>(p, PKT_ONEPASS_SIG); }},
  };
  for (auto& [name, make] : cases) {
    packet pkt;
    make(&pkt);
    packet_payload_guard guard(&pkt);
    failing_output f(1, true);
    fd_capture err(2);
    EXPECT_EQ(build_packet(f.out, &pkt), ERR_FILE_WRITE) << name;
  }
  // The header writer keeps its own convention: -1.
  {
    failing_output f(1, true);
    EXPECT_EQ(write_packet_header(f.out, 0x88, 10, 0), -1);
  }
  // A literal whose data cannot be copied out: the second flush fails.
  literal lit("", std::string(3 * IOBUF_BUFFER_SIZE, 'd'), true, 0);
  failing_output f(2, false);
  fd_capture err(2);
  EXPECT_EQ(build_packet(f.out, &lit.pkt), ERR_FILE_WRITE);
}

TEST_F(BuildPacketTest, RecordsTheWriterCannotWriteAreInternalErrors) {
  struct row {
    const char* message;
    std::function<void(packet*)> make;
  };
  const row rows[] = {
      {"pkt->pkt.generic", [](packet* p) {
         init_packet(p);
         p->pkttype = PKT_USER_ID;
       }},
      {"invalid packet type in build_packet\\(\\)",
       [](packet* p) { payload<mdc_packet>(p, PKT_MDC); }},
      {"invalid packet type in build_packet\\(\\)",
       [](packet* p) { payload<control_packet>(p, PKT_CONTROL); }},
      {"enc->version == 4", [](packet* p) { payload<symkey_enc>(p, PKT_SYMKEY_ENC)->version = 5; }},
      {"do_symkey_enc: s2k=2", [](packet* p) {
         auto* enc = payload<symkey_enc>(p, PKT_SYMKEY_ENC);
         enc->version = 4;
         enc->s2k.mode = 2;
       }},
      {"ed->mdc_method", [](packet* p) { payload<encrypted>(p, PKT_ENCRYPTED_MDC)->len = 10; }},
  };
  for (const row& r : rows) {
    EXPECT_DEATH(
        {
          packet pkt;
          r.make(&pkt);
          sink s;
          (void)build_packet(s.out, &pkt);
        },
        r.message);
  }
  EXPECT_DEATH(
      {
        packet pkt;
        payload<user_id>(&pkt, PKT_USER_ID, 1);
        (void)calc_packet_length(&pkt);
      },
      "invalid packet type in calc_packet_length\\(\\)");
}

TEST_F(BuildPacketTest, DebugLineNamesTheType) {
  opt.debug = DBG_PACKET_VALUE;
  packet pkt;
  auto* uid = payload<user_id>(&pkt, PKT_USER_ID, 2);
  packet_payload_guard guard(&pkt);
  uid->ref = 1;
  uid->len = 1;
  uid->name[0] = 'x';
  fd_capture err(2);
  EXPECT_EQ(built(&pkt), "B40178");
  EXPECT_NE(err.release().find("build_packet() type=13"), std::string::npos);
}

}  // namespace
}  // namespace ovk
