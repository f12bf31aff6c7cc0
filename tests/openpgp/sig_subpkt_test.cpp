// Signature subpackets: finding and enumerating, the critical test,
// building and deleting, the standard subpackets, notations from option
// texts and from signatures, and attribute subpackets.
#include "openpgp/sig-subpkt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "runtime/datetime.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "tests/support/capture.h"
#include "tests/support/openpgp_packets.h"

namespace ovk {
namespace {

using namespace test;

// Feeds hand-built subpacket areas to the search, build, delete and notation code and compares the
// results, often byte for byte. make_area and notation_data produce raw input, while new_sig gives
// an empty record that build_sig_subpkt fills and free_signature releases together with its areas.
// A search result points into the area itself, so it is looked up again after an area has changed.
// The global options are reset around each test because the notation test changes them.
class SigSubpktTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_test_reset();
    opt = options();
  }
  void TearDown() override { opt = options(); }
};

subpkt_area* make_area(const std::string& bytes) {
  // Header and data share one block, so a single free releases the area.
  auto* a = static_cast<subpkt_area*>(xmalloc(sizeof(subpkt_area) + bytes.size()));
  a->size = a->len = static_cast<uint32_t>(bytes.size());
  std::memcpy(a->data, bytes.data(), bytes.size());
  return a;
}

std::string area_bytes(const subpkt_area* a) {
  return a ? std::string(reinterpret_cast<const char*>(a->data), a->len) : std::string();
}

signature* new_sig() { return static_cast<signature*>(xcalloc(1, sizeof(signature))); }

std::string notation_data(const std::string& name, const std::string& value, bool readable) {
  // Four flag bytes, the first 0x80 for readable text, then two lengths of 2 bytes each, then both
  // strings without terminators. Name "a@x" and value "text" make 8 + 3 + 4 = 15 bytes.
  return bytes({readable ? 0x80 : 0, 0, 0, 0}) + be16_bytes(static_cast<unsigned>(name.size())) +
         be16_bytes(static_cast<unsigned>(value.size())) + name + value;
}

TEST_F(SigSubpktTest, FindAndEnumerate) {
  xptr<subpkt_area> a(make_area(subpacket(16, "AAAAAAAA") + subpacket(2, "tttt") +
                                subpacket(16, "BBBBBBBB")));
  size_t n = 0;
  // The result points behind the length and type bytes, and the count leaves both out: 8 for a
  // subpacket of 10 bytes.
  const uint8_t* p = find_sig_subpkt(a.get(), 16, &n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 8), "AAAAAAAA");
  // Carries the position from call to call. It counts subpackets of every type, so the second
  // match leaves 3, not 2. Once nothing more is found it is -1, and a further call with -1 finds
  // nothing either.
  int seq = 0;
  p = enumerate_sig_subpkts2(a.get(), 16, &n, &seq);
  EXPECT_EQ(seq, 1);
  p = enumerate_sig_subpkts2(a.get(), 16, &n, &seq);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 'B');
  EXPECT_EQ(seq, 3);
  EXPECT_EQ(enumerate_sig_subpkts2(a.get(), 16, &n, &seq), nullptr);
  EXPECT_EQ(seq, -1);
  EXPECT_EQ(enumerate_sig_subpkts2(a.get(), 16, &n, &seq), nullptr);
  EXPECT_EQ(find_sig_subpkt(nullptr, 16, &n), nullptr);
}

TEST_F(SigSubpktTest, MalformedAreas) {
  struct row {
    std::string area;
    int type;
    const char* log;
  };
  // A length that overruns the area, or a zero length with no room for the type byte, ends the
  // search silently. A whole subpacket that breaks the rule of its type is logged. The extra x
  // makes the notation 13 bytes where its own lengths add up to 12, which gets the same message.
  const row rows[] = {
      // A 5-byte length form with only 3 bytes left.
      {bytes({255, 0, 0}), 16, nullptr},
      {bytes({5, 16, 1}), 16, nullptr},
      {bytes({0}), 16, nullptr},
      // Issuer data shorter than 8 bytes fails its length rule.
      {subpacket(16, "1234"), 16, "subpacket of type 16 too short\n"},
      {subpacket(20, notation_data("a@b", "v", true) + "x"), 20, "subpacket of type 20 too short\n"},
      {subpacket(5, "123"), 5, "subpacket of type 5 too short\n"},
  };
  for (const row& r : rows) {
    xptr<subpkt_area> a(make_area(r.area));
    fd_capture err(2);
    size_t n;
    EXPECT_EQ(find_sig_subpkt(a.get(), r.type, &n), nullptr);
    std::string log = err.release();
    if (r.log) {
      EXPECT_NE(log.find(r.log), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(SigSubpktTest, CriticalTest) {
  struct row {
    std::string area;
    bool passes;
  };
  // Only the critical bit makes a subpacket count: type 101 passes without it and fails with it. A
  // critical notation passes by its exact name. In the row with type 8 the notation is not
  // critical, and the subpacket after it causes the failure.
  const row rows[] = {
      {subpacket(2, "tttt", true) + subpacket(27, "\x03", true) + subpacket(32, "s", true), true},
      {subpacket(20, notation_data("pka-address@orvik.org", "a@b", true), true), true},
      {subpacket(20, notation_data("preferred-email-encoding@pgp.com", "pgp", true), true), true},
      // One letter changed.
      {subpacket(20, notation_data("pka-address@orvik.orh", "a@b", true), true), false},
      {subpacket(20, notation_data("pka-address@orvik.org", "a@b", true)) +
           subpacket(8, "x", true),
       false},
      {subpacket(101, "x", true), false},
      {subpacket(101, "x"), true},
      {subpacket(23, "x", true), false},
      {subpacket(29, bytes({0x20}) + "gone", true), true},
      {"", true},
  };
  for (const row& r : rows) {
    xptr<subpkt_area> a(make_area(r.area));
    // With this pseudo type the result is a verdict, not data. It is non-null for an empty or null
    // area as well, so it must not be read through.
    const uint8_t* p = enumerate_sig_subpkts(a.get(), SIGSUBPKT_TEST_CRITICAL, nullptr, nullptr,
                                             nullptr);
    EXPECT_EQ(p != nullptr, r.passes) << testing::PrintToString(r.area);
  }
  EXPECT_NE(enumerate_sig_subpkts(nullptr, SIGSUBPKT_TEST_CRITICAL, nullptr, nullptr, nullptr),
            nullptr);
}

TEST_F(SigSubpktTest, BuildReplacesOrAppends) {
  signature* sig = new_sig();
  std::string url(200, 'u');
  build_sig_subpkt(sig, SIGSUBPKT_POLICY, reinterpret_cast<const uint8_t*>(url.data()), 200);
  // A second policy URL is added beside the first, which gives 2 x (2 + 1 + 200) bytes. The
  // creation time further down replaces the earlier one instead.
  build_sig_subpkt(sig, SIGSUBPKT_POLICY, reinterpret_cast<const uint8_t*>(url.data()), 200);
  std::string h = area_bytes(sig->hashed);
  // 201 = type byte + data: the 2-byte form C0 09.
  EXPECT_EQ(h.substr(0, 3), bytes({0xC0, 0x09, 26}));
  EXPECT_EQ(h.size(), 2u * 203);
  EXPECT_TRUE(sig->sig_flags & SIG_FLAG_POLICY_URL);

  // A creation time in the unhashed area is replaced by one in the hashed.
  xfree(sig->unhashed);
  sig->unhashed = make_area(subpacket(2, "oldt"));
  build_sig_subpkt(sig, SIGSUBPKT_SIG_CREATED, reinterpret_cast<const uint8_t*>("newt"), 4);
  // The old subpacket is gone but the emptied area stays allocated, so len has to be looked at and
  // not just the pointer.
  EXPECT_EQ(sig->unhashed->len, 0u);
  size_t n;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(find_sig_subpkt(sig->hashed, 2, &n)), 4),
            "newt");

  // The critical bit is passed along with the type and becomes 0x80 of the type byte, 3 turning
  // into 0x83. Searches leave it out of the comparison, so plain type 3 finds the subpacket.
  build_sig_subpkt(sig, SIGSUBPKT_SIG_EXPIRE | SIGSUBPKT_FLAG_CRITICAL,
                   reinterpret_cast<const uint8_t*>("\0\0\0\1"), 4);
  std::string tail = area_bytes(sig->hashed).substr(sig->hashed->len - 6);
  EXPECT_EQ(tail, bytes({5, 0x83, 0, 0, 0, 1}));
  EXPECT_NE(find_sig_subpkt(sig->hashed, 3, &n), nullptr);
  EXPECT_TRUE(sig->sig_flags & SIG_FLAG_EXPIRED);

  // The issuer goes to the unhashed area, unlike the policy URL and the times.
  build_sig_subpkt(sig, SIGSUBPKT_ISSUER, reinterpret_cast<const uint8_t*>("12345678"), 8);
  EXPECT_NE(find_sig_subpkt(sig->unhashed, 16, &n), nullptr);
  build_sig_subpkt(sig, SIGSUBPKT_EXPORTABLE, reinterpret_cast<const uint8_t*>("\0"), 1);
  EXPECT_FALSE(sig->sig_flags & SIG_FLAG_EXPORTABLE);
  // An issuer shorter than 8 bytes aborts. That happens in the child process, so the record here
  // is untouched and still has to be freed.
  EXPECT_DEATH(build_sig_subpkt(sig, SIGSUBPKT_ISSUER, reinterpret_cast<const uint8_t*>("1"), 1),
               "this is a bug");
  free_signature(sig);
}

// The regular expression is a copy owned by the record, bounded by the
// subpacket, and the revokers point into the area they were found in, also
// after the area grew.
TEST_F(SigSubpktTest, RegexpAndRevokersFollowTheArea) {
  signature* sig = new_sig();
  sig->sig_class = 0x1F;
  std::string rk = bytes({0x80, 17}) + std::string(20, 'f');
  build_sig_subpkt(sig, SIGSUBPKT_REV_KEY, reinterpret_cast<const uint8_t*>(rk.data()), 22);
  collect_revocation_keys(sig);
  ASSERT_EQ(sig->revoker_count, 1);
  // No NUL in the data: the copy still ends after its 5 bytes.
  build_sig_subpkt(sig, SIGSUBPKT_REGEXP, reinterpret_cast<const uint8_t*>("abcdeXXXX"), 5);
  ASSERT_NE(sig->trust_regexp, nullptr);
  EXPECT_STREQ(sig->trust_regexp, "abcde");
  // Long enough to make the hashed area grow and perhaps move, which would leave the collected
  // revoker pointers dangling if they were not renewed.
  std::string big(3000, 'p');
  build_sig_subpkt(sig, SIGSUBPKT_POLICY, reinterpret_cast<const uint8_t*>(big.data()), 3000);
  ASSERT_EQ(sig->revoker_count, 1);
  const uint8_t* r = reinterpret_cast<const uint8_t*>(sig->revokers[0]);
  // The bounds are checked as well as the bytes, since stale memory might still hold the right
  // content.
  EXPECT_GE(r, sig->hashed->data);
  EXPECT_LT(r, sig->hashed->data + sig->hashed->len);
  EXPECT_EQ(std::memcmp(r, rk.data(), 22), 0);
  free_signature(sig);
}

TEST_F(SigSubpktTest, DeleteSubpackets) {
  xptr<subpkt_area> a(make_area(subpacket(2, "1111") + subpacket(16, "AAAAAAAA") +
                                subpacket(2, "2222", true)));
  // Both type 2 subpackets go, the critical one too, yet the result is 1: it tells whether
  // something was deleted, not how many. The rest moves up to the front.
  EXPECT_EQ(delete_subpkt(a.get(), 2), 1);
  EXPECT_EQ(area_bytes(a.get()), subpacket(16, "AAAAAAAA"));
  EXPECT_EQ(delete_subpkt(a.get(), 2), 0);
  // The last length says 9 but one byte follows. What was deleted before the broken part stays
  // deleted, and the broken bytes are kept.
  xptr<subpkt_area> bad(make_area(subpacket(2, "1111") + bytes({9, 5})));
  fd_capture err(2);
  EXPECT_EQ(delete_subpkt(bad.get(), 2), 1);
  EXPECT_NE(err.release().find("delete_subpkt: buffer shorter than subpacket\n"),
            std::string::npos);
  EXPECT_EQ(area_bytes(bad.get()), bytes({9, 5}));
}

TEST_F(SigSubpktTest, StandardSubpackets) {
  signature* sig = new_sig();
  sig->keyid[0] = 0x01020304;
  sig->keyid[1] = 0x05060708;
  // Expiry at the moment of creation is an interval of 0, which OpenPGP reads as no expiry at all.
  // The interval is therefore expected as 1, and as critical.
  sig->created = sig->expires = 1000;
  add_standard_sig_subpkts(sig);
  EXPECT_EQ(area_bytes(sig->unhashed), subpacket(16, bytes({1, 2, 3, 4, 5, 6, 7, 8})));
  EXPECT_EQ(area_bytes(sig->hashed),
            subpacket(2, be32_bytes(1000)) + subpacket(3, be32_bytes(1), true));
  free_signature(sig);
}

TEST_F(SigSubpktTest, NotationFromText) {
  struct row {
    const char* text;
    int expert;
    bool ok;
    const char* name;
    const char* value;
    unsigned flags;
  };
  // A leading ! makes the notation critical, and a leading - marks one to ignore, which needs no
  // value. A name without @ is taken only in expert mode. A second @ is refused, and so are
  // control characters in the name or the value.
  const row rows[] = {
      {"!who@example.org=some value", 0, true, "who@example.org", "some value", NOTATION_CRITICAL},
      {"who=x", 0, false, nullptr, nullptr, 0},
      {"who=x", 1, true, "who", "x", 0},
      {"a@b@c=x", 0, false, nullptr, nullptr, 0},
      {"who@example.org=tab\there", 0, false, nullptr, nullptr, 0},
      {"-who@example.org", 0, true, "who@example.org", nullptr, NOTATION_IGNORE},
      {"no equals@x", 0, false, nullptr, nullptr, 0},
      {"bad\x01name@x=v", 0, false, nullptr, nullptr, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    opt.expert = r.expert;
    fd_capture err(2);
    notation* n = notation_from_text(r.text, 1);
    std::string log = err.release();
    EXPECT_EQ(n != nullptr, r.ok) << log;
    if (!n) {
      EXPECT_NE(log, "");
      continue;
    }
    EXPECT_STREQ(n->name, r.name);
    if (r.value) {
      EXPECT_STREQ(n->value, r.value);
    } else {
      EXPECT_EQ(n->value, nullptr);
    }
    EXPECT_EQ(n->notation_flags, r.flags);
    notation_list_free(n);
  }
}

TEST_F(SigSubpktTest, NotationsOfASignature) {
  signature* sig = new_sig();
  sig->hashed = make_area(subpacket(20, notation_data("a@x", "text", true)) +
                          subpacket(20, notation_data("b@x", std::string("\0\1", 2), false), true));
  notation* list = notation_list_from_sig(sig);
  ASSERT_NE(list, nullptr);
  // Reverse order: the binary one first.
  EXPECT_STREQ(list->name, "b@x");
  EXPECT_EQ(list->binary_len, 2);
  // The value of a binary notation is just a placeholder text; binary_len has the real length,
  // which a string starting with a zero byte could not show.
  EXPECT_STREQ(list->value, "[ not human readable ]");
  // Follows the critical bit of the subpacket, as the notation's own flag bytes are all zero here.
  EXPECT_EQ(list->notation_flags, NOTATION_CRITICAL);
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->name, "a@x");
  EXPECT_STREQ(list->next->value, "text");
  EXPECT_EQ(list->next->next, nullptr);
  notation_list_free(list);
  free_signature(sig);
}

TEST_F(SigSubpktTest, AttributeSubpackets) {
  // The display name is written into the room behind the record, so that room has to be allocated
  // with it.
  auto* uid = static_cast<user_id*>(xcalloc(1, sizeof(user_id) + ATTRIBUTE_NAME_ROOM));
  uid->ref = 1;
  std::string header = bytes({16, 0, 1, 1}) + std::string(12, '\0');
  std::string image(9000, 'J');
  append_attribute_subpkt(uid, ATTRIB_IMAGE, image.data(), 9000, header.data(), 16);
  // 9017 bytes: above 8383, so the 5-byte form.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(uid->attribute_data), 6),
            bytes({255, 0, 0, 0x23, 0x39, 1}));
  EXPECT_EQ(split_attribute_subpkts(uid), 1);
  set_attribute_display_name(uid, ATTRIBUTE_NAME_ROOM);
  // A single image is reported by its own size, without the header. With several attributes the
  // whole area counts: 5 + 9017 for the image and 1 + 1 + 3 for the other make 9027.
  EXPECT_STREQ(uid->name, "[jpeg image of size 9000]");
  EXPECT_EQ(uid->len, static_cast<int>(std::strlen(uid->name)));
  append_attribute_subpkt(uid, 7, "abc", 3, nullptr, 0);
  EXPECT_EQ(uid->attribute_count, 2);
  EXPECT_EQ(uid->attributes[1].type, 7);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(uid->attributes[1].data), 3), "abc");
  set_attribute_display_name(uid, ATTRIBUTE_NAME_ROOM);
  EXPECT_STREQ(uid->name, "[2 attributes of size 9027]");
  // A cut subpacket ends the walk; what came before stays.
  uid->attribute_len -= 1;
  EXPECT_EQ(split_attribute_subpkts(uid), 1);
  release_user_id(uid);
}

}  // namespace
}  // namespace ovk
