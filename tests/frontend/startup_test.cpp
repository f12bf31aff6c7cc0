// What the option switch and the start-up checks do to the options record,
// where a run of the binary cannot show it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "frontend/options.h"
#include "frontend/ovk.h"
#include "frontend/services.h"
#include "frontend/passphrase.h"
#include "frontend/startup-later.h"
#include "openpgp/packet.h"
#include "runtime/argparse.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "tests/support/capture.h"
#include "tests/support/secure_pool.h"

namespace ovk {
namespace {

// Frees what the tests below make the switch allocate, then the defaults.
void reset_options() {
  // These pointers must be freed while opt still holds them, because the assignment at the end
  // overwrites them and they would leak.
  group_free_all();
  xfree(opt.show_subpackets);
  xfree(opt.personal_cipher_prefs);
  xfree(opt.personal_digest_prefs);
  xfree(opt.personal_compress_prefs);
  string_list_free(opt.sig_policy_url);
  string_list_free(opt.keyserver_other_options);
  opt = options{};
}

// Fixture that feeds a command line or a single file line to handle_option, which leaves its
// results in opt and st. Both build up over repeated parse calls within a test, and several tests
// depend on that.
class StartupTest : public test::secure_pool_test {
 protected:
  void SetUp() override {
    test::secure_pool_test::SetUp();
    reset_options();
    (void)log_get_error_count(1);  // earlier tests' errors are not ours
  }
  void TearDown() override {
    string_list_free(st.remusr);
    string_list_free(st.locusr);
    string_list_free(st.pubrings);
    string_list_free(st.secrings);
    xfree(st.compress_algo);
    reset_options();
    test::secure_pool_test::TearDown();
  }

  // Runs the second pass over the words as a command line.
  void parse(std::vector<std::string> words) {
    // store owns the bytes and argv_ points into them, so store has to be complete first: adding a
    // string can move the earlier ones and leave the pointers dangling. The next call replaces
    // both, so a test must look at store before it parses again.
    store.clear();
    store.emplace_back("ovk");
    for (auto& w : words) store.push_back(w);
    argv_.clear();
    for (auto& s : store) argv_.push_back(s.data());
    // The vector ends in a null pointer as it does in main, and argc does not count it.
    argv_.push_back(nullptr);
    int argc = static_cast<int>(store.size());
    char** argv = argv_.data();
    argparse_state pargs{};
    pargs.argc = &argc;
    pargs.argv = &argv;
    while (argparse_next(&pargs, ovk_options) != OPT_END) handle_option(&st, &pargs, nullptr, 0);
  }

  // One line of a configuration file through the switch.
  void parse_file_line(int code, const char* value) {
    // No parser runs here. The code and value are set by hand, and the file name and final 1 stand
    // where parse passes null and 0 for the command line.
    argparse_state pargs{};
    pargs.opt_code = code;
    pargs.value.as_str = xstrdup(value);
    handle_option(&st, &pargs, "ovk.conf", 1);
  }

  startup_state st;
  std::vector<std::string> store;
  std::vector<char*> argv_;
};

TEST_F(StartupTest, SecretArgumentsMoveToSecureMemoryAndLeaveTheArgumentVector) {
  // In store, 0 is ovk, 1 is --passphrase, 2 its value and 3 the joined option. A std::string
  // keeps its length when its bytes are overwritten in place, so hunter2 must read back as seven
  // zero bytes. In the joined form the option name stays and the 10 characters after the equals
  // sign are zeroed.
  parse({"--passphrase", "hunter2", "--override-session-key=9:00112233"});
  // The argument bytes are gone from the vector the process shows.
  EXPECT_EQ(store[2], std::string(7, '\0'));
  EXPECT_EQ(store[3], "--override-session-key=" + std::string(10, '\0'));
  ASSERT_TRUE(static_passphrase_text());
  EXPECT_STREQ(static_passphrase_text(), "hunter2");
  EXPECT_TRUE(secmem_contains(static_passphrase_text()));
  ASSERT_TRUE(opt.override_session_key);
  EXPECT_STREQ(opt.override_session_key, "9:00112233");
  EXPECT_TRUE(secmem_contains(opt.override_session_key));
  // From a configuration file the value is copied the same way.
  parse_file_line(oPassphrase, "from the file");
  EXPECT_STREQ(static_passphrase_text(), "from the file");
  EXPECT_TRUE(secmem_contains(static_passphrase_text()));
}

TEST_F(StartupTest, PassphraseDescriptorGivesOneLineIntoSecureMemory) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string long_line(450, 'x');  // past the first buffer and two extensions
  // The line ends at the line feed. The carriage return before it counts as part of the
  // passphrase.
  std::string input = long_line + "\r\nrest";
  // These 456 bytes fit in the pipe's buffer, so the write does not block although nothing is
  // reading yet.
  ASSERT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // With the write end closed, a read past the data gives end of file where it would otherwise
  // hang.
  close(p[1]);
  opt.batch = 1;
  load_passphrase_from_fd(p[0]);
  EXPECT_EQ(std::string(static_passphrase_text()), long_line + "\r");
  EXPECT_TRUE(secmem_contains(static_passphrase_text()));
  char rest[8] = {};
  EXPECT_EQ(read(p[0], rest, sizeof rest), 4);  // nothing after the line feed was taken
  EXPECT_STREQ(rest, "rest");
  close(p[0]);
}

// A code c stands for the count (16 + (c & 15)) << ((c >> 4) + 6), and a count between two codes
// is rounded up. 65536 is 16 << 12, code 96; 65537 needs 17 << 12 = 69632, code 97. A count of 0
// gives the lowest code, and one above 65011712 = 31 << 21 is held at 255.
TEST_F(StartupTest, S2kCountCodes) {
  const struct {
    unsigned long count;
    unsigned code;
  } cases[] = {{0, 0}, {1024, 0}, {1025, 1}, {65536, 96}, {65537, 97},
               {65011712, 255}, {65011713, 255}, {4000000000ul, 255}};
  for (auto& c : cases) EXPECT_EQ(s2k_count_code(c.count), c.code) << c.count;
}

// What each compliance option sets, through the switch and the checks after
// parsing, including the personal digest preference each mode defaults to.
TEST_F(StartupTest, ComplianceModes) {
  // In the digest column 8 is SHA-256 and 2 is SHA-1, by their OpenPGP numbers.
  const struct {
    const char* option;
    int compliance, escape_from, force_v3_sigs, disable_mdc, digest_pref;
  } cases[] = {
      {"--orvik", 0, 0, 0, 0, 8},   {"--openpgp", 1, 1, 0, 0, 8}, {"--rfc4880", 1, 1, 0, 0, 8},
      {"--rfc2440", 2, 0, 0, 0, 8}, {"--rfc1991", 3, 1, 0, 0, 2}, {"--pgp2", 4, 1, 1, 0, 2},
      {"--pgp6", 5, 1, 1, 1, 2},    {"--pgp7", 6, 1, 1, 0, 2},    {"--pgp8", 7, 1, 0, 0, 8},
  };
  test::fd_capture err(2);
  for (auto& c : cases) {
    SCOPED_TRACE(c.option);
    reset_options();
    st = startup_state{};
    // Turning the escaping off first shows which modes turn it on themselves: --orvik and
    // --rfc2440 leave it at 0, the others set it to 1.
    parse({"--no-escape-from-lines", c.option});
    check_options(&st, 0);
    EXPECT_EQ(opt.compliance, c.compliance);
    EXPECT_EQ(opt.escape_from, c.escape_from);
    EXPECT_EQ(opt.force_v3_sigs, c.force_v3_sigs);
    EXPECT_EQ(opt.disable_mdc, c.disable_mdc);
    ASSERT_TRUE(opt.personal_digest_prefs);
    EXPECT_EQ(opt.personal_digest_prefs[0].type, 2);
    EXPECT_EQ(opt.personal_digest_prefs[0].value, c.digest_pref);
    // The mode supplies a single preference, followed by an entry of type 0.
    EXPECT_EQ(opt.personal_digest_prefs[1].type, 0);
  }
  // The modes' own fields.
  reset_options();
  // check_options is not run for this mode or for --openpgp below, so the values checked come from
  // the switch alone.
  parse({"--rfc2440"});
  EXPECT_EQ(opt.rfc2440_text, 1);
  EXPECT_EQ(opt.s2k_cipher_algo, 2);
  EXPECT_EQ(opt.s2k_digest_algo, 2);
  EXPECT_EQ(opt.pgp2_compat, 0);
  EXPECT_EQ(opt.flags & OPT_FLAG_DSA2, 0);
  EXPECT_EQ(opt.allow_freeform_uid, 1);
  reset_options();
  parse({"--openpgp"});
  EXPECT_EQ(opt.rfc2440_text, 0);
  // Comparing the masked value as a whole requires both flags; a plain truth test would pass with
  // one of them.
  EXPECT_EQ(opt.flags & (OPT_FLAG_REQUIRE_BACKSIGS | OPT_FLAG_DSA2),
            OPT_FLAG_REQUIRE_BACKSIGS | OPT_FLAG_DSA2);
  reset_options();
  st = startup_state{};
  parse({"--pgp2"});
  check_options(&st, 0);
  EXPECT_EQ(opt.def_digest_algo, 1);  // MD5
  EXPECT_EQ(opt.s2k_digest_algo, 1);
  EXPECT_EQ(opt.compress_algo, 1);
  EXPECT_EQ(opt.pgp2_compat, 1);
  // A chosen digest preference stands in every mode.
  reset_options();
  st = startup_state{};
  parse({"--pgp2", "--personal-digest-preferences", "SHA512"});
  check_options(&st, 0);
  // 10 is SHA-512, which stands where --pgp2 alone gave 2 in the table above.
  EXPECT_EQ(opt.personal_digest_prefs[0].value, 10);
  EXPECT_EQ(log_get_error_count(0), 0);
}

TEST_F(StartupTest, GroupsMergeWithoutCaseAndUngroupRemoves) {
  // The blank before the equals sign is not part of the name, and A=d joins group a despite its
  // case. The first spelling stays, the null next pointer shows that no second group was made, and
  // the members keep the order given.
  parse({"--group", "a =b c", "--group", "A=d"});
  ASSERT_TRUE(opt.groups);
  EXPECT_EQ(opt.groups->next, nullptr);
  EXPECT_STREQ(opt.groups->name, "a");
  std::vector<std::string> members;
  for (string_list* s = opt.groups->members; s; s = s->next) members.push_back(s->text);
  EXPECT_EQ(members, (std::vector<std::string>{"b", "c", "d"}));
  // The trailing blank and the case of the name do not matter here either, and removing the last
  // group leaves a null list.
  parse({"--ungroup", "A "});
  EXPECT_EQ(opt.groups, nullptr);
}

TEST_F(StartupTest, SubpacketListIsAUnionInDescendingOrder) {
  // The quotes keep 2,20 together, since a comma otherwise separates list options. The result is a
  // zero-terminated byte string with the highest number first: 20 is 0x14 and 2 is 0x02.
  parse({"--list-options", "show-sig-subpackets=\"2,20\""});
  ASSERT_TRUE(opt.show_subpackets);
  EXPECT_STREQ(reinterpret_cast<char*>(opt.show_subpackets), "\x14\x02");
  EXPECT_EQ(opt.list_options & 0x400, 0u);
  // opt is not reset in between, so 5 is merged between the 20 and 2 already there.
  parse({"--list-options", "show-sig-subpackets=5", "--list-options", "show-photos"});
  EXPECT_STREQ(reinterpret_cast<char*>(opt.show_subpackets), "\x14\x05\x02");
  parse({"--list-options", "show-sig-subpackets"});
  // Without a list the option selects 1 to 127. A descending string without repeats that starts at
  // 127 and is 127 long must hold all of them.
  EXPECT_EQ(std::strlen(reinterpret_cast<char*>(opt.show_subpackets)), 127u);
  EXPECT_EQ(opt.show_subpackets[0], 127);
  parse({"--list-options", "no-show-sig-sub"});  // an abbreviation, negated
  EXPECT_EQ(opt.show_subpackets, nullptr);
}

TEST_F(StartupTest, ValuesKeptForLater) {
  test::fd_capture err(2);
  parse({"--compress-algo", "1", "--s2k-count", "65536"});
  // The number is kept in st as the text Z1, while the S2K count is stored at once as its code,
  // 65536 giving 96.
  EXPECT_STREQ(st.compress_algo, "Z1");
  EXPECT_EQ(opt.s2k_count, 96);
  parse({"--sig-policy-url", "!x"});
  ASSERT_TRUE(opt.sig_policy_url);
  // The leading exclamation mark is not part of the URL; it becomes flag 1.
  EXPECT_STREQ(opt.sig_policy_url->text, "x");
  EXPECT_EQ(opt.sig_policy_url->flags, 1);
  // An invalid URL is an error and still kept.
  EXPECT_FALSE(policy_url_add(&opt.sig_policy_url, ""));
  // The new entry goes behind x, so the list keeps the order in which URLs were given.
  EXPECT_STREQ(opt.sig_policy_url->next->text, "");
  // An empty expiry text in a file changes nothing.
  parse_file_line(oDefSigExpire, "");
  EXPECT_STREQ(opt.def_sig_expire, "0");
  parse({"-r", "bob", "-R", "eve", "--encrypt-to", "me", "--hidden-encrypt-to", "you"});
  std::vector<int> flags;
  for (string_list* s = st.remusr; s; s = s->next) flags.push_back(s->flags);
  // Bit 0 marks the encrypt-to forms and bit 1 the hidden ones: -r gives 0, -R 2, --encrypt-to 1
  // and --hidden-encrypt-to 1 + 2 = 3. All four share one list in command-line order.
  EXPECT_EQ(flags, (std::vector<int>{0, 2, 1, 3}));
  EXPECT_EQ(st.explicit_recipient, 1);
}

TEST_F(StartupTest, KeyserverOptionsSpreadOverTheirTables) {
  parse({"--keyserver-options",
         "keep-temp-files,no-repair-pks-subkey-bug,export-clean,x-custom = 1,honor-http-proxy",
         "--import-options", "import-minimal,no-convert-sk-to-pk", "--export-options",
         "no-export-attributes"});
  // The words of one option string are spread by the table that knows them. Import and export
  // words given here go to the keyserver's own masks, apart from opt.import_options and
  // opt.export_options, which have options of their own.
  EXPECT_EQ(opt.keyserver_options, 0x32u);
  EXPECT_EQ(opt.keyserver_import_options, 0u);
  EXPECT_EQ(opt.keyserver_export_options, 0x22u);
  // Words outside the tables are kept as text and are no error. x-custom = 1 loses its blanks, and
  // honor-http-proxy is stored as http-proxy.
  std::vector<std::string> other;
  for (string_list* s = opt.keyserver_other_options; s; s = s->next) other.push_back(s->text);
  EXPECT_EQ(other, (std::vector<std::string>{"x-custom=1", "http-proxy"}));
  EXPECT_EQ(opt.import_options, 0x60u);
  EXPECT_EQ(opt.export_options, 0u);
  EXPECT_EQ(log_get_error_count(0), 0);
}

TEST_F(StartupTest, CommandCombinations) {
  // A result of 0 means the pair is refused. Commands combine step by step: aSign then aEncr gives
  // CMD_SIGN_ENCRYPT, and aSym on top gives CMD_SYM_SIGN_ENCRYPT. From there another aSign is
  // refused, although aSign after aSign is accepted.
  const struct {
    int current, next, result;
  } cases[] = {
      {0, aSign, aSign},
      {aSign, aSign, aSign},
      {aSign, aEncr, CMD_SIGN_ENCRYPT},
      {aEncr, aSign, CMD_SIGN_ENCRYPT},
      {aSym, aSign, CMD_SIGN_SYM},
      {aSym, aEncr, CMD_SYM_ENCRYPT},
      {CMD_KMODE, aSym, CMD_KMODE_C},
      {CMD_SIGN_ENCRYPT, aSym, CMD_SYM_SIGN_ENCRYPT},
      {CMD_SIGN_SYM, aEncr, CMD_SYM_SIGN_ENCRYPT},
      {CMD_SYM_ENCRYPT, aSign, CMD_SYM_SIGN_ENCRYPT},
      {aClearsign, aSign, aClearsign},
      {aSign, aClearsign, aClearsign},
      {aSign, aDecrypt, 0},
      {CMD_SYM_SIGN_ENCRYPT, aSign, 0},
      {CMD_KMODE_C, aSym, 0},
  };
  test::fd_capture err(2);
  for (auto& c : cases) EXPECT_EQ(set_command(c.current, c.next), c.result) << c.current << " " << c.next;
  EXPECT_NE(err.release().find("conflicting commands"), std::string::npos);
  (void)log_get_error_count(1);  // the refusals above are expected
}

// The exit code: a logged error outweighs a bad signature; a nonzero
// status stands as given.
TEST(ExitRuleDeathTest, ErrorsThenBadSignatureThenSuccess) {
  // EXPECT_EXIT runs its statement in a child process, so the flag and error count set there do
  // not reach the next case. The threadsafe style starts the test binary anew for the child, where
  // the fast style would just fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(cleanup_and_exit(0), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        bad_signature_seen = 1;
        cleanup_and_exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        bad_signature_seen = 1;
        log_error("x\n");
        cleanup_and_exit(0);
      },
      ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(
      {
        bad_signature_seen = 1;
        cleanup_and_exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace ovk
