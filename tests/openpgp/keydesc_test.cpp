// The classifier of key specifications: every description mode it makes,
// from one table of texts, and the refused forms.
#include "openpgp/keydesc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/vectors.h"

namespace ovk {
namespace {

using test::to_hex;

constexpr const char* FPR20 = "91A6ED63D3E5E3BE5C0B7A5B1535894107575039";
constexpr const char* FPR16 = "5A8305B857AA99C5B91BD49F583E14B9";

// What the description holds, as text: the name from its start, the key
// ID as 16 hex digits, the fingerprint as 40.
std::string value_of(const key_search_desc& d) {
  switch (d.mode) {
    case DESC_MODE_EXACT:
    case DESC_MODE_SUBSTRING:
    case DESC_MODE_MAIL_EXACT:
    case DESC_MODE_MAIL_SUBSTRING:
      return d.name;
    case DESC_MODE_SHORT_KEYID:
    case DESC_MODE_LONG_KEYID: {
      char buf[17];
      std::snprintf(buf, sizeof buf, "%08lX%08lX", static_cast<unsigned long>(d.keyid[0]),
                    static_cast<unsigned long>(d.keyid[1]));
      return buf;
    }
    case DESC_MODE_FPR_16:
    case DESC_MODE_FPR_20:
    case DESC_MODE_FPR_ANY:
      return to_hex(d.fingerprint, 20);
    default:
      return "";
  }
}

struct spec_case {
  std::string text;
  int mode;
  std::string value;  // see value_of
  int exact;
};

const std::string F20 = FPR20;
const std::string F16 = FPR16;
const std::string F16_PADDED = F16 + "00000000";
const std::string LOWER20 = "91a6ed63d3e5e3be5c0b7a5b1535894107575039";

const spec_case CASES[] = {
    // Refused forms.
    {"", DESC_MODE_NONE, "", 0},
    {" \t ", DESC_MODE_NONE, "", 0},
    {"#07575039", DESC_MODE_NONE, "", 0},
    {"  # comment", DESC_MODE_NONE, "", 0},
    // Short key IDs.
    {"07575039", DESC_MODE_SHORT_KEYID, "0000000007575039", 0},
    {"0x07575039", DESC_MODE_SHORT_KEYID, "0000000007575039", 0},
    {"deadBEEF", DESC_MODE_SHORT_KEYID, "00000000DEADBEEF", 0},
    {"007575039", DESC_MODE_SHORT_KEYID, "0000000007575039", 0},
    {"  07575039 and more words", DESC_MODE_SHORT_KEYID, "0000000007575039", 0},
    {"07575039\tx", DESC_MODE_SHORT_KEYID, "0000000007575039", 0},
    {"07575039!", DESC_MODE_SHORT_KEYID, "0000000007575039", 1},
    {"0x07575039! rest", DESC_MODE_SHORT_KEYID, "0000000007575039", 1},
    // Long key IDs.
    {"1535894107575039", DESC_MODE_LONG_KEYID, "1535894107575039", 0},
    {"0x1535894107575039", DESC_MODE_LONG_KEYID, "1535894107575039", 0},
    {"01535894107575039", DESC_MODE_LONG_KEYID, "1535894107575039", 0},
    {"1535894107575039!", DESC_MODE_LONG_KEYID, "1535894107575039", 1},
    {"0x1535894107575039!", DESC_MODE_LONG_KEYID, "1535894107575039", 1},
    // 16-byte fingerprints: the last 4 bytes stay zero.
    {F16, DESC_MODE_FPR_16, F16_PADDED, 0},
    {"0x" + F16, DESC_MODE_FPR_16, F16_PADDED, 0},
    {"0" + F16, DESC_MODE_FPR_16, F16_PADDED, 0},
    {F16 + "!", DESC_MODE_FPR_16, F16_PADDED, 1},
    // 20-byte fingerprints.
    {F20, DESC_MODE_FPR_20, F20, 0},
    {LOWER20, DESC_MODE_FPR_20, F20, 0},
    {"0x" + F20, DESC_MODE_FPR_20, F20, 0},
    {"0" + F20, DESC_MODE_FPR_20, F20, 0},
    {F20 + "! x", DESC_MODE_FPR_20, F20, 1},
    {"\t" + F20 + " ", DESC_MODE_FPR_20, F20, 0},
    // A fingerprint written in groups: the first group alone counts, so
    // groups of 8 digits name a short key ID and groups of 4 are a
    // substring search.
    {"91A6ED63 D3E5E3BE 5C0B7A5B 15358941 07575039", DESC_MODE_SHORT_KEYID, "0000000091A6ED63", 0},
    {"91A6 ED63 D3E5 E3BE 5C0B  7A5B 1535 8941 0757 5039", DESC_MODE_SUBSTRING,
     "91A6 ED63 D3E5 E3BE 5C0B  7A5B 1535 8941 0757 5039", 0},
    {"0x91A6 ED63", DESC_MODE_NONE, "", 0},
    // The colon form: either length, zero-padded to 20 bytes.
    {":" + F20 + ":", DESC_MODE_FPR_ANY, F20, 0},
    {":" + F16 + ":", DESC_MODE_FPR_ANY, F16_PADDED, 0},
    {"  :" + F20 + ":trailing text", DESC_MODE_FPR_ANY, F20, 0},
    {":" + F20, DESC_MODE_NONE, "", 0},
    {":" + F20.substr(0, 39) + ":", DESC_MODE_NONE, "", 0},
    {":" + F20 + "0:", DESC_MODE_NONE, "", 0},
    {":" + F16.substr(0, 31) + ":", DESC_MODE_NONE, "", 0},
    {":" + F16 + "0:", DESC_MODE_NONE, "", 0},
    {":" + F16.substr(0, 31) + "G:", DESC_MODE_NONE, "", 0},
    {":0x" + F16.substr(0, 30) + ":", DESC_MODE_NONE, "", 0},
    {"::", DESC_MODE_NONE, "", 0},
    // The marked user-ID searches; a leading blank is skipped, blanks in
    // the name stay.
    {"=Alice <alice@example.org>", DESC_MODE_EXACT, "Alice <alice@example.org>", 0},
    {"  = Alice ", DESC_MODE_EXACT, " Alice ", 0},
    {"*lic", DESC_MODE_SUBSTRING, "lic", 0},
    {" *07575039", DESC_MODE_SUBSTRING, "07575039", 0},
    {"@example.org", DESC_MODE_MAIL_SUBSTRING, "example.org", 0},
    {"\t<alice@example.org>", DESC_MODE_MAIL_EXACT, "<alice@example.org>", 0},
    {"=", DESC_MODE_EXACT, "", 0},
    // Unmarked texts are substring searches of the whole text after the
    // leading blanks, with `exact` clear.
    {"Alice", DESC_MODE_SUBSTRING, "Alice", 0},
    {"  alice@example.org", DESC_MODE_SUBSTRING, "alice@example.org", 0},
    {"abc", DESC_MODE_SUBSTRING, "abc", 0},
    {"abcdef0!", DESC_MODE_SUBSTRING, "abcdef0!", 0},
    {"107575039", DESC_MODE_SUBSTRING, "107575039", 0},
    {"11535894107575039", DESC_MODE_SUBSTRING, "11535894107575039", 0},
    {"1" + F16, DESC_MODE_SUBSTRING, "1" + F16, 0},
    {"1" + F20, DESC_MODE_SUBSTRING, "1" + F20, 0},
    {"075750391", DESC_MODE_SHORT_KEYID, "0000000075750391", 0},
    {"07575039x", DESC_MODE_SUBSTRING, "07575039x", 0},
    {"07575039!x", DESC_MODE_SUBSTRING, "07575039!x", 0},
    {"0123456789", DESC_MODE_SUBSTRING, "0123456789", 0},
    {"0X07575039", DESC_MODE_SUBSTRING, "0X07575039", 0},
    // "0x" must be followed by a key ID or fingerprint and then the end
    // or a blank.
    {"0x", DESC_MODE_NONE, "", 0},
    {"0xAlice", DESC_MODE_NONE, "", 0},
    {"0x0757503", DESC_MODE_NONE, "", 0},
    {"0x0757503!", DESC_MODE_NONE, "", 0},
    {"0x007575039", DESC_MODE_NONE, "", 0},
    {"0x01535894107575039", DESC_MODE_NONE, "", 0},
    {"0x0" + F16, DESC_MODE_NONE, "", 0},
    {"0x0" + F20, DESC_MODE_NONE, "", 0},
    {"0x07575039x", DESC_MODE_NONE, "", 0},
    {"0x07575039!x", DESC_MODE_NONE, "", 0},
};

TEST(KeySpec, EveryModeFromATableOfTexts) {
  for (const spec_case& c : CASES) {
    SCOPED_TRACE("\"" + c.text + "\"");
    key_search_desc d;
    std::memset(&d, 0xA5, sizeof d);
    EXPECT_EQ(getkey_spec_to_desc(c.text.c_str(), &d), c.mode);
    EXPECT_EQ(getkey_spec_to_desc(c.text.c_str(), nullptr), c.mode);
    if (c.mode == DESC_MODE_NONE) continue;
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(value_of(d), c.value);
    EXPECT_EQ(d.exact, c.exact);
    EXPECT_EQ(d.skip_fn, nullptr);
    EXPECT_EQ(d.skip_opaque, nullptr);
  }
}

// The name modes point into the classified text; nothing is copied.
TEST(KeySpec, NamesPointIntoTheText) {
  const char text[] = "  <bob@example.org>";
  key_search_desc d;
  ASSERT_EQ(getkey_spec_to_desc(text, &d), DESC_MODE_MAIL_EXACT);
  EXPECT_EQ(d.name, text + 2);
  const char plain[] = "\tBob";
  ASSERT_EQ(getkey_spec_to_desc(plain, &d), DESC_MODE_SUBSTRING);
  EXPECT_EQ(d.name, plain + 1);
}

}  // namespace
}  // namespace ovk
