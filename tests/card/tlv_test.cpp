#include "card/tlv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/errors.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using test::hex_bytes;
using test::to_hex;

TEST(TlvTest, Find) {
  struct row {
    const char* data;
    int tag;
    const char* checked;    // tlv_find's value in hex, or nullptr for none
    const char* unchecked;  // tlv_find_unchecked's value (what lies in the buffer)
    size_t unchecked_len;   // and the length it reports
  };
  const row rows[] = {
      // Inside a constructed object.
      {"6E05C503010203", 0xC5, "010203", "010203", 3},
      // Filler before the object; the object itself.
      {"00FF5B0141", 0x5B, "41", "41", 1},
      {"6E05C503010203", 0x6E, "C503010203", "C503010203", 5},
      // Two-byte tags, and the 0x81 and 0x82 length forms.
      {"5F5203010203", 0x5F52, "010203", "010203", 3},
      {"7F498103AABBCC", 0x7F49, "AABBCC", "AABBCC", 3},
      {"C4820002AABB", 0xC4, "AABB", "AABB", 2},
      // The second byte of a two-byte tag loses its top bit.
      {"5FD20101", 0x5F52, "01", "01", 1},
      // Depth first: the nested C5 wins over the later outer one.
      {"6503C50101C50102", 0xC5, "01", "01", 1},
      // Skips whole objects to reach a later one.
      {"5B024142C50199", 0xC5, "99", "99", 1},
      // A constructed object claiming 0x20 bytes where only 9 remain is
      // searched within those 9; the inner value claims more than that.
      {"73205B0141C50A01020304", 0xC5, nullptr, "01020304", 10},
      {"73205B0141C50A01020304", 0x5B, "41", "41", 1},
      // A three-byte tag, reserved length bytes, truncated headers: none.
      {"5F9F0101AA", 0x5F9F, nullptr, nullptr, 0},
      {"5F9F0101AA", 0xAA, nullptr, nullptr, 0},
      {"C48301020304", 0xC4, nullptr, nullptr, 0},
      {"C481", 0xC4, nullptr, nullptr, 0},
      {"C48201", 0xC4, nullptr, nullptr, 0},
      {"5F", 0x5F52, nullptr, nullptr, 0},
      {"5F52", 0x5F52, nullptr, nullptr, 0},
      {"", 0x4F, nullptr, nullptr, 0},
      // An outer value past the end, and a tag that is absent.
      {"4F05AABB", 0x4F, nullptr, "AABB", 5},
      {"4F05AABB", 0xC5, nullptr, nullptr, 0},
      {"5B0141", 0xC5, nullptr, nullptr, 0},
  };
  for (const auto& r : rows) {
    std::vector<unsigned char> data = hex_bytes(r.data);
    SCOPED_TRACE(std::string(r.data) + " tag " + std::to_string(r.tag));
    size_t len = 12345;
    const uint8_t* v = tlv_find(data.data(), data.size(), r.tag, &len);
    if (r.checked) {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(to_hex(v, len), r.checked);
    } else {
      EXPECT_EQ(v, nullptr);
      EXPECT_EQ(len, 12345u);
    }
    len = 0;
    v = tlv_find_unchecked(data.data(), data.size(), r.tag, &len);
    if (r.unchecked) {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(len, r.unchecked_len);
      size_t inside = data.size() - size_t(v - data.data());
      EXPECT_EQ(to_hex(v, std::min(len, inside)), r.unchecked);
    } else {
      EXPECT_EQ(v, nullptr);
    }
  }
}

// Constructed objects nested past the limit are stepped over, not entered.
TEST(TlvTest, NestingLimit) {
  std::vector<unsigned char> data = {0x5B, 0x01, 0x41};
  for (int i = 0; i < TLV_MAX_NESTING + 1; i++) {
    size_t n = data.size();
    const unsigned char head[] = {0x65, 0x82, static_cast<unsigned char>(n >> 8),
                                  static_cast<unsigned char>(n)};
    data.insert(data.begin(), head, head + 4);
  }
  size_t len = 0;
  EXPECT_EQ(tlv_find(data.data(), data.size(), 0x5B, &len), nullptr);
  // One level less is within reach.
  std::vector<unsigned char> reachable(data.begin() + 4, data.end());
  const uint8_t* v = tlv_find(reachable.data(), reachable.size(), 0x5B, &len);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(to_hex(v, len), "41");
}

// Each token of a text, as "(", ")", the string, or "!" for a failure.
std::vector<std::string> tokens(const std::string& text, int* depth_out) {
  std::vector<std::string> out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  int depth = 0;
  for (;;) {
    const uint8_t* tok = nullptr;
    size_t len = 0;
    const uint8_t* before = p;
    if (sexp_next_token(&p, &n, &depth, &tok, &len) != 0) {
      EXPECT_EQ(p, before) << "the cursor moved on a failure";
      out.push_back("!");
      break;
    }
    if (tok)
      out.push_back(std::string(reinterpret_cast<const char*>(tok), len));
    else if (len == 1)
      out.push_back(")");
    else if (p != before)
      out.push_back("(");
    else
      break;  // the end
  }
  *depth_out = depth;
  return out;
}

TEST(SexpTest, Tokens) {
  using v = std::vector<std::string>;
  struct row {
    std::string text;
    v expected;
  };
  const row rows[] = {
      {"(3:abc)", {"(", "abc", ")"}},
      {"", {}},
      {"3:ab", {"!"}},
      {")", {"!"}},
      {"(", {"(", "!"}},
      {"(0:)", {"(", "", ")"}},
      {"(1:a(2:bc))", {"(", "a", "(", "bc", ")", ")"}},
      {std::string("(3:\0()\0)", 8), {"(", std::string("\0()", 3), "!"}},
      {"12", {"!"}},
      {"3", {"!"}},
      {"x:", {"!"}},
      {"(3 :abc)", {"(", "!"}},
      {"10:abc", {"!"}},
      // A 25-digit length: far beyond the data, and beyond 64 bits.
      {"1234567890123456789012345:abc", {"!"}},
      {"(9999999999999999999999999:)", {"(", "!"}},
  };
  for (const auto& r : rows) {
    int depth = -1;
    EXPECT_EQ(tokens(r.text, &depth), r.expected) << r.text;
  }
}

TEST(SexpTest, Depth) {
  std::string text = "((1:a)";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  int depth = 0;
  const uint8_t* tok;
  size_t len;
  int seen[4];
  for (int& d : seen) {
    ASSERT_EQ(sexp_next_token(&p, &n, &depth, &tok, &len), 0);
    d = depth;
  }
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(seen[1], 2);
  EXPECT_EQ(seen[2], 2);
  EXPECT_EQ(seen[3], 1);
  // The list left open makes the end an error.
  EXPECT_EQ(sexp_next_token(&p, &n, &depth, &tok, &len), ERR_INVALID_ARGUMENT);
}

TEST(BerTest, Header) {
  struct row {
    const char* data;
    int rc;
    int klass = 0, tag = 0;
    bool constructed = false, ndef = false;
    size_t length = 0, nhdr = 0;
  };
  const row rows[] = {
      {"308100", 0, 0, 16, true, false, 0, 3},
      {"0203010001", 0, 0, 2, false, false, 3, 2},
      {"3080", 0, 0, 16, true, true, 0, 2},
      {"A0820102", 0, 2, 0, true, false, 0x102, 4},
      {"7F4981FF", 0, 1, 0x49, true, false, 0xFF, 4},
      {"5F810203", 0, 1, 0x82, false, false, 3, 4},
      {"1F81800105", 0, 0, 0x4001, false, false, 5, 5},
      {"8484010203FF", 0, 2, 4, false, false, 0x010203FF, 6},
      // End of contents has no length, whatever it says.
      {"0005", 0, 0, 0, false, false, 0, 2},
      {"", ERR_EOF},
      {"30", ERR_EOF},
      {"1F", ERR_EOF},
      {"1F81", ERR_EOF},
      {"3082FF", ERR_EOF},
      {"30FF", ERR_GENERAL},
      {"30850100000000", ERR_GENERAL},
      // A tag number past 31 bits.
      {"1F8FFFFFFF7F00", ERR_GENERAL},
      {"1F87FFFFFF7F00", 0, 0, 0x7FFFFFFF, false, false, 0, 7},
  };
  for (const auto& r : rows) {
    std::vector<unsigned char> data = hex_bytes(r.data);
    const uint8_t* p = data.data();
    size_t n = data.size();
    ber_header h{};
    EXPECT_EQ(ber_parse_header(&p, &n, &h), r.rc) << r.data;
    if (r.rc != 0) {
      EXPECT_EQ(p, data.data()) << r.data;
      EXPECT_EQ(n, data.size()) << r.data;
      continue;
    }
    EXPECT_EQ(h.klass, r.klass) << r.data;
    EXPECT_EQ(h.tag, r.tag) << r.data;
    EXPECT_EQ(h.constructed, r.constructed) << r.data;
    EXPECT_EQ(h.ndef, r.ndef) << r.data;
    EXPECT_EQ(h.length, r.length) << r.data;
    EXPECT_EQ(h.nhdr, r.nhdr) << r.data;
    EXPECT_EQ(p, data.data() + r.nhdr) << r.data;
    EXPECT_EQ(n, data.size() - r.nhdr) << r.data;
  }
}

}  // namespace
}  // namespace ovk
