// The packet parser: header forms and lengths, the listing of every packet
// type against golden files, malformed packets (each reported, skipped, and
// the next packet still read), copy mode, request kinds and the decoded
// records of key, signature and literal packets.
#include "openpgp/parse-packet.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "tests/support/capture.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/packet_fixture.h"
#include "tests/support/script_filter.h"
#include "tests/support/secure_pool.h"

namespace ovk {
namespace {

using namespace test;

// Tests append this user ID packet after the packet they examine. A parse that then yields a user
// ID shows that the earlier packet consumed its own bytes and no more.
const std::string NEXT = new_packet(13, "next");

using ParsePacketTest = packet_layer_test;

// One packet parsed from `data` with the given request kind; the payload
// is freed by the guard.
struct one_packet {
  packet pkt;
  // Declared after pkt, so it is destroyed first, while the packet it points to still exists.
  // Freeing an unread data packet drains its body from the input, so the iobuf must outlive this
  // object, and the object must go out of scope before the next header is parsed.
  packet_payload_guard guard{&pkt};
  int rc = 0;
  int skipped = 0;
  std::string log;
  one_packet(iobuf* inp, int reqtype = PARSE_ALL) {
    init_packet(&pkt);
    // The capture spans just the one parse call, so log holds what this packet alone made the
    // parser print.
    fd_capture err(2);
    rc = parse_packet(inp, &pkt, reqtype, nullptr, &skipped, nullptr, 0, "t", "f", 1);
    log = err.release();
  }
};

std::string fixture(const std::string& name) { return read_file(data_path("openpgp/list/" + name)); }

// ---- headers ----

TEST_F(ParsePacketTest, HeaderFormsAndLengths) {
  // A null message means the log must be empty, which holds for good packets and for plain end of
  // input. The type is compared only when rc is 0, so the error rows put 0 there.
  struct row {
    std::string input;
    int rc;
    int type;
    const char* message;
  };
  const std::string body1488(1488, 'u');
  // The header byte decides the form. 0xA3 is 10100011: bit 6 is clear, so it is the old form, the
  // next four bits give type 8 and the low two bits, 3, mean indeterminate length. 0x8B decodes
  // the same way to type 2, which may not be indeterminate. 0x3F lacks the top bit that every
  // header must have. In the new form 0xE1 announces a partial chunk, which a user ID may not use.
  const row rows[] = {
      // New form, two-octet length: (0xC5 - 192) * 256 + 0x10 + 192 = 1488.
      {bytes({0xCD, 0xC5, 0x10}) + body1488, 0, 13, nullptr},
      // Old CTB 0xA3: compressed, indeterminate.
      {bytes({0xA3, 0x01}) + "zz", 0, 8, nullptr},
      // Old CTB 0xAF: literal, indeterminate.
      {bytes({0xAF}) + "b\x01n" + be32_bytes(5) + "data", 0, 11, nullptr},
      {bytes({0x8B}) + "xx", ERR_INVALID_PACKET, 0,
       "[don't know]: indeterminate length for invalid packet type 2\n"},
      {bytes({0x3F}), ERR_INVALID_PACKET, 0, "[don't know]: invalid packet (ctb=3f)\n"},
      {bytes({0xCD}), ERR_INVALID_PACKET, 0, "[don't know]: 1st length byte missing\n"},
      {bytes({0xCD, 0xC0}), ERR_INVALID_PACKET, 0, "[don't know]: 2nd length byte missing\n"},
      {bytes({0xCD, 0xFF, 0, 0, 0}), ERR_INVALID_PACKET, 0,
       "[don't know]: 4 byte length invalid\n"},
      {bytes({0xCD, 0xE1}) + "ab", ERR_INVALID_PACKET, 0,
       "[don't know]: partial length for invalid packet type 13\n"},
      {"", ERR_EOF, 0, nullptr},
  };
  for (const row& r : rows) {
    // Printing the first eight bytes as an escaped value keeps binary input readable and leaves
    // the 1488-byte body out of the trace.
    SCOPED_TRACE(testing::PrintToString(r.input.substr(0, 8)));
    log_test_reset();
    iobuf_ptr inp(memory_input(r.input));
    one_packet p(inp.get());
    EXPECT_EQ(p.rc, r.rc);
    if (!r.rc) {
      EXPECT_EQ(p.pkt.pkttype, r.type);
    }
    if (r.message) {
      EXPECT_NE(p.log.find(r.message), std::string::npos) << p.log;
    } else {
      EXPECT_EQ(p.log, "");
    }
    // Type 13 also appears in the failing rows' headers, so rc is tested before user_id is
    // dereferenced. The one row that gets here is the two-octet length.
    if (!r.rc && r.type == 13) {
      EXPECT_EQ(p.pkt.pkt.user_id->len, 1488);
    }
  }
}

TEST_F(ParsePacketTest, FourByteLengthAndHeaderLength) {
  std::string key = bytes({4}) + be32_bytes(1) + bytes({1}) + wire_mpi("\xC1\x02\x03") +
                    wire_mpi("\x03");
  // Zero padding brings the body to the 256 bytes that the header states as 00 00 01 00. The
  // padding lies behind the last MPI, so the parser has to discard it to reach NEXT.
  key.resize(256, '\0');
  iobuf_ptr inp(memory_input(bytes({0xC6, 0xFF, 0, 0, 1, 0}) + key + NEXT));
  one_packet p(inp.get());
  ASSERT_EQ(p.rc, 0) << p.log;
  // One tag byte, the 0xFF marker and four length octets make 6.
  EXPECT_EQ(p.pkt.pkt.public_key->header_len, 6);
  one_packet next(inp.get());
  EXPECT_EQ(next.rc, 0);
  EXPECT_EQ(next.pkt.pkttype, PKT_USER_ID);
}

TEST_F(ParsePacketTest, PartialLiteralStartsBlockMode) {
  // 0xE1: a first chunk of 2 bytes, then a final chunk of 9.
  std::string body = std::string("b\0", 2) + be32_bytes(7) + "hello";
  // The first chunk carries the format letter and the zero name length. The second holds the four
  // timestamp bytes and "hello", 4 + 5 = 9, so the fixed fields are read across a chunk boundary.
  std::string data = bytes({0xCB, 0xE1}) + body.substr(0, 2) + bytes({9}) + body.substr(2) + NEXT;
  iobuf_ptr inp(memory_input(data));
  {
    // The inner scope frees the literal before the next header is read from the same iobuf.
    one_packet p(inp.get());
    ASSERT_EQ(p.rc, 0) << p.log;
    plaintext* pt = p.pkt.pkt.plaintext;
    EXPECT_TRUE(pt->partial);
    // The total size of a partial body is not known from its header, so len stays 0 and partial
    // tells readers to go on until the source ends.
    EXPECT_EQ(pt->len, 0u);
    EXPECT_EQ(pt->created, 7u);
    char buf[16];
    // The read asks for 16 bytes but gets 5: the source ends with the final chunk, even though
    // NEXT follows directly in the input.
    EXPECT_EQ(iobuf_read(pt->source, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
  }
  one_packet next(inp.get());
  EXPECT_EQ(next.rc, 0);
  EXPECT_EQ(next.pkt.pkttype, PKT_USER_ID);
}

// A memory record made for reading takes partial bodies as well.
TEST_F(ParsePacketTest, PartialBodyFromATempRecord) {
  std::string data = fixture("partial.pgp");
  iobuf_ptr inp(iobuf_temp_with_content(data.data(), data.size()));
  one_packet p(inp.get());
  ASSERT_EQ(p.rc, 0) << p.log;
  EXPECT_EQ(p.pkt.pkttype, PKT_PLAINTEXT);
}

TEST_F(ParsePacketTest, GarbledLengthEndsTheProgram) {
  // The four length octets are all ones. The parser ends the process instead of returning an
  // error, so the call runs in the child that EXPECT_EXIT starts.
  EXPECT_EXIT(
      {
        iobuf* inp = memory_input(bytes({0xCB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) + "x");
        packet pkt;
        init_packet(&pkt);
        (void)parse_packet(inp, &pkt, PARSE_ALL, nullptr, nullptr, nullptr, 0, "t", "f", 1);
      },
      testing::ExitedWithCode(2), "garbled packet detected");
}

// ---- the listing ----

// The listing of each fixture (tests/data/openpgp/make_fixtures.py) against
// its golden file; OVK_UPDATE_GOLDEN=1 rewrites them.
TEST_F(ParsePacketTest, ListingMatchesGoldenFiles) {
  for (const char* name : {"pubkey-v4", "seckey-v4", "keys-v3", "message", "partial", "misc"}) {
    SCOPED_TRACE(name);
    parsed_stream s = parse_stream(fixture(std::string(name) + ".pgp"), true);
    std::string golden_path = data_path(std::string("openpgp/list/") + name + ".list");
    // In update mode the new listing is written and the comparison skipped, so such a run proves
    // nothing about the listings. The rewritten files need to be read before they are kept.
    if (std::getenv("OVK_UPDATE_GOLDEN")) {
      std::ofstream(golden_path, std::ios::binary) << s.listing;
      continue;
    }
    EXPECT_EQ(s.listing, read_file(golden_path));
  }
}

TEST_F(ParsePacketTest, UnknownPacketDump) {
  std::string body;
  // Each byte equals its offset, which makes the dump easy to check: a line holds 24 bytes, so the
  // second is labelled 24 and starts with 18 hex, leaving 30 - 24 = 6 bytes.
  for (int i = 0; i < 30; i++) body.push_back(static_cast<char>(i));
  parsed_stream s = parse_stream(new_packet(40, body) + NEXT, true);
  EXPECT_EQ(s.results, (std::vector<int>{ERR_UNKNOWN_PACKET_TYPE, 0}));
  // The listing is cut where the output for NEXT begins, so only the unknown packet's part is
  // compared.
  EXPECT_EQ(s.listing.substr(0, s.listing.find(":user ID")),
            ":unknown packet: type 40, length 30\n"
            "dump: 00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  10 11 12 13 14 15 16 17\n"
            "  24: 18 19 1a 1b 1c 1d\n");
}

TEST_F(ParsePacketTest, SecretMpisListOnlyTheirSize) {
  opt.packet_debug = 1;
  // An unprotected RSA key: the public n and e, a zero protection byte, four secret MPIs and a
  // checksum. The result of 0 below shows that parsing does not compare this zero checksum with
  // the MPIs.
  std::string body = bytes({4}) + be32_bytes(1) + bytes({1}) + wire_mpi("\xC1\x02") +
                     wire_mpi("\x11") + bytes({0}) + wire_mpi("\xAB\xCD") +
                     wire_mpi("\x0F") + wire_mpi("\x0E") + wire_mpi("\x0D") + be16_bytes(0);
  parsed_stream s = parse_stream(new_packet(5, body), true);
  EXPECT_EQ(s.results, (std::vector<int>{0}));
  // Public values appear in hex at this debug level, while a secret one shows only its bit count:
  // 0xABCD has its top bit set, hence 16 bits. The last check searches the whole listing, so the
  // secret digits may not turn up under another label either.
  EXPECT_NE(s.listing.find("\tskey[0]: C102\n"), std::string::npos) << s.listing;
  EXPECT_NE(s.listing.find("\tskey[2]: [16 bits]\n"), std::string::npos) << s.listing;
  EXPECT_EQ(s.listing.find("ABCD"), std::string::npos) << s.listing;
}

// ---- malformed packets ----

TEST_F(ParsePacketTest, MalformedPacketsAreReportedAndSkipped) {
  // The valid start shared by the key rows: version 4, a four-byte creation time, algorithm 1 and
  // two MPIs. Each key row then breaks one thing behind it or cuts it short.
  const std::string rsa_pub = bytes({4}) + be32_bytes(1) + bytes({1}) + wire_mpi("\xC1\x02") +
                              wire_mpi("\x11");
  const std::string salt8(8, 's');
  struct row {
    const char* name;
    std::string packet;
    int rc;
    const char* message;  // NULL: nothing logged
  };
  // Each row breaks one rule and keeps the fields before it valid, so that the intended check is
  // the one reached. In "secret IV past body" cipher 9 needs a 16-byte IV and gets 15; in "card
  // serial past body" the length byte says 16 and four bytes follow; "hashed area past body"
  // claims 200 bytes and has 20. The unknown S2K of a type 3 packet is logged, yet the packet is
  // accepted with rc 0, whereas in a secret key it is an error.
  const row rows[] = {
      {"user ID of 2049 bytes", new_packet(13, std::string(2049, 'u')), ERR_INVALID_PACKET,
       "packet(13) too large\n"},
      {"pubkey enc short", new_packet(1, std::string(11, '\3')), ERR_INVALID_PACKET,
       "packet(1) too short\n"},
      {"pubkey enc version", new_packet(1, "\x05" + std::string(12, 'k')), ERR_INVALID_PACKET,
       "packet(1) with unknown version 5\n"},
      {"symkey too large", new_packet(3, "\x04" + std::string(201, '\0')), ERR_INVALID_PACKET,
       "packet(3) too large\n"},
      {"symkey salt missing", new_packet(3, bytes({4, 9, 1, 2}) + "abc"), ERR_INVALID_PACKET,
       "packet with S2K 1 too short\n"},
      {"symkey unknown s2k", new_packet(3, bytes({4, 9, 7, 2}) + "abc"), 0, "unknown S2K 7\n"},
      {"onepass version", new_packet(4, "\x02" + std::string(12, 'o')), ERR_INVALID_PACKET,
       "onepass_sig with unknown version 2\n"},
      {"key version", new_packet(6, "\x05" + std::string(20, 'k')), ERR_INVALID_PACKET,
       "packet(6) with unknown version 5\n"},
      {"key short", new_packet(6, bytes({4, 0, 0, 0, 1, 1})), ERR_INVALID_PACKET,
       "packet(6) too short\n"},
      {"key mpi past body", new_packet(6, rsa_pub.substr(0, rsa_pub.size() - 1)),
       ERR_INVALID_PACKET, nullptr},
      {"secret salt past body", new_packet(5, rsa_pub + bytes({255, 3, 3, 2}) + "salt"),
       ERR_INVALID_PACKET, "packet(5) too short\n"},
      {"secret count missing", new_packet(5, rsa_pub + bytes({255, 3, 3, 2}) + salt8),
       ERR_INVALID_PACKET, "packet(5) too short\n"},
      {"secret IV past body", new_packet(5, rsa_pub + bytes({255, 9, 3, 2}) + salt8 + "\x60" +
                                                std::string(15, 'i')),
       ERR_INVALID_PACKET, "packet(5) too short\n"},
      {"card serial past body",
       new_packet(7, rsa_pub + bytes({255, 0, 101, 2}) + "ZEV\x02\x10" + "0123"),
       ERR_INVALID_PACKET, "packet(7) too short\n"},
      {"unknown s2k", new_packet(5, rsa_pub + bytes({255, 3, 4, 2}) + salt8), ERR_INVALID_PACKET,
       nullptr},
      {"v3 secret mpi too large",
       new_packet(5, bytes({3}) + be32_bytes(1) + be16_bytes(0) + bytes({1}) +
                         wire_mpi("\xC1\x02") + wire_mpi("\x11") + bytes({1}) + "ivivivi!" +
                         be16_bytes(16385) + std::string(40, 'x')),
       ERR_INVALID_PACKET, "mpi too large (16385 bits)\n"},
      {"signature short", new_packet(2, bytes({4, 0, 1, 2}) + std::string(11, '\0')),
       ERR_INVALID_PACKET, "packet(2) too short\n"},
      {"signature version", new_packet(2, bytes({5}) + std::string(20, '\0')), ERR_INVALID_PACKET,
       "packet(2) with unknown version 5\n"},
      {"hashed area of 10001 bytes",
       new_packet(2, bytes({4, 0, 17, 2}) + be16_bytes(10001) + std::string(10010, '\0')),
       ERR_INVALID_PACKET, "signature packet: hashed data too long\n"},
      {"hashed area past body",
       new_packet(2, bytes({4, 0, 17, 2}) + be16_bytes(200) + std::string(20, '\0')),
       ERR_INVALID_PACKET, "packet(2) too short\n"},
      {"unhashed area past body",
       new_packet(2, bytes({4, 0, 17, 2}) + be16_bytes(0) + be16_bytes(100) +
                         std::string(20, '\0')),
       ERR_INVALID_PACKET, "packet(2) too short\n"},
      {"marker PGX", old_packet(10, "PGX", 0), ERR_INVALID_PACKET, "invalid marker packet\n"},
      {"marker long", new_packet(10, "PGPP"), ERR_INVALID_PACKET, "invalid marker packet\n"},
      {"literal short", new_packet(11, std::string("b\0abc", 5)), ERR_INVALID_PACKET,
       "packet(11) too short (5)\n"},
      {"mdc length", new_packet(19, std::string(19, 'm')), ERR_INVALID_PACKET,
       "mdc_packet with invalid encoding\n"},
      {"encrypted mdc version", new_packet(18, "\x02" + std::string(30, 'e')), ERR_INVALID_PACKET,
       "encrypted_mdc packet with unknown version 2\n"},
      {"encrypted short", new_packet(9, std::string(9, 'e')), ERR_INVALID_PACKET,
       "packet(9) too short\n"},
      {"comment too large", new_packet(61, std::string(65537, 'c')), ERR_INVALID_PACKET,
       "packet(61) too large\n"},
      {"control marker differs", new_packet(63, std::string(12, '\0')), ERR_INVALID_PACKET,
       nullptr},
      {"unknown type", new_packet(40, "abc"), ERR_UNKNOWN_PACKET_TYPE, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    log_test_reset();
    parsed_stream s = parse_stream(r.packet + NEXT, false);
    // Exactly two results are expected. Leftover bytes of the bad packet would be parsed as
    // further headers and add results, and reading too far would damage NEXT.
    EXPECT_EQ(s.results, (std::vector<int>{r.rc, 0}));
    // This has to be an ASSERT, because calling back() on an empty vector is undefined.
    ASSERT_FALSE(s.types.empty());
    EXPECT_EQ(s.types.back(), PKT_USER_ID);
    // A null message demands an empty log only for the unknown packet type. For the other null
    // rows, such as "key mpi past body", the log is not checked, so a message there does not fail
    // the test.
    if (r.message) {
      EXPECT_NE(s.log.find(r.message), std::string::npos) << s.log;
    } else if (r.rc == ERR_UNKNOWN_PACKET_TYPE) {
      EXPECT_EQ(s.log, "");
    }
  }
}

TEST_F(ParsePacketTest, TruncatedStreamsEndCleanly) {
  // Every prefix of a stream of packets parses without a crash and ends.
  std::string all = fixture("pubkey-v4.pgp") + fixture("seckey-v4.pgp") + fixture("misc.pgp");
  // The cuts fall at 0, 7, 14 and so on, a sample that lands in headers, lengths and bodies alike
  // without parsing the stream once per byte.
  for (size_t n = 0; n < all.size(); n += 7) {
    parsed_stream s = parse_stream(all.substr(0, n), true);
    // Only the number of results is bounded. Which errors a cut gives depends on where it falls,
    // so they are not compared.
    EXPECT_LT(s.results.size(), 1000u);
  }
}

TEST_F(ParsePacketTest, BodiesCutByTheEndOfInputAreTooShort) {
  // The header promises more than the input holds: bytes past the end are
  // never read as data.
  struct row {
    const char* name;
    std::string stream;
    const char* message;
  };
  // In the first row C0 4C is a two-octet length, (0xC0 - 192) * 256 + 0x4C + 192 = 268, with
  // three body bytes present. The second promises 13 and has four. Both stated lengths are big
  // enough, so the shortage shows only when the input runs out. The explicit size 6 keeps the zero
  // byte inside the second string.
  const row rows[] = {
      {"pubkey enc", std::string("\xc1\xc0\x4c\x03\x63\x0f", 6), "packet(1) too short\n"},
      {"onepass", std::string("\xc4\x0d\x03\x00\x08\x01", 6), "packet(4) too short\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    log_test_reset();
    parsed_stream s = parse_stream(r.stream, false);
    ASSERT_FALSE(s.results.empty());
    // Only the first result is fixed; what the parser returns after the cut packet is left open.
    EXPECT_EQ(s.results.front(), ERR_INVALID_PACKET);
    EXPECT_NE(s.log.find(r.message), std::string::npos) << s.log;
  }
}

// Lowers the hard limit along with the soft one, so an ordinary process cannot raise it again.
// Call it only in a child that is about to exit, as the death test below does.
[[maybe_unused]] void limit_address_space(rlim_t n) {  // unused under the sanitizers
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = n;
  setrlimit(RLIMIT_AS, &lim);
}

// A body that claims far more than it holds costs what it holds: run with
// an address-space limit that a 4 GiB allocation would break.
TEST_F(ParsePacketTest, LengthFieldsDoNotSizeAllocations) {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reserves a huge range of address space for its shadow memory, so the
  // limit would make the child fail for that reason alone.
  GTEST_SKIP() << "the address-space limit does not combine with the address sanitizer";
#else
  // A five-octet length of 0xFFFFFFF0, 16 short of 4 GiB. It stays below the all-ones value with
  // which GarbledLengthEndsTheProgram makes the parser exit.
  const std::string claim = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xF0});
  // The four headers are a user ID, an attribute (type 17), a public key and a signature. The last
  // two use algorithm 99, so the rest of their body is kept as opaque data and its size comes from
  // the claim.
  const std::string cases[] = {
      bytes({0xCD}) + claim + "ten bytes!",
      bytes({0xD1}) + claim + "ten bytes!",
      bytes({0xC6}) + claim + bytes({4, 0, 0, 0, 1, 99}) + "opaque",
      bytes({0xC2}) + claim + bytes({4, 0, 99, 2, 0, 0, 0, 0, 1, 2}) + std::string(20, 's'),
  };
  for (const std::string& c : cases) {
    // The child limits itself to 512 MiB and exits with 0 only if the stream gave one result; any
    // rc will do. An allocation sized by the claim would fail and end the child differently. _Exit
    // skips destructors and exit handlers.
    EXPECT_EXIT(
        {
          limit_address_space(512u << 20);
          parsed_stream s = parse_stream(c, false);
          std::_Exit(s.results.size() == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
#endif
}

// ---- records ----

TEST_F(ParsePacketTest, LiteralNameLengthIsTheBytesRead) {
  // The name length byte says 200, but only 3 bytes precede the timestamp.
  iobuf_ptr inp(memory_input(new_packet(11, "b\xC8" "abc" + be32_bytes(9)) + NEXT));
  {
    one_packet p(inp.get());
    ASSERT_EQ(p.rc, 0);
    // The body has nine bytes: the format letter, the length byte, three of name and four of
    // timestamp. The name therefore ends where the last four bytes begin, nothing is left as data,
    // and len is 0.
    EXPECT_EQ(p.pkt.pkt.plaintext->namelen, 3);
    EXPECT_EQ(std::string(p.pkt.pkt.plaintext->name, 3), "abc");
    EXPECT_EQ(p.pkt.pkt.plaintext->created, 9u);
    EXPECT_EQ(p.pkt.pkt.plaintext->len, 0u);
  }
  one_packet next(inp.get());
  EXPECT_EQ(next.pkt.pkttype, PKT_USER_ID);
}

TEST_F(ParsePacketTest, SecretKeyProtectionRecords) {
  const std::string rsa_pub = bytes({4}) + be32_bytes(1) + bytes({1}) + wire_mpi("\xC1\x02") +
                              wire_mpi("\x11");
  const std::string salt = "12345678";
  // The tail starts with the protection byte, the cipher and the S2K type and hash, then salt,
  // count byte and IV. A tail of type 101 with the "ZEV" mark is a stub with no key material: its
  // final byte 1 or 2 becomes mode 1001 or 1002.
  struct row {
    std::string tail;
    int mode, algo, ivlen, count;
    const char* placeholder;
  };
  const row rows[] = {
      {bytes({255, 3, 3, 2}) + salt + "\x60" + "IVIVIVIV" + "encrypted", 3, 3, 8, 0x60, nullptr},
      {bytes({254, 9, 3, 2}) + salt + "\x60" + std::string(16, 'V') + "enc", 3, 9, 16, 0x60,
       nullptr},
      {bytes({255, 0, 101, 2}) + "ZEV\x01" + "trailing", 1001, 0, 0, 0, "dummydata"},
      {bytes({255, 0, 101, 2}) + "ZEV\x02\x10" + std::string(16, 'S') + "trailing", 1002, 0, 16,
       0, "dummydata"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode);
    iobuf_ptr inp(memory_input(new_packet(5, rsa_pub + r.tail) + NEXT));
    {
      one_packet p(inp.get());
      ASSERT_EQ(p.rc, 0) << p.log;
      secret_key* sk = p.pkt.pkt.secret_key;
      EXPECT_EQ(sk->is_protected, 1);
      EXPECT_EQ(sk->protect.s2k.mode, r.mode);
      EXPECT_EQ(sk->protect.algo, r.algo);
      EXPECT_EQ(sk->protect.ivlen, r.ivlen);
      // The count is kept as the coded byte from the packet, 0x60, not as the number of bytes to
      // hash that it stands for.
      EXPECT_EQ(sk->protect.s2k.count, static_cast<uint32_t>(r.count));
      // Protected key material is stored whole as one opaque MPI in the first secret slot, after
      // the two public values of RSA. Stubs get a placeholder there, so the slot is filled for
      // them as well.
      ASSERT_NE(sk->skey[2], nullptr);
      unsigned len = 0;
      const char* data = static_cast<const char*>(mpi_get_opaque(sk->skey[2], &len));
      if (r.placeholder) {
        // Nine letters and the terminating zero make 10. The stored zero is what allows the string
        // comparison below.
        EXPECT_EQ(len, 10u);
        EXPECT_STREQ(data, r.placeholder);
      }
      // For mode 1002 the IV fields hold the card's serial number: ivlen is its length, 0x10 = 16,
      // and iv its bytes.
      if (r.mode == 1002) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(sk->protect.iv), 16), std::string(16, 'S'));
      }
    }
    // Bytes after a stub's specifier are dropped with the body.
    one_packet next(inp.get());
    EXPECT_EQ(next.pkt.pkttype, PKT_USER_ID);
  }
}

TEST_F(ParsePacketTest, V3KeysAndSignatures) {
  // The two bytes after the creation time are a validity in days, so the key expires at 1000 + 10
  // * 86400 = 865000.
  std::string v3 = bytes({3}) + be32_bytes(1000) + be16_bytes(10) + bytes({1}) +
                   wire_mpi("\xC1\x02") + wire_mpi("\x11");
  // In version 3 the protection byte is the cipher itself, followed by an 8-byte IV. Bit counts
  // stay in clear and only the MPI bytes are encrypted: 12 bits take two bytes, 0 bits none, 9
  // bits two and 1 bit one. The checksum follows in clear.
  std::string v3enc = bytes({3}) + be32_bytes(1000) + be16_bytes(0) + bytes({1}) +
                      wire_mpi("\xC1\x02") + wire_mpi("\x11") + bytes({1}) + "ivivivi!" +
                      be16_bytes(12) + "xy" + be16_bytes(0) + be16_bytes(9) + "pq" +
                      be16_bytes(1) + "u" + be16_bytes(0xBEEF);
  iobuf_ptr inp(memory_input(old_packet(6, v3, 0) + old_packet(5, v3enc, 0)));
  one_packet pub(inp.get());
  ASSERT_EQ(pub.rc, 0);
  EXPECT_EQ(pub.pkt.pkt.public_key->expires, 1000u + 10 * 86400);
  one_packet sec(inp.get());
  ASSERT_EQ(sec.rc, 0) << sec.log;
  secret_key* sk = sec.pkt.pkt.secret_key;
  unsigned len;
  const uint8_t* d = static_cast<const uint8_t*>(mpi_get_opaque(sk->skey[2], &len));
  // The opaque value keeps the two count bytes in front of the encrypted ones. An MPI of 0 bits is
  // therefore still two bytes long, as the next check shows.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), len), be16_bytes(12) + "xy");
  mpi_get_opaque(sk->skey[3], &len);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(sk->checksum, 0xBEEF);
}

TEST_F(ParsePacketTest, V4SignatureFields) {
  // Subpacket 3 is relative to subpacket 2, so the signature expires at 500 + 100 = 600, seconds
  // after the epoch and thus long past, which sets the expired flag. The regular expression ends
  // at its zero byte and "junk" is dropped. Type 101 is unknown and marked critical.
  std::string hashed = subpacket(2, be32_bytes(500)) + subpacket(3, be32_bytes(100)) +
                       subpacket(7, bytes({0})) + subpacket(5, bytes({1, 120})) +
                       subpacket(6, std::string("^regexp$") + '\0' + "junk") +
                       subpacket(101, "x", true);
  // The issuer key ID and the non-exportable flag are taken from the unhashed area too, as the
  // keyid and SIG_FLAG_EXPORTABLE checks show.
  std::string unhashed = subpacket(16, "\x01\x02\x03\x04\x05\x06\x07\x08") +
                         subpacket(4, bytes({0}));
  iobuf_ptr inp(memory_input(
      new_packet(2, v4_signature(0x10, 17, hashed, unhashed, wire_mpi("\x71") + wire_mpi("\x72")))));
  one_packet p(inp.get());
  ASSERT_EQ(p.rc, 0) << p.log;
  signature* sig = p.pkt.pkt.signature;
  EXPECT_EQ(sig->created, 500u);
  EXPECT_EQ(sig->expires, 600u);
  EXPECT_EQ(sig->keyid[0], 0x01020304u);
  EXPECT_EQ(sig->keyid[1], 0x05060708u);
  EXPECT_TRUE(sig->sig_flags & SIG_FLAG_UNKNOWN_CRITICAL);
  EXPECT_TRUE(sig->sig_flags & SIG_FLAG_EXPIRED);
  EXPECT_FALSE(sig->sig_flags & SIG_FLAG_REVOCABLE);
  EXPECT_FALSE(sig->sig_flags & SIG_FLAG_EXPORTABLE);
  EXPECT_EQ(sig->trust_depth, 1);
  EXPECT_EQ(sig->trust_value, 120);
  EXPECT_STREQ(sig->trust_regexp, "^regexp$");
}

// A hashed area cut short by the end of input ends the stream: -1, so that
// loops until the end stop, and no payload is left behind for them.
TEST_F(ParsePacketTest, AreaCutByEndOfInput) {
  std::string body = bytes({4, 0, 17, 2}) + be16_bytes(100) + std::string(100, '\0');
  // Two header bytes and six body bytes precede the hashed area, so a cut at 40 leaves 32 of its
  // 100 bytes.
  iobuf_ptr inp(memory_input(new_packet(2, body).substr(0, 40)));
  one_packet p(inp.get());
  EXPECT_EQ(p.rc, ERR_EOF);
  EXPECT_EQ(p.pkt.pkt.generic, nullptr);
  EXPECT_NE(p.log.find("premature eof while reading hashed signature data\n"), std::string::npos);
}

// ---- request kinds, wrappers and copy mode ----

TEST_F(ParsePacketTest, RequestKindsAndSkipping) {
  {
    iobuf_ptr inp(memory_input(NEXT));
    // A user ID is not a key, so the parser sets skipped and leaves no payload. Callers have to
    // look at skipped before they touch the packet.
    one_packet p(inp.get(), PARSE_KEYS_ONLY);
    EXPECT_EQ(p.skipped, 1);
    EXPECT_EQ(p.pkt.pkt.generic, nullptr);
  }
  {
    iobuf_ptr inp(memory_input(NEXT));
    one_packet p(inp.get(), PARSE_KEYS_AND_UIDS);
    EXPECT_EQ(p.skipped, 0);
    EXPECT_EQ(p.pkt.pkttype, PKT_USER_ID);
  }
  {
    // Skipping zero packets must not move the input. parse_next_packet then passes over the type 0
    // packet and returns the first user ID, one skip takes the second, and the next skip meets the
    // end.
    iobuf_ptr inp(memory_input(new_packet(0, "zero") + NEXT + NEXT));
    EXPECT_EQ(skip_packets(inp.get(), 0), 0);
    EXPECT_EQ(iobuf_tell(inp.get()), 0u);
    packet pkt;
    init_packet(&pkt);
    packet_payload_guard g(&pkt);
    EXPECT_EQ(parse_next_packet(inp.get(), &pkt), 0);
    EXPECT_EQ(pkt.pkttype, PKT_USER_ID);
    EXPECT_EQ(skip_packets(inp.get(), 1), 0);
    EXPECT_EQ(skip_packets(inp.get(), 1), ERR_EOF);
  }
}

TEST_F(ParsePacketTest, DebugLineMarksNewHeaders) {
  opt.debug = DBG_PACKET_VALUE;
  parsed_stream s = parse_stream(NEXT + old_packet(13, "old", 0), false);
  // Lengths count the body only: "next" gives 4 and "old" gives 3. The old-form line must lack
  // "(new_ctb)", which is why the second pattern runs straight from the length to the place.
  EXPECT_NE(s.log.find("type=13 length=4 (new_ctb) (test."), std::string::npos) << s.log;
  EXPECT_NE(s.log.find("type=13 length=3 (test."), std::string::npos) << s.log;
}

TEST_F(ParsePacketTest, CopyFramesPartialBodiesAnew) {
  std::string data = fixture("partial.pgp") + fixture("pubkey-v4.pgp");
  iobuf_ptr inp(memory_input(data));
  // An output record whose bytes a filter collects.
  script_filter sink;
  // Held as a plain pointer because the test closes it itself: the filter must have received the
  // last bytes, and the close must have succeeded, before sink.flushed is read. The sink is
  // declared first so that it outlives the record.
  iobuf* out = iobuf_temp();
  ASSERT_EQ(iobuf_push_filter(out, script_filter_fn, &sink), 0);
  // ERR_EOF is the normal outcome here; it says that copying went on until the input was used up.
  EXPECT_EQ(copy_packets_to_end(inp.get(), out), ERR_EOF);
  ASSERT_EQ(iobuf_close(out), 0);
  const std::string& copy = sink.flushed;
  // The copy may split partial bodies into other chunks, so the parsed results and listings are
  // compared instead of the raw bytes.
  parsed_stream a = parse_stream(data, true);
  parsed_stream b = parse_stream(copy, true);
  EXPECT_EQ(b.results, a.results);
  EXPECT_EQ(b.listing, a.listing);
  // A memory record gets the body with a length of its own.
  iobuf_ptr again(memory_input(data));
  iobuf_ptr temp(iobuf_temp());
  EXPECT_EQ(copy_packets_to_end(again.get(), temp.get()), ERR_EOF);
  parsed_stream c = parse_stream(
      std::string(reinterpret_cast<const char*>(temp->d.data), temp->d.len), true);
  EXPECT_EQ(c.results, a.results);
  // With a length of its own the literal is listed as 765 bytes of data, so this listing differs
  // from the source's and only the results are compared in full.
  EXPECT_NE(c.listing.find("\traw data: 765 bytes\n:user ID packet: \"after the partial body\"\n"),
            std::string::npos)
      << c.listing;
  // Packets of known length are copied byte for byte.
  EXPECT_EQ(copy.substr(copy.size() - fixture("pubkey-v4.pgp").size()), fixture("pubkey-v4.pgp"));
}

TEST_F(ParsePacketTest, CopyUntilAndReadErrors) {
  std::string data = NEXT + NEXT + NEXT;
  iobuf_ptr inp(memory_input(data));
  iobuf_ptr out(iobuf_temp());
  // The limit is checked between packets, not inside them. NEXT is 6 bytes, so with a limit of 7
  // the copy goes on at offsets 0 and 6 and stops at 12, after two whole packets.
  EXPECT_EQ(copy_packets_until(inp.get(), out.get(), static_cast<uint32_t>(NEXT.size() + 1)), 0);
  EXPECT_EQ(out->d.len, 2 * NEXT.size());
  // Four of the six bytes are the header and "ne". Input that ends inside a body is a read error,
  // unlike the ERR_EOF of an input that ends between packets.
  iobuf_ptr cut(memory_input(NEXT.substr(0, 4)));
  EXPECT_EQ(copy_packets_to_end(cut.get(), out.get()), ERR_FILE_READ);
}

TEST_F(ParsePacketTest, ControlPacketWithThisRunsMarker) {
  size_t idlen;
  const unsigned char* id = process_session_id(&idlen);
  // Built with an explicit length, because the session ID is binary and may contain zero bytes. A
  // control packet is accepted only if it begins with this process's ID; the control byte and the
  // data follow it.
  std::string body(reinterpret_cast<const char*>(id), idlen);
  iobuf_ptr inp(memory_input(new_packet(63, body + "\x05" + "data") + NEXT));
  one_packet p(inp.get());
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.pkt.pkt.control->control, 5);
  EXPECT_EQ(std::string(p.pkt.pkt.control->data, p.pkt.pkt.control->datalen), "data");
  // A control packet made in the program takes its control number and data directly, without
  // passing through the parser.
  packet_ptr made(new_control_packet(7, "xy", 2));
  EXPECT_EQ(made->pkttype, PKT_CONTROL);
  EXPECT_EQ(made->pkt.control->datalen, 2u);
}

}  // namespace
}  // namespace ovk
