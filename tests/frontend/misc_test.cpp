// The shared front-end helpers: compliance names, %-expansion, the
// sub-option parser, the notes, algorithm choices and checks, checksums and
// mail-address checks.
#include "frontend/misc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/md.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "openpgp/keyid.h"
#include "openpgp/packet.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "tests/support/capture.h"
#include "tests/support/mpi_values.h"
#include "tests/support/secure_pool.h"

namespace ovk {
namespace {

using test::take_text;

// How often `part` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& part) {
  // Each search restarts one character past the last hit, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(MiscTest, SessionIdIsDrawnOnceAndUnpredictable) {
  size_t len = 0;
  const unsigned char* a = process_session_id(&len);
  EXPECT_EQ(len, 8u);
  // The bytes are copied out before the second call, since a pointer into a shared buffer would
  // compare equal to itself even if the ID had been drawn again.
  std::vector<unsigned char> first(a, a + 8);
  // The length pointer is optional: null just skips reporting the 8.
  EXPECT_EQ(std::memcmp(process_session_id(nullptr), first.data(), 8), 0);
  // Not the process id and the time: those would make the first four
  // bytes the pid, big- or little-endian.
  uint32_t pid = static_cast<uint32_t>(getpid());
  EXPECT_FALSE(read_be32(first.data()) == pid && first[4] == 0);
}

TEST(MiscTest, SmallUtilities) {
  const unsigned char b[] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(read_be32(b), 0x12345678u);
  struct usage_row {
    int algo;
    unsigned usage;
  };
  // The result is a bit mask in which 2 stands for encryption: the encrypt-only algorithms 2 and
  // 16 give just 2, while DSA (17) gives 13 = 8+4+1, without it. Algorithms with no default usage
  // give 0.
  for (auto r : {usage_row{1, 15}, usage_row{2, 2}, usage_row{16, 2}, usage_row{3, 5},
                 usage_row{17, 13}, usage_row{20, 0}, usage_row{99, 0}})
    EXPECT_EQ(pk_algo_default_usage(r.algo), r.usage) << r.algo;
  // The answer for algorithm 20 depends on the global compliance mode, and turns from 0 to 2 under
  // mode 2. The mode goes back to 0 afterwards because opt is shared by the tests of this process.
  opt.compliance = 2;
  EXPECT_EQ(pk_algo_default_usage(20), 2u);
  opt.compliance = 0;
  EXPECT_EQ(compress_algo_test(2), 0);
  EXPECT_EQ(compress_algo_test(3), ERR_UNKNOWN_COMPRESS_ALGORITHM);
  EXPECT_EQ(is_protected_filename("x"), 0);
  EXPECT_EQ(is_protected_fd(0), 0);
}

TEST(MiscTest, MailboxSyntax) {
  struct row {
    const char* text;
    int ok;
  };
  // The pairs mark the borders of the syntax: "+" is accepted before the "@" but not after it,
  // neither side may be empty, a trailing or doubled dot and a second "@" fail, and bytes above
  // 0x7F pass.
  const row rows[] = {
      {"joe@example.org", 1}, {"joe+tag@example.org", 1}, {"joe@exa+mple.org", 0},
      {"@example.org", 0},    {"joe@", 0},                {"joe@example.org.", 0},
      {"a@b@c", 0},           {"jo..e@example.org", 0},   {"", 0},
      {"no-at-sign", 0},      {"j\xc3\xb6@example.org", 1}, {"jo e@example.org", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(mailbox_syntax_ok(r.text), r.ok) << r.text;
  EXPECT_EQ(mailbox_syntax_ok(nullptr), 0);
}

TEST(MiscTest, OptionTokens) {
  char text[] = " a, b=1 ,c = \"x y\",, d";
  char* cursor = text;
  std::vector<std::string> tokens;
  while (char* t = next_option_token(&cursor)) tokens.emplace_back(t);
  // Commas end a token, the empty field between two commas yields none, and blanks are trimmed
  // only at a token's ends: those around "=" and inside the quotes stay for split_option_value to
  // deal with.
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b=1", "c = \"x y\"", "d"}));
}

TEST(MiscTest, DeprecatedDigestNoteOnceUnlessForced) {
  // The note spans two log lines. The "?: " is the log prefix of the second one and has to be part
  // of the text, while the prefix of the first line lies before the match and is left out.
  const std::string note = std::string("WARNING: digest algorithm MD5 is deprecated\n?: ") +
                           "please see " + DOC_WEAK_DIGESTS + " for more information\n";
  // The counts below are exact, so the test needs a fresh log state: a once-only note already
  // given by an earlier test in this process would not appear again.
  log_test_reset();
  auto count = [&](const std::string& out) {
    size_t n = 0;
    for (size_t at = out.find(note); at != std::string::npos; at = out.find(note, at + 1)) n++;
    return n;
  };
  test::fd_capture err(2);
  warn_deprecated_digest(0);
  warn_deprecated_digest(0);
  // Reading the text here leaves the capture running, so the later count of 2 is cumulative: the
  // one unforced note plus the forced one.
  EXPECT_EQ(count(err.text()), 1u);
  warn_deprecated_digest(1);
  EXPECT_EQ(count(err.release()), 2u);
}


TEST(MiscTest, ComplianceNamesAndFallback) {
  const char* names[] = {"--orvik", "--openpgp", "--rfc2440", "--rfc1991",
                         "--pgp2",  "--pgp6",    "--pgp7",    "--pgp8"};
  for (int mode = 0; mode < 8; mode++) {
    opt.compliance = mode;
    EXPECT_STREQ(compliance_option_name(), names[mode]) << mode;
  }
  opt.compliance = 8;
  EXPECT_STREQ(compliance_option_name(), "???");
  opt.compliance = -1;
  EXPECT_STREQ(compliance_option_name(), "???");
  // Mode 6 is "--pgp7" in the table above, hence the "PGP 7.x" in the message. The fallback also
  // sets the mode to 0, which is the value the other tests expect to start from.
  opt.compliance = 6;
  test::fd_capture err(2);
  compliance_fallback();
  EXPECT_NE(err.release().find("this message may not be usable by PGP 7.x\n"), std::string::npos);
  EXPECT_EQ(opt.compliance, 0);
}

TEST(MiscTest, PercentExpandWithoutKeys) {
  // A 20-byte fingerprint takes 40 hex digits, so "%g%p" without keys gives 80 zeros. Both strings
  // must outlive the rows, which keep only their c_str() pointers.
  const std::string zeros40(40, '0');
  const std::string zeros80(80, '0');
  struct row {
    const char* text;
    const char* result;  // NULL: no result
  };
  const row rows[] = {
      {"plain", "plain"},
      {"", ""},
      {"%%", "%"},
      {"100%% of %i and %x", "100% of %i and %x"},
      {"ends in %", "ends in %"},
      {"%K", "0000000000000000"},
      {"%k|%S|%s", "00000000|0000000000000000|00000000"},
      {"%f", zeros40.c_str()},
      {"%g%p", zeros80.c_str()},
      {"%c", "0"},
      {"%t %T", "bin image/x-unknown"},
      {"%v", nullptr},
      {"%V", nullptr},
  };
  for (const auto& r : rows) {
    char* got = percent_expand(r.text, nullptr);
    if (!r.result) {
      EXPECT_EQ(got, nullptr) << r.text;
    } else {
      // take_text takes over the allocated result, so the continue must skip the xfree below,
      // which serves only the rows that expect null.
      EXPECT_EQ(take_text(got), r.result) << r.text;
      continue;
    }
    xfree(got);
  }
  // The braces clear every field, so no key is set here. With the validity fields filled in, the
  // two escapes that failed above now expand.
  expando_args args{};
  args.imagetype = 1;
  args.validity_info = 'f';
  args.validity_string = "full";
  EXPECT_EQ(take_text(percent_expand("%t %T %v %V", &args)), "jpg image/jpeg f full");
}

TEST(MiscTest, PercentExpandLimit) {
  // The longest permitted result has PERCENT_EXPAND_MAX - 1 characters; one more "a" makes the
  // call return null instead of a shortened text.
  std::string text(PERCENT_EXPAND_MAX - 1, 'a');
  EXPECT_EQ(take_text(percent_expand(text.c_str(), nullptr)).size(), PERCENT_EXPAND_MAX - 1);
  text += 'a';
  EXPECT_EQ(percent_expand(text.c_str(), nullptr), nullptr);
  EXPECT_EQ(percent_expand(std::string(9000, 'u').c_str(), nullptr), nullptr);
  // An expansion crossing the limit fails as well.
  std::string near(PERCENT_EXPAND_MAX - 10, 'a');
  EXPECT_EQ(percent_expand((near + "%f").c_str(), nullptr), nullptr);
  // The limit applies to the expanded length, not to that of the template: after MAX - 10
  // characters, the 40 digits of "%f" overrun it, but the 8 digits of "%k" end at MAX - 2.
  EXPECT_EQ(take_text(percent_expand((near + "%k").c_str(), nullptr)).size(), PERCENT_EXPAND_MAX - 2);
}

TEST(MiscTest, PercentExpandKeyIdsAndFingerprints) {
  // A version 4 RSA key; its numbers need not be a real key for the ID.
  public_key pk{};
  pk.version = 4;
  pk.pubkey_algo = PUBKEY_ALGO_RSA;
  pk.created = 1000000000;
  mpi_ptr n(test::mpi_from_text("0xC3A5F1E2D4B6978811223344556677889900AABBCCDDEEFF0102030405060709"));
  mpi_ptr e(test::mpi_from_text("65537"));
  pk.public_mpis[0] = n.get();
  pk.public_mpis[1] = e.get();
  unsigned char fpr[MAX_FINGERPRINT_LEN];
  size_t len = 0;
  fingerprint_from_public_key(&pk, fpr, &len);
  // This must stop the test and not merely report, because hex has room for exactly 20 bytes: 40
  // digits and the terminator.
  ASSERT_EQ(len, 20u);
  char hex[41];
  bin2hex(fpr, len, hex);
  expando_args args{};
  args.pk = &pk;
  std::string fp(hex);
  // The ID of a version 4 key is the low end of its fingerprint: the last 8 bytes are digits 24 to
  // 39, and the short form is the last 4 bytes, from digit 32 on.
  EXPECT_EQ(take_text(percent_expand("%K", &args)), fp.substr(24));
  EXPECT_EQ(take_text(percent_expand("%k", &args)), fp.substr(32));
  EXPECT_EQ(take_text(percent_expand("%f", &args)), fp);
  // No secret key: its ID and fingerprints are zeros.
  EXPECT_EQ(take_text(percent_expand("%S %g", &args)), "0000000000000000 " + std::string(40, '0'));

  // A primary secret key over the same numbers: %S, %g and %p are its own,
  // and without a public key %K names it as well.
  secret_key sk{};
  sk.version = 4;
  sk.pubkey_algo = PUBKEY_ALGO_RSA;
  // A version 4 fingerprint also covers the creation time, so with another date the secret key
  // would not share fp and the comparisons below would fail.
  sk.created = pk.created;
  sk.primary = 1;
  // The first two numbers of an RSA secret key are the public modulus and exponent, the only ones
  // that enter the fingerprint, so the private ones can stay unset.
  sk.skey[0] = n.get();
  sk.skey[1] = e.get();
  expando_args sargs{};
  sargs.sk = &sk;
  EXPECT_EQ(take_text(percent_expand("%S|%K|%s|%g|%p", &sargs)),
            fp.substr(24) + "|" + fp.substr(24) + "|" + fp.substr(32) + "|" + fp + "|" + fp);
  // A subkey without a main key ID has no primary fingerprint.
  sk.primary = 0;
  EXPECT_EQ(take_text(percent_expand("%p", &sargs)), std::string(40, '0'));
  // The numbers belong to n and e, and the key structures only borrow them. pk was declared first
  // and outlives both, so the pointers are cleared before their targets are freed.
  pk.public_mpis[0] = pk.public_mpis[1] = nullptr;
  sk.skey[0] = sk.skey[1] = nullptr;
}

TEST(MiscTest, DecodePercentEscapes) {
  struct row {
    const char* text;
    const char* result;
  };
  // "%00" becomes 0xFF because a zero byte would end the C string early. Incomplete or non-hex
  // escapes are kept: in "%%41" the first "%" is followed by "%4", so it stays, and then "%41"
  // gives "A".
  const row rows[] = {
      {"a%20b", "a b"},  {"a+b", "a b"},   {"%41%42c", "ABc"}, {"%2b%2B", "++"},
      {"%00", "\xff"},  {"%4", "%4"},     {"%", "%"},         {"x%zz", "x%zz"},
      {"", ""},          {"%%41", "%A"},
  };
  for (const auto& r : rows) EXPECT_EQ(take_text(decode_percent_escapes(r.text)), r.result) << r.text;
}

// A verify-options table as the option table holds it.
char* url_value = nullptr;
// Each entry has a name, its bits, an optional place for a value and a help text; a null name ends
// the table. "show-notations" is the union of the two single notation bits (0x04 | 0x08 = 0x0C).
// Two names share 0x04, and their common start is what makes "show-st" ambiguous below.
const suboption verify_table[] = {
    {"show-photos", 0x01, nullptr, "display photo IDs during signature verification"},
    {"show-policy-urls", 0x02, nullptr, "show policy URLs during signature verification"},
    {"show-notations", 0x0C, nullptr, "show all notations during signature verification"},
    {"show-std-notations", 0x04, nullptr, nullptr},
    {"show-standard-notations", 0x04, nullptr, nullptr},
    {"show-user-notations", 0x08, nullptr, nullptr},
    {"show-keyserver-urls", 0x10, nullptr, nullptr},
    {"keyserver-url", 0x100, &url_value, "take the URL"},
    {nullptr, 0, nullptr, nullptr},
};

TEST(MiscTest, SubOptionLists) {
  struct row {
    const char* text;
    uint32_t before, after;
    int result;
    const char* log;  // what a noisy parse logs, or ""
  };
  // Names match in any case and by unique prefix, "no-" clears bits, and blanks separate like
  // commas. The first row goes 0x01, 0x0D, 0x0C. A failing list is not rolled back: the bit of
  // "show-photos" stays set although the next name is unknown.
  const row rows[] = {
      {"show-notations,no-show-photos", 0x01, 0x0C, 1, ""},
      {" SHOW-PHOTOS  show-policy", 0, 0x03, 1, ""},
      {"show-std-notations", 0, 0x04, 1, ""},
      {"show-st", 0, 0, 0, "ambiguous option `show-st'"},
      {"show-photos,show-sig", 0, 0x01, 0, "unknown option `show-sig'"},
      {"No-Show-User-Notations", 0x0F, 0x07, 1, ""},
      {",,", 0x10, 0x10, 1, ""},
  };
  for (const auto& r : rows) {
    // The quiet parse must give the same result and bits as the noisy one and differ only in
    // logging nothing. The parser gets a writable buffer, so each round works on a fresh copy.
    for (int noisy : {0, 1}) {
      std::string text = r.text;
      uint32_t bits = r.before;
      test::fd_capture err(2);
      EXPECT_EQ(parse_suboption_list(text.data(), &bits, verify_table, noisy), r.result) << r.text;
      std::string logged = err.release();
      EXPECT_EQ(bits, r.after) << r.text;
      if (noisy && *r.log)
        EXPECT_NE(logged.find(r.log), std::string::npos) << r.text << ": " << logged;
      else
        EXPECT_EQ(logged, "") << r.text;
    }
  }
  uint32_t bits = 0;
  // A null list counts as an empty one: it succeeds and changes nothing.
  EXPECT_EQ(parse_suboption_list(nullptr, &bits, verify_table, 1), 1);

  char with_value[] = "keyserver-url = \"hkp://a b\",show-photos";
  EXPECT_EQ(parse_suboption_list(with_value, &bits, verify_table, 1), 1);
  // The bits are 0x100 for the URL and 0x01 for the photos. The value loses its quotes but keeps
  // the blank inside them, which does not split the list there.
  EXPECT_EQ(bits, 0x101u);
  ASSERT_NE(url_value, nullptr);
  EXPECT_STREQ(url_value, "hkp://a b");
  char bare[] = "keyserver-url";
  EXPECT_EQ(parse_suboption_list(bare, &bits, verify_table, 1), 1);
  // Naming the option without "=" succeeds and resets the value from the previous list to null.
  EXPECT_EQ(url_value, nullptr);
  char plain_value[] = "keyserver-url=x";
  EXPECT_EQ(parse_suboption_list(plain_value, &bits, verify_table, 1), 1);
  EXPECT_STREQ(url_value, "x");
  char negated[] = "no-keyserver-url";
  EXPECT_EQ(parse_suboption_list(negated, &bits, verify_table, 1), 1);
  // bits is carried through all these lists, so negating the URL option takes 0x100 off 0x101 and
  // leaves the photo bit of the first list. The stored value is dropped along with the bit.
  EXPECT_EQ(bits, 0x01u);
  EXPECT_EQ(url_value, nullptr);

  char token[] = "name = value";
  EXPECT_STREQ(split_option_value(token), "value");
  // The split works in place: the token itself is cut off after the name, with the blanks around
  // "=" removed from both parts.
  EXPECT_STREQ(token, "name");
  char no_value[] = "name";
  EXPECT_EQ(split_option_value(no_value), nullptr);
}

TEST(MiscDeathTest, SubOptionHelpListsTheTableAndEndsTheRun) {
  // "help" ends the process, so it runs in a child. EXPECT_EXIT matches only standard error, hence
  // the dup2 that sends standard output there. Entries without a help text are left out and do not
  // widen the name column either: it fits "show-policy-urls" plus two blanks, although longer
  // names exist in the table.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        char help[] = "help";
        uint32_t bits = 0;
        (void)parse_suboption_list(help, &bits, verify_table, 1);
      },
      ::testing::ExitedWithCode(0),
      "^show-photos       display photo IDs during signature verification\n"
      "show-policy-urls  show policy URLs during signature verification\n"
      "show-notations    show all notations during signature verification\n"
      "keyserver-url     take the URL\n$");
}

TEST(MiscTest, NotesAndWarnings) {
  log_test_reset();
  test::fd_capture err(2);
  // With a configuration file and line, the names are printed without their dashes, as they are
  // written in such a file; without one they keep them. The last argument is appended to the
  // suggested name.
  warn_deprecated_option("ovk.conf", 7, "--old-opt", "--new-opt", " sub");
  warn_deprecated_option(nullptr, 0, "--old-opt", "--new-opt", nullptr);
  warn_deprecated_command("--old-cmd");
  // Two rounds tell the notes given once per run from the repeated ones: the
  // experimental-algorithm warnings must count 1 afterwards, the Elgamal one 2.
  for (int i = 0; i < 2; i++) {
    note_feature_unavailable();
    note_idea_missing(0);
    warn_digest_algo(100);
    warn_experimental_cipher(100);
    warn_pubkey_algo(100);
    warn_pubkey_algo(PUBKEY_ALGO_ELG);
    warn_digest_algo(DIGEST_ALGO_SHA256);
  }
  // The argument forces the note: the two calls with 0 in the loop give one, and this call adds
  // the second.
  note_idea_missing(1);
  std::string out = err.release();
  EXPECT_NE(out.find("ovk.conf:7: deprecated option \"old-opt\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("please use \"new-opt sub\" instead\n"), std::string::npos) << out;
  EXPECT_NE(out.find("WARNING: \"--old-opt\" is a deprecated option\n"), std::string::npos);
  EXPECT_NE(out.find("please use \"--new-opt\" instead\n"), std::string::npos) << out;
  EXPECT_NE(out.find("WARNING: \"--old-cmd\" is a deprecated command - do not use it\n"),
            std::string::npos);
  EXPECT_EQ(occurrences(out, "NOTE: This feature is not available in Orvik 1.x\n"), 1u);
  EXPECT_EQ(occurrences(out, std::string("please see ") + DOC_FEATURES), 1u);
  EXPECT_EQ(occurrences(out, "the IDEA cipher plugin is not present\n"), 2u);
  EXPECT_EQ(occurrences(out, "WARNING: using experimental digest algorithm "), 1u);
  EXPECT_EQ(occurrences(out, "WARNING: using experimental cipher algorithm "), 1u);
  EXPECT_EQ(occurrences(out, "WARNING: using experimental public key algorithm "), 1u);
  EXPECT_EQ(occurrences(out, "WARNING: Elgamal sign+encrypt keys are deprecated\n"), 2u);
  // MD5 always draws the deprecation note.
  test::fd_capture md5(2);
  warn_digest_algo(DIGEST_ALGO_MD5);
  warn_digest_algo(DIGEST_ALGO_MD5);
  // Unlike two calls of warn_deprecated_digest(0), which print one note, both of these print.
  EXPECT_EQ(occurrences(md5.release(), "WARNING: digest algorithm MD5 is deprecated\n"), 2u);
}

TEST(MiscTest, AlgorithmChoices) {
  // The whole option set is saved because the preference lists installed below are local arrays;
  // opt must not point to them once this test returns.
  options saved = opt;
  pref_item ciphers[] = {{PREFTYPE_SYM, 9}, {PREFTYPE_SYM, 7}, {PREFTYPE_NONE, 0}};
  pref_item zips[] = {{PREFTYPE_ZIP, 2}, {PREFTYPE_NONE, 0}};
  pref_item empty[] = {{PREFTYPE_NONE, 0}};
  EXPECT_EQ(pick_cipher_algo(), 3);
  EXPECT_EQ(pick_compress_algo(), 1);
  // A list holding only its end marker behaves like no list at all, so the defaults 3 and 1 still
  // apply.
  opt.personal_cipher_prefs = empty;
  opt.personal_compress_prefs = empty;
  EXPECT_EQ(pick_cipher_algo(), 3);
  EXPECT_EQ(pick_compress_algo(), 1);
  opt.personal_cipher_prefs = ciphers;
  opt.personal_compress_prefs = zips;
  EXPECT_EQ(pick_cipher_algo(), 9);
  EXPECT_EQ(pick_compress_algo(), 2);
  // An explicit choice beats the preference lists. For compression 0 is a real choice,
  // "Uncompressed", and not the mark of an unset option.
  opt.def_cipher_algo = 4;
  opt.compress_algo = 0;
  EXPECT_EQ(pick_cipher_algo(), 4);
  EXPECT_EQ(pick_compress_algo(), 0);
  opt = saved;

  struct name_row {
    const char* name;
    int algo;
  };
  // Names match in any case but only in full, unlike sub-options: "zi" and "nonex" fail. Failure
  // is -1 because 0 is a valid result.
  for (auto r : {name_row{"uncompressed", 0}, name_row{"None", 0}, name_row{"Z0", 0},
                 name_row{"zip", 1}, name_row{"z1", 1}, name_row{"ZLIB", 2}, name_row{"z2", 2},
                 name_row{"bzip2", -1}, name_row{"z3", -1}, name_row{"", -1}, name_row{"zi", -1},
                 name_row{"nonex", -1}})
    EXPECT_EQ(compress_algo_from_name(r.name), r.algo) << r.name;
  EXPECT_EQ(compress_algo_from_name(nullptr), -1);
  EXPECT_STREQ(compress_algo_name(0), "Uncompressed");
  EXPECT_STREQ(compress_algo_name(2), "ZLIB");
  EXPECT_EQ(compress_algo_name(3), nullptr);
}

TEST(MiscTest, BoundedAlgorithmChecks) {
  EXPECT_EQ(digest_algo_check_bounded(DIGEST_ALGO_SHA256), 0);
  EXPECT_EQ(digest_algo_check_bounded(111), ERR_UNKNOWN_DIGEST_ALGORITHM);
  EXPECT_EQ(digest_algo_check_bounded(255), ERR_UNKNOWN_DIGEST_ALGORITHM);
  // The expected value is the digest module's own answer, so the test holds whether or not
  // algorithm 100 is available.
  EXPECT_EQ(digest_algo_check_bounded(100), md_check_algo(100));
  EXPECT_EQ(cipher_algo_check_bounded(9), 0);
  EXPECT_EQ(cipher_algo_check_bounded(111), ERR_UNKNOWN_CIPHER_ALGORITHM);
  EXPECT_EQ(pubkey_algo_check_bounded(PUBKEY_ALGO_RSA, PUBKEY_USAGE_SIGN), 0);
  EXPECT_EQ(pubkey_algo_check_bounded(PUBKEY_ALGO_ELG_E, PUBKEY_USAGE_SIGN),
            pubkey_check_algo_usage(PUBKEY_ALGO_ELG_E, PUBKEY_USAGE_SIGN));
  EXPECT_EQ(pubkey_algo_check_bounded(111, 0), ERR_UNKNOWN_PUBKEY_ALGORITHM);
  // In mode 0 this algorithm is refused as unknown; in mode 2 the answer is that of
  // pubkey_check_algo_usage.
  EXPECT_EQ(pubkey_algo_check_bounded(PUBKEY_ALGO_ELG, 0), ERR_UNKNOWN_PUBKEY_ALGORITHM);
  opt.compliance = 2;
  EXPECT_EQ(pubkey_algo_check_bounded(PUBKEY_ALGO_ELG, 0), pubkey_check_algo_usage(PUBKEY_ALGO_ELG, 0));
  opt.compliance = 0;
}

using MiscSecureTest = test::secure_pool_test;

TEST_F(MiscSecureTest, Checksums) {
  // The sum adds the two bytes, not the number: 0x12 + 0x34 = 0x46.
  EXPECT_EQ(checksum_u16(0x1234), 0x46);
  EXPECT_EQ(checksum_u16(0xffff), 0x1fe);
  EXPECT_EQ(checksum_u16(0), 0);
  std::string ff(300, '\xff');
  // The sum is kept modulo 65536: 300 * 255 = 76500 wraps to 10964.
  EXPECT_EQ(checksum_bytes(ff.data(), ff.size()), (300 * 255) & 0xffff);
  EXPECT_EQ(checksum_bytes("", 0), 0);
  struct row {
    const char* value;
    uint16_t sum;
  };
  // Bit count bytes plus magnitude bytes.
  for (auto r : {row{"0x0102", 0x09 + 0x01 + 0x02}, row{"0", 0}, row{"0xFF", 0x08 + 0xff},
                 row{"0x1FFFF", 0x11 + 0x01 + 0xff + 0xff}}) {
    mpi_ptr a(test::mpi_from_text(r.value, true));
    // 0x0102 has 9 significant bits, so the count bytes 00 09 and the magnitude 01 02 add up to
    // 12. Zero has a count of 0 and no magnitude bytes.
    EXPECT_EQ(mpi_checksum(a.get()), r.sum) << r.value;
  }
}

TEST(MiscTest, MailCharacters) {
  struct row {
    const char* text;
    int invalid;
  };
  // Here 1 means bad, the reverse of mailbox_syntax_ok. Only the characters and a second "@" are
  // judged, not the structure, so the empty text passes here but fails there.
  for (auto r : {row{"joe+x@ex-ample.org", 0}, row{"joe@ex+ample.org", 1}, row{"j o@e", 1},
                 row{"a@b@c", 1}, row{"\xc3\xa4@x", 0}, row{"", 0}, row{"x!@y", 1}})
    EXPECT_EQ(mail_chars_invalid(r.text), r.invalid) << r.text;
}

}  // namespace
}  // namespace ovk
