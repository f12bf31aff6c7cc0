// The key editor's command language, its loop over keys in real key rings
// (selection, refusals, the quit and save dialogue, command lists, the
// order repair) and its listings of checked signatures and preferences.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keymgmt/keyedit-cmd.h"
#include "keymgmt/keyedit.h"
#include "keymgmt/prefs.h"
#include "openpgp/keyid.h"
#include "platform/replace_file.h"
#include "runtime/strgutil.h"
#include "tests/keymgmt/import_fixture.h"
#include "tests/support/key_maker.h"
#include "tests/support/pty.h"

namespace ovk {
namespace {

using test::key_maker;
using test::read_file;

// ---- the command language ----

struct parse_case {
  // The line as typed, before any trimming, so a row can carry outer blanks or a raw control byte.
  const char* answer;
  const char* row;  // the row's name; NULL for the end row
  keyedit_action action;
  // What stood in front of the matched command name. It is filled only for the "sign" family:
  // "ltsign" leaves "lt", while "backsign" has a row of its own and leaves nothing.
  const char* word;
  const char* arg;
  // The argument read as a number, or the whole answer when it starts with a digit. Text that is
  // not a number gives 0, so "uid *" and "uid 0" carry the same number and differ only in the
  // string.
  int number;
};

TEST(KeyeditParse, AnswersFindTheirRows) {
  // Numbers saturate at the limits of int instead of wrapping: 4294967297 would wrap to 1 and
  // select the first user ID, but gives 2147483647. Trailing letters are dropped, so "12abc" is
  // 12. A bare answer must start with a digit to mean a user ID, which is why "-1" is invalid
  // although "uid -5" yields -5.
  const parse_case cases[] = {
      {"", "list", KEYEDIT_LIST, "", "", 0},
      {"\x04", "quit", KEYEDIT_QUIT, "", "", 0},
      {"\x04garbage", "quit", KEYEDIT_QUIT, "", "", 0},
      {"3", "uid", KEYEDIT_SELUID, "", "", 3},
      {"0", "uid", KEYEDIT_SELUID, "", "", 0},
      {"12abc", "uid", KEYEDIT_SELUID, "", "", 12},
      {"99999999999", "uid", KEYEDIT_SELUID, "", "", 2147483647},
      {"uid 2", "uid", KEYEDIT_SELUID, "", "2", 2},
      {"UID   2  ", "uid", KEYEDIT_SELUID, "", "2", 2},
      {"uid *", "uid", KEYEDIT_SELUID, "", "*", 0},
      {"uid -5", "uid", KEYEDIT_SELUID, "", "-5", -5},
      {"uid 4294967297", "uid", KEYEDIT_SELUID, "", "4294967297", 2147483647},
      {"uid -99999999999", "uid", KEYEDIT_SELUID, "", "-99999999999", -2147483647 - 1},
      {"key 0", "key", KEYEDIT_SELKEY, "", "0", 0},
      {"key", "key", KEYEDIT_SELKEY, "", "", 0},
      {"q", "q", KEYEDIT_QUIT, "", "", 0},
      {"QUIT", "quit", KEYEDIT_QUIT, "", "", 0},
      {"?", "?", KEYEDIT_HELP, "", "", 0},
      // "sign" takes every word ending in it; the rest is the type prefix.
      {"sign", "sign", KEYEDIT_SIGN, "", "", 0},
      {"Sign", "sign", KEYEDIT_SIGN, "", "", 0},
      {"LSIGN", "sign", KEYEDIT_SIGN, "L", "", 0},
      {"lsign", "sign", KEYEDIT_SIGN, "l", "", 0},
      {"ltsign", "sign", KEYEDIT_SIGN, "lt", "", 0},
      {"tnrsign", "sign", KEYEDIT_SIGN, "tnr", "", 0},
      {"xsign", "sign", KEYEDIT_SIGN, "x", "", 0},
      {"s", "s", KEYEDIT_SIGN, "", "", 0},
      {"t", "t", KEYEDIT_TOGGLE, "", "", 0},
      {"l", "l", KEYEDIT_LIST, "", "", 0},
      {"c", "c", KEYEDIT_CHECK, "", "", 0},
      {"backsign", "backsign", KEYEDIT_BACKSIGN, "", "", 0},
      {"updpref", "updpref", KEYEDIT_SETPREF, "", "", 0},
      {"setpref AES SHA1", "setpref", KEYEDIT_SETPREF, "", "AES SHA1", 0},
      {"keyserver  hkp://k.example ", "keyserver", KEYEDIT_PREFKS, "", "hkp://k.example", 0},
      {"delphoto", "delphoto", KEYEDIT_DELUID, "", "", 0},
      {"revphoto", "revphoto", KEYEDIT_REVUID, "", "", 0},
      {"password", "password", KEYEDIT_PASSWD, "", "", 0},
      {"sig", nullptr, KEYEDIT_INVALID, "", "", 0},
      {"quitx", nullptr, KEYEDIT_INVALID, "", "", 0},
      {"-1", nullptr, KEYEDIT_INVALID, "", "", 0},
      {"\x01\x02", nullptr, KEYEDIT_INVALID, "", "", 0},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string copy = c.answer;
    // Trimming works in place, so the literal needs a writable copy. The copy lives until the end
    // of the loop body, so the word and argument strings may point into it while they are
    // compared.
    xptr<char> answer(xstrdup(copy.c_str()));
    trim_whitespace(answer.get());
    keyedit_parsed p{};
    keyedit_parse_answer(answer.get(), &p);
    // An unmatched answer still yields a command pointer, namely to the end row, whose name is
    // null. Callers can therefore read the action without a null check.
    if (c.row)
      EXPECT_STREQ(p.cmd->name, c.row);
    else
      EXPECT_EQ(p.cmd->name, nullptr);
    EXPECT_EQ(p.cmd->action, c.action);
    EXPECT_STREQ(p.word, c.word);
    EXPECT_STREQ(p.arg_string, c.arg);
    EXPECT_EQ(p.arg_number, c.number);
  }
}

TEST(KeyeditParse, TableHas53RowsAndTheHelpOnlyRowsAreNeverMatched) {
  int rows = 0;
  while (keyedit_commands[rows].name) rows++;
  // The count stops at the row with the null name and leaves that row out. Adding or removing a
  // command means changing this number.
  EXPECT_EQ(rows, 53);
  EXPECT_EQ(keyedit_commands[rows].action, KEYEDIT_INVALID);
  // These names stand in the table for the help text, yet the parser must answer with the "sign"
  // row, which keeps the type prefix. A match on their own rows would lose the prefix.
  for (const char* name : {"lsign", "tsign", "nrsign"}) {
    xptr<char> answer(xstrdup(name));
    keyedit_parsed p{};
    keyedit_parse_answer(answer.get(), &p);
    EXPECT_STREQ(p.cmd->name, "sign") << name;
  }
}

TEST(KeyeditParse, SignTypes) {
  // Letters combine in any order and in either case, and a repeated "l" is harmless. "nr" counts
  // only as a pair, so "n", "r" and "rn" are refused. For "lnrt" the parser takes l, then nr, then
  // t, and sets all three flags.
  struct {
    const char* word;
    int ok, local, nonrevocable, trust;
  } cases[] = {
      {"", 1, 0, 0, 0},     {"l", 1, 1, 0, 0},    {"L", 1, 1, 0, 0},     {"nr", 1, 0, 1, 0},
      {"NR", 1, 0, 1, 0},   {"nR", 1, 0, 1, 0},   {"t", 1, 0, 0, 1},     {"lt", 1, 1, 0, 1},
      {"tnr", 1, 0, 1, 1},  {"lnrt", 1, 1, 1, 1}, {"nrtl", 1, 1, 1, 1},  {"ll", 1, 1, 0, 0},
      {"x", 0, 0, 0, 0},    {"n", 0, 0, 0, 0},    {"r", 0, 0, 0, 0},     {"rn", 0, 0, 0, 0},
      {"lx", 0, 1, 0, 0},   {"de", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    int local = 0, nonrevocable = 0, trust = 0;
    EXPECT_EQ(keyedit_parse_sign_type(c.word, &local, &nonrevocable, &trust), c.ok);
    // A refused type may leave flags set from the letters read before the bad one, as the "lx" row
    // notes with local = 1. Callers must not use the flags after a refusal, so they are not
    // compared here.
    if (!c.ok) continue;
    EXPECT_EQ(local, c.local);
    EXPECT_EQ(nonrevocable, c.nonrevocable);
    EXPECT_EQ(trust, c.trust);
  }
}

// ---- the loop over real key rings ----

struct edit_run {
  // What the run wrote to its terminal, which is a plain file here: listings, hints and refusals.
  std::string tty;
  // Standard error with the log prefix cut off, so expectations hold only the message text.
  std::string log;
  // The status lines with their prefix cut off. They show which questions were asked and in what
  // order.
  std::string status;
  // Standard output, where the colon listings go.
  std::string out;
};

// Tests build a keyblock from single packets, write it to the public ring with store, and then run
// the editor through edit or on_console. Key a is the primary key, s its subkey, and other an
// issuer whose key is not put into the rings, so its signatures cannot be checked.
class KeyeditLoop : public test::import_home {
 protected:
  void SetUp() override {
    import_home::SetUp();
    // The fixture key supplies what the key maker needs to make real signatures. Without it no
    // keyblock can be built, so the assertion stops the test here.
    km = std::make_unique<key_maker>(test::fixture("interop/js-alice.key"));
    ASSERT_TRUE(km->ok());
    a = km->make_key(T);
    s = km->make_key(T + 1);
    other = km->make_key(T + 2);
    // A global that outlives a test. It is cleared so that a save in one test is not influenced by
    // a request left over from another.
    keyedit_update_trust = 0;
  }
  void TearDown() override {
    // These options are process-wide, and tests set them without restoring them on every path.
    // Options not listed here, such as the trust model, have to be put back by the test that
    // changes them.
    opt.command_fd = -1;
    opt.with_colons = 0;
    opt.interactive = 0;
    opt.expert = 0;
    km.reset();
    import_home::TearDown();
  }
  // Tag 6 is a public key packet and tag 14, used for the subkey below, a public subkey packet.
  std::string pa() const { return key_maker::key_packet(a, 6); }
  std::string ps() const { return key_maker::key_packet(s, 14); }
  std::string uid(const std::string& n) const { return key_maker::uid_packet(n); }
  // Class 0x13 is a positive certification. The key is both signer and target, which makes it a
  // self-signature.
  std::string self(const std::string& n, uint32_t at = T + 10) const {
    return km->cert(a, a, n, 0x13, at);
  }
  // Class 0x18 is the subkey binding signature, which ties s to a.
  std::string bind() const { return km->subkey_sig(a, s, 0x18, T + 10); }
  // The packets are already in their proper order: primary key, each user ID followed by its
  // self-signature, then the subkey and its binding. The editor has nothing to repair, so a key
  // stored this way counts as unchanged.
  std::string two_uids() const {
    return pa() + uid("Alpha") + self("Alpha") + uid("Beta") + self("Beta") + ps() + bind();
  }
  void store(const std::string& content) {
    // The order matters: drop the key database state, replace the file, then register the rings
    // again. The temporary stream closes at the end of its statement, so the bytes are written out
    // before registration.
    keydb_test_reset();
    std::ofstream(pubring(), std::ios::binary | std::ios::trunc) << content;
    register_rings();
  }
  // The full fingerprint as 40 hex digits, which names the key without depending on its user IDs.
  std::string name() const { return test::hex(a.fpr, 20); }

  // Runs the editor on `key` with the command list `commands` (none when
  // `no_list`) and the command-descriptor answers `answers` (no
  // descriptor when empty).
  edit_run edit(const std::string& key, const std::vector<std::string>& commands,
                const std::string& answers = "", bool no_list = false, int seckey_check = 1) {
    // A test may call this several times with rings rewritten in between, so the lookup state is
    // reset and each run starts from the current files.
    getkey_test_reset();
    getkey_name_test_reset();
    // The terminal file is emptied first, so that the result holds the output of this run alone.
    std::ofstream(home.file("tty"), std::ios::trunc).close();
    tty_test_reset(home.file("tty").c_str());
    int answer_fd = -1;
    if (!answers.empty()) {
      std::ofstream(home.file("answers"), std::ios::binary | std::ios::trunc) << answers;
      answer_fd = open(home.file("answers").c_str(), O_RDONLY);
      opt.command_fd = answer_fd;
    }
    string_list* list = nullptr;
    for (const std::string& c : commands) string_list_append(&list, c.c_str());
    // Ownership is taken only after the last append, because appending can set the head of the
    // list. With no commands the head stays null and the loop receives no list at all.
    string_list_ptr owned(list);
    int fd = open(home.file("status").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    set_status_fd(fd);
    edit_run r;
    {
      // Both captures end with this block, so test failure messages printed later reach the real
      // output instead of the captured text.
      test::fd_capture err(2);
      test::fd_capture out(1);
      keyedit_command_loop(key.c_str(), nullptr, no_list ? nullptr : list, 0, seckey_check);
      r.out = out.release();
      r.log = cut(err.release(), "?: ");
    }
    // The status descriptor is detached before its file is read, and the command descriptor is
    // closed and set back to -1, so that the next run does not read from a stale one.
    set_status_fd(-1);
    if (answer_fd != -1) close(answer_fd);
    opt.command_fd = -1;
    r.status = cut(read_file(home.file("status")), "[ORVIK:] ");
    r.tty = read_file(home.file("tty"));
    return r;
  }
  // Runs the editor on `key` with a pseudo-terminal as its console on
  // which `typed` was typed ahead; what the terminal showed.
  std::string on_console(const std::string& key, const std::string& typed,
                         const std::vector<std::string>& commands = {}) {
    test::pty term;
    // Everything is typed before the loop starts, so no second thread is needed. The typed lines
    // must cover every question the run will ask.
    term.type(typed);
    tty_test_reset(term.slave_name().c_str());
    string_list* list = nullptr;
    for (const std::string& c : commands) string_list_append(&list, c.c_str());
    string_list_ptr owned(list);
    // Log output is kept off the test's own standard error. It is not returned, so use edit when
    // the log matters.
    test::fd_capture err(2);
    keyedit_command_loop(key.c_str(), nullptr, list, 0, 1);
    return term.drain();
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one byte after each hit, so overlapping occurrences count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
  // This is 2023-11-14 22:13:20 UTC. The offsets used in the tests are a few seconds, so every
  // listed signature date stays 2023-11-14.
  static constexpr uint32_t T = 1700000000;
  std::unique_ptr<key_maker> km;
  key_maker::key a{}, s{}, other{};
};

TEST_F(KeyeditLoop, MissingKeyIsAnErrorAndBatchWithoutCommandsRefuses) {
  store(two_uids());
  auto r = edit("no such key", {"list"});
  EXPECT_EQ(r.log, "key \"no such key\" not found: public key not found\n");
  EXPECT_EQ(r.tty, "");
  // With neither commands nor an answer descriptor there is nothing to drive the loop, and batch
  // mode forbids asking. The refusal comes before any listing.
  r = edit(name(), {}, "", true);
  EXPECT_EQ(r.log, "can't do this in batch mode\n");
  EXPECT_EQ(r.tty, "");
}

TEST_F(KeyeditLoop, SelectionByNumberAndByNameHash) {
  store(two_uids());
  opt.with_colons = 1;
  // The colon listing's last field shows the selection ("s").
  struct {
    // Selecting is a toggle: after "uid 1", "uid 2", "uid 1" only the second stays selected. Zero
    // and "*" clear the whole selection. An argument of 40 characters is taken as a name hash even
    // if it is all zeros or not hex, so it fails with a message instead of clearing the selection
    // as the number 0 would.
    std::vector<std::string> commands;
    const char* alpha;
    const char* beta;
    const char* said;
  } cases[] = {
      {{"uid 2"}, ":1,p:", ":2,s:", ""},
      {{"2"}, ":1,p:", ":2,s:", ""},
      {{"uid 1", "uid 2", "uid 1"}, ":1,p:", ":2,s:", ""},
      {{"uid 1", "uid 2", "uid 0"}, ":1,p:", ":2,:", ""},
      {{"1", "2", "0"}, ":1,p:", ":2,:", ""},
      {{"uid 3"}, ":1,p:", ":2,:", "No user ID with index 3\n"},
      {{"uid 2147483648"}, ":1,p:", ":2,:", "No user ID with index 2147483647\n"},
      {{"uid -1"}, ":1,p:", ":2,:", "No user ID with index -1\n"},
      {{"uid 1", "uid 2", "uid *"}, ":1,p:", ":2,:", ""},
      {{"uid " + std::string(40, '0')}, ":1,p:", ":2,:",
       "No user ID with hash 0000000000000000000000000000000000000000\n"},
      {{"uid " + std::string(40, 'z')}, ":1,p:", ":2,:",
       "No user ID with hash zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commands.back());
    std::vector<std::string> commands = c.commands;
    commands.push_back("list");
    auto r = edit(name(), commands);
    // The run can print more than one listing. Only the last one, from the appended "list",
    // reflects all the commands.
    std::string last = r.out.substr(r.out.rfind("pub:"));
    EXPECT_NE(last.find("Alpha:::" ), std::string::npos) << last;
    EXPECT_NE(last.find(c.alpha), std::string::npos) << last;
    EXPECT_NE(last.find(c.beta), std::string::npos) << last;
    if (*c.said) {
      EXPECT_NE(r.tty.find(c.said), std::string::npos) << r.tty;
    }
  }
  // The name hash finds the second user ID although it is not first.
  kbnode_ptr kb(test::parse_keyblock(two_uids()));
  // The nodes run primary key, Alpha, Alpha's self-signature, Beta. The assertion below guards the
  // packet union, which may be read as a user ID only for that packet type.
  key_node* beta = kb->next->next->next;
  ASSERT_EQ(beta->pkt->pkttype, PKT_USER_ID);
  std::string hash = test::hex(user_id_namehash(beta->pkt->pkt.user_id), 20);
  auto r = edit(name(), {"uid " + hash, "list"});
  EXPECT_NE(r.out.rfind(":2,s:"), std::string::npos) << r.out;
  // Alpha must stay unselected: a hash that also matched the first user ID would show up as "ps"
  // there.
  EXPECT_EQ(r.out.rfind(":1,ps:"), std::string::npos) << r.out;
}

TEST_F(KeyeditLoop, SubkeySelection) {
  store(two_uids());
  struct {
    // Subkeys toggle like user IDs, and "key" without an argument has the number 0, so it clears
    // the selection just as "key 0" does.
    std::vector<std::string> commands;
    bool starred;
    const char* said;
  } cases[] = {
      {{"key 1"}, true, ""},
      {{"key 1", "key 1"}, false, ""},
      {{"key 1", "key 0"}, false, ""},
      {{"key 1", "key"}, false, ""},
      {{"key 2"}, false, "No subkey with index 2\n"},
      {{"key 99999999999"}, false, "No subkey with index 2147483647\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commands.back());
    std::vector<std::string> commands = c.commands;
    commands.push_back("list");
    auto r = edit(name(), commands);
    std::string last = r.tty.substr(r.tty.rfind("pub "));
    // The star is compared in both directions, so a subkey that wrongly stays selected fails as
    // well as one that was never marked.
    EXPECT_EQ(last.find("sub* ") != std::string::npos, c.starred) << last;
    if (*c.said) {
      EXPECT_NE(r.tty.find(c.said), std::string::npos) << r.tty;
    }
  }
}

TEST_F(KeyeditLoop, HelpAndRefusalsWithoutASecretKey) {
  store(two_uids());
  auto r = edit(name(), {"help"});
  EXPECT_NE(r.tty.find("quit        quit this menu\n"), std::string::npos);
  EXPECT_NE(r.tty.find("lsign       sign selected user IDs locally\n"), std::string::npos);
  EXPECT_NE(r.tty.find("  (nrsign), or any combination thereof (ltsign, tnrsign, etc.).\n"),
            std::string::npos);
  for (const keyedit_command* c = keyedit_commands; c->name; c++) {
    char line[64];
    // The name is padded to the width of the help column, and the leading newline ties the match
    // to the start of a line, so a name cannot match inside another line.
    std::snprintf(line, sizeof line, "\n%-11s ", c->name);
    bool listed = r.tty.find(line) != std::string::npos;
    // Help lists a row only if it has a help text and can be used without the secret key. Aliases
    // without a text stay hidden even though they work.
    EXPECT_EQ(listed, c->help && !(c->flags & CMD_NEEDS_SECRET)) << c->name;
  }
  const char* secret_only[] = {"adduid", "addphoto", "addkey", "addcardkey", "keytocard",
                               "bkuptocard", "addrevoker", "expire", "primary", "toggle", "t",
                               "setpref", "updpref", "keyserver", "notation", "passwd",
                               "password", "revuid", "revphoto", "revkey", "cross-certify",
                               "backsign"};
  // Each command gets its own run, so a count of one proves that this very command was refused.
  for (const char* cmd : secret_only) {
    r = edit(name(), {cmd});
    EXPECT_EQ(count(r.tty, "Need the secret key to do this.\n"), 1) << cmd;
  }
  // The unknown command does not end the list: the second message can only come from "delsig"
  // running after it.
  r = edit(name(), {"frobnicate", "delsig"});
  EXPECT_NE(r.tty.find("\n\nInvalid command  (try \"help\")\n"), std::string::npos);
  EXPECT_NE(r.tty.find("You must select at least one user ID.\n"), std::string::npos);
}

TEST_F(KeyeditLoop, SecretKeyHelpAndTheViews) {
  ASSERT_EQ(import(test::fixture("import/sq-erin.key")).rc, 0);
  auto r = edit("erin@example.org", {"help"});
  EXPECT_NE(r.tty.find("Secret key is available.\n"), std::string::npos);
  EXPECT_NE(r.tty.find("\nadduid      add a user ID\n"), std::string::npos);
  EXPECT_NE(r.tty.find("\ntoggle      toggle between the secret and public key listings\n"),
            std::string::npos);
  // Public-view commands in the secret view and secret-view commands in
  // the public view ask for "toggle".
  r = edit("erin@example.org", {"keytocard", "toggle", "sign", "lsign", "pref", "delkey",
                                "keytocard", "t", "list"});
  // The first "keytocard" is refused in the public view. After "toggle", the four commands "sign",
  // "lsign", "pref" and "delkey" are refused in the secret view, which makes five. The second
  // "keytocard" is then accepted and asks its question, and "t" switches back.
  EXPECT_EQ(count(r.tty, "Please use the command \"toggle\" first.\n"), 5) << r.tty;
  EXPECT_NE(r.tty.find("\nsec  3072R/"), std::string::npos);
  EXPECT_NE(r.tty.find("\nssb  3072R/"), std::string::npos);
  EXPECT_NE(r.tty.find("Really move the primary key? (y/N) "), std::string::npos) << r.tty;
  opt.compliance = COMPLIANCE_PGP2;
  r = edit("erin@example.org", {"addphoto"});
  // Restored before the checks, because the fixture's teardown does not reset it and later runs
  // would inherit the mode.
  opt.compliance = COMPLIANCE_DEFAULT;
  EXPECT_NE(r.tty.find("This command is not allowed while in --pgp2 mode.\n"), std::string::npos)
      << r.tty;
  // Without looking for the secret key it is as if there were none.
  r = edit("erin@example.org", {"toggle"}, "", false, 0);
  EXPECT_EQ(r.tty.find("Secret key is available."), std::string::npos);
  EXPECT_NE(r.tty.find("Need the secret key to do this.\n"), std::string::npos);
}

TEST_F(KeyeditLoop, CommandListQuitsWithoutSavingInBatchMode) {
  // A certification stored after the subkey is moved, which changes the key.
  std::string misplaced = pa() + uid("Alpha") + self("Alpha") + ps() + bind() +
                          km->cert(other, a, "Alpha", 0x10, T + 20);
  store(misplaced);
  std::string before = ring_bytes();
  auto r = edit(name(), {"list"});
  EXPECT_EQ(r.log, "moving a key signature to the correct place\n");
  EXPECT_EQ(r.status, "");  // no question: the automatic quit never saves
  EXPECT_TRUE(ring_bytes() == before);
  // "quit" ends the run, so the "save" behind it is never reached and the repaired order is
  // dropped.
  r = edit(name(), {"list", "quit", "save"});
  EXPECT_TRUE(ring_bytes() == before);
  // "save" from the list writes the repaired order.
  r = edit(name(), {"save"});
  // P is the primary key, U a user ID, S a signature and K a subkey. The stored order was PUSKSS;
  // the last signature has moved up behind Alpha's self-signature.
  EXPECT_EQ(test::shape(ring_bytes()), "PUSSKS");
  // The second save proves that the repair was stored: nothing is moved on loading, so there is no
  // log line and no change to write.
  r = edit(name(), {"save"});
  EXPECT_EQ(r.log, "");
  EXPECT_NE(r.tty.find("Key not changed so no update needed.\n"), std::string::npos);
}

TEST_F(KeyeditLoop, QuitAndSaveDialogueThroughTheCommandDescriptor) {
  std::string misplaced = pa() + uid("Alpha") + self("Alpha") + ps() + bind() +
                          km->cert(other, a, "Alpha", 0x10, T + 20);
  struct {
    // The answers are read line by line for both prompts and questions. "maybe" is not a yes and
    // so discards the change. A comment line uses up one prompt and does nothing, which is why
    // that case shows two prompts. In the "list" case the save question also meets the end of the
    // file, which counts as no.
    const char* answers;
    const char* status;
    bool saved;
  } cases[] = {
      {"quit\ny\n",
       "GET_LINE keyedit.prompt\nGOT_IT\nGET_BOOL keyedit.save.okay\nGOT_IT\n", true},
      // No second question with a command descriptor.
      {"quit\nn\n",
       "GET_LINE keyedit.prompt\nGOT_IT\nGET_BOOL keyedit.save.okay\nGOT_IT\n", false},
      {"quit\nmaybe\n",
       "GET_LINE keyedit.prompt\nGOT_IT\nGET_BOOL keyedit.save.okay\nGOT_IT\n", false},
      {"# a comment\n  save  \n", "GET_LINE keyedit.prompt\nGOT_IT\n"
                                  "GET_LINE keyedit.prompt\nGOT_IT\n", true},
      // End of the descriptor answers Control-D: quit, which asks.
      {"list\n", "GET_LINE keyedit.prompt\nGOT_IT\nGET_LINE keyedit.prompt\nGOT_IT\n"
                 "GET_BOOL keyedit.save.okay\nGOT_IT\n", false},
      {"\x04\ny\n", "GET_LINE keyedit.prompt\nGOT_IT\nGET_BOOL keyedit.save.okay\nGOT_IT\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    // The ring is rewritten for each case, since a case that saves leaves the repaired order
    // behind and the next one would have no change to ask about.
    store(misplaced);
    std::string before = ring_bytes();
    // Batch mode is off just for the run, since the prompt is needed when no command list is
    // given.
    opt.batch = 0;
    auto r = edit(name(), {}, c.answers, true);
    opt.batch = 1;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ring_bytes() != before, c.saved);
  }
  // An unchanged key quits without a question.
  store(two_uids());
  opt.batch = 0;
  auto r = edit(name(), {}, "quit\n", true);
  opt.batch = 1;
  EXPECT_EQ(r.status, "GET_LINE keyedit.prompt\nGOT_IT\n");
}

TEST_F(KeyeditLoop, FailedSaveKeepsTheEditorOpen) {
  std::string misplaced = pa() + uid("Alpha") + self("Alpha") + ps() + bind() +
                          km->cert(other, a, "Alpha", 0x10, T + 20);
  store(misplaced);
  std::string before = ring_bytes();
  opt.batch = 0;
  // The injected error makes the save fail while the ring file is being replaced. The loop must
  // then keep the change in memory and prompt again.
  platform_test_fail_replace(REPLACE_WRITE, 1, ENOSPC);
  auto r = edit(name(), {}, "save\nquit\nn\n", true);
  platform_test_replace_reset();
  opt.batch = 1;
  EXPECT_NE(r.log.find("update failed: "), std::string::npos) << r.log;
  // The second prompt shows that the failed save did not close the editor, and the question after
  // "quit" shows that the key still counts as changed.
  EXPECT_EQ(r.status, "GET_LINE keyedit.prompt\nGOT_IT\nGET_LINE keyedit.prompt\nGOT_IT\n"
                      "GET_BOOL keyedit.save.okay\nGOT_IT\n");
  EXPECT_TRUE(ring_bytes() == before);
}

TEST_F(KeyeditLoop, PendingValidityNoteIsShownOnce) {
  // The editor remembers that it has shown the note, so that memory is cleared first. Otherwise an
  // earlier test could have used it up and the count would be 0.
  keyedit_test_reset();
  store(two_uids());
  // A due check that the run may not make: the validity shown is old.
  opt.no_auto_check_trustdb = 1;
  trustdb_mark_for_revalidation();
  auto r = edit(name(), {"list", "list"});
  opt.no_auto_check_trustdb = 0;
  // The run lists the key more than once, yet the note appears a single time.
  EXPECT_EQ(count(r.tty, "Please note that the shown key validity is not necessarily correct\n"
                         "unless you restart the program.\n"),
            1)
      << r.tty;
  r = edit(name(), {"list"});
  EXPECT_EQ(count(r.tty, "Please note"), 0);
}

TEST_F(KeyeditLoop, SaveMarksTheTrustDatabaseWhenAskedTo) {
  std::string misplaced = pa() + uid("Alpha") + self("Alpha") + ps() + bind() +
                          km->cert(other, a, "Alpha", 0x10, T + 20);
  store(misplaced);
  // Any check already pending is cleared, so that the pending state found at the end can only come
  // from this run.
  trustdb_clear_pending_check();
  keyedit_update_trust = 1;
  auto r = edit(name(), {"save"});
  // The request is used up by the save. If it stayed set, a later save would mark the trust
  // database again without being asked to.
  EXPECT_EQ(keyedit_update_trust, 0);
  EXPECT_TRUE(trustdb_is_check_pending());
}

TEST_F(KeyeditLoop, ConsoleDialogueAndEndOfInput) {
  std::string misplaced = pa() + uid("Alpha") + self("Alpha") + ps() + bind() +
                          km->cert(other, a, "Alpha", 0x10, T + 20);
  store(misplaced);
  std::string before = ring_bytes();
  opt.batch = 0;
  // quit, no to saving, no to quitting without saving, then quit again
  // and yes to quitting.
  std::string shown = on_console(name(), "quit\nn\nn\nquit\nn\ny\n");
  EXPECT_EQ(count(shown, "Save changes? (y/N) "), 2) << shown;
  EXPECT_EQ(count(shown, "Quit without saving? (y/N) "), 2) << shown;
  EXPECT_TRUE(ring_bytes() == before);
  // A console that reaches its end of input quits as Control-D does.
  shown = on_console(name(), "list\n\x04y\n");
  EXPECT_EQ(count(shown, "Save changes? (y/N) "), 1) << shown;
  EXPECT_TRUE(ring_bytes() != before);
  opt.batch = 1;
}

TEST_F(KeyeditLoop, SignChecksTheKeyAndTheSelectionFirst) {
  store(two_uids());
  opt.batch = 0;
  // Two user IDs and none selected: "no" ends the command list and the
  // prompt takes over.
  auto r = edit(name(), {"sign", "list"}, "n\nquit\n");
  EXPECT_EQ(r.status, "GET_BOOL keyedit.sign_all.okay\nGOT_IT\nGET_LINE keyedit.prompt\nGOT_IT\n");
  EXPECT_NE(r.tty.find("Hint: Select the user IDs to sign\n"), std::string::npos);
  // An unknown type is refused after the questions, before any signing.
  r = edit(name(), {"uid 1", "xsign", "nrxsign", "design"});
  EXPECT_NE(r.tty.find("Unknown signature type `x'\n"), std::string::npos);
  EXPECT_NE(r.tty.find("Unknown signature type `nrx'\n"), std::string::npos);
  EXPECT_NE(r.tty.find("Unknown signature type `de'\n"), std::string::npos);
  opt.batch = 1;
  // A revoked key is not signed, and without the expert option nothing is asked.
  store(pa() + km->key_sig(a, a, 0x20, T + 30) + uid("Alpha") + self("Alpha") + ps() + bind());
  r = edit(name(), {"sign"});
  EXPECT_NE(r.tty.find("Key is revoked.  Unable to sign.\n"), std::string::npos) << r.tty;
  opt.expert = 1;
  r = edit(name(), {"sign", "quit"}, "n\n");
  // Batch mode is on again here, so no prompt takes over after the "no" and the status holds this
  // one question.
  EXPECT_EQ(r.status, "GET_BOOL keyedit.sign_revoked.okay\nGOT_IT\n");
}

TEST_F(KeyeditLoop, SetprefShowsTheListAndAsks) {
  ASSERT_EQ(import(test::fixture("import/sq-erin.key")).rc, 0);
  auto r = edit("erin@example.org", {"updpref"}, "n\n");
  EXPECT_EQ(r.status, "GET_BOOL keyedit.setpref.okay\nGOT_IT\n");
  EXPECT_NE(r.tty.find("Set preference list to:\n     Cipher: "), std::string::npos) << r.tty;
  // The list shown is longer than the one typed: 3DES, SHA1 and Uncompressed are added at the end
  // of their groups, because OpenPGP assumes every implementation supports them.
  r = edit("erin@example.org", {"uid 1", "setpref AES256 SHA512 ZLIB"}, "n\n");
  EXPECT_NE(r.tty.find("Set preference list to:\n     Cipher: AES256, 3DES\n"
                       "     Digest: SHA512, SHA1\n     Compression: ZLIB, Uncompressed\n"),
            std::string::npos)
      << r.tty;
  // The console shows which question it is.
  std::string shown = on_console("erin@example.org", "n\n", {"uid 1", "setpref", "quit"});
  EXPECT_NE(shown.find("Really update the preferences for the selected user IDs? (y/N) "),
            std::string::npos);
  (void)parse_preference_list("default", 0);
}

// ---- listings ----

TEST_F(KeyeditLoop, CheckedSignaturesKeepTheirMarks) {
  key_maker::sig_options bad;
  // The signature value is damaged while the rest of the packet stays well formed, so it parses
  // normally and fails only when it is verified.
  bad.flip_mpi = true;
  kbnode_ptr kb(test::parse_keyblock(pa() + uid("Alpha") + self("Alpha") +
                                     km->cert(a, a, "Alpha", 0x13, T + 11, "", bad) +
                                     km->cert(other, a, "Alpha", 0x10, T + 12)));
  // The signatures follow the user ID in the order built above: valid, damaged, and issued by a
  // key that is not available.
  key_node* good = kb->next->next;
  key_node* broken = good->next;
  key_node* foreign = broken->next;
  // Every node starts with a selection mark and a stale missing-key mark. A check replaces the
  // result marks, and the selection survives only on the valid signature.
  for (key_node* n : {good, broken, foreign}) n->user_flag = MARK_SELECTED_SIG | MARK_NO_KEY;
  int inv = 0, nokey = 0, other_err = 0, selfsig = 0;
  EXPECT_EQ(keyedit_check_and_print_sig(kb.get(), good, &inv, &nokey, &other_err, &selfsig, 0), 1);
  EXPECT_EQ(good->user_flag, MARK_SELECTED_SIG);
  EXPECT_EQ(selfsig, 1);
  EXPECT_EQ(keyedit_check_and_print_sig(kb.get(), broken, &inv, &nokey, &other_err, nullptr, 0), 0);
  EXPECT_EQ(broken->user_flag, MARK_BAD_SIG);
  // Counters may be null when the caller does not want them, and the others are added to, not
  // reset. Here only the missing-key count goes up.
  EXPECT_EQ(keyedit_check_and_print_sig(kb.get(), foreign, nullptr, &nokey, nullptr, nullptr, 0), 0);
  EXPECT_EQ(foreign->user_flag, MARK_NO_KEY);
  EXPECT_EQ(inv, 1);
  EXPECT_EQ(nokey, 1);
  EXPECT_EQ(other_err, 0);
  std::string shown = read_file(home.file("tty"));
  // The mark after "sig" is the result and the digit is the certification level, 3 for class 0x13.
  // Class 0x10 has no level and leaves that column blank.
  EXPECT_NE(shown.find("sig!3        " + std::string(keystr(a.keyid)) + " 2023-11-14  [self-signature]\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("sig-3        "), std::string::npos) << shown;
  // The missing issuer's line is printed only on request.
  EXPECT_EQ(shown.find(keystr(other.keyid)), std::string::npos) << shown;
  keyedit_check_and_print_sig(kb.get(), foreign, nullptr, nullptr, nullptr, nullptr, 1);
  shown = read_file(home.file("tty"));
  EXPECT_NE(shown.find("sig?         " + std::string(keystr(other.keyid)) + " 2023-11-14  \n"),
            std::string::npos)
      << shown;
}

TEST_F(KeyeditLoop, CheckCommandCounts) {
  key_maker::sig_options bad;
  bad.flip_mpi = true;
  // Alpha has a valid self-signature and one from an absent key, while Beta has only a damaged
  // self-signature. Each of the three totals in the report is therefore exactly 1.
  std::string block = pa() + uid("Alpha") + self("Alpha") + km->cert(other, a, "Alpha", 0x10, T + 20) +
                      uid("Beta") + km->cert(a, a, "Beta", 0x13, T + 11, "", bad) + ps() + bind();
  store(block);
  auto r = edit(name(), {"check"});
  std::string report = test::from(r.tty, "uid  Alpha");
  // The comparison stops at the first blank line, which ends the report and cuts off whatever the
  // run prints afterwards.
  EXPECT_EQ(report.substr(0, report.find("\n\n")),
            "uid  Alpha\n"
            "sig!3        " + std::string(keystr(a.keyid)) + " 2023-11-14  [self-signature]\n"
            "uid  Beta\n"
            "sig-3        " + std::string(keystr(a.keyid)) + " 2023-11-14  [self-signature]\n"
            "1 bad signature\n"
            "1 signature not checked due to a missing key\n"
            "1 user ID without valid self-signature detected");
  // Only the selected user IDs when any is.
  r = edit(name(), {"uid 1", "check"});
  report = test::from(r.tty, "uid  Alpha");
  EXPECT_EQ(report.substr(0, report.find("\n\n")),
            "uid  Alpha\n"
            "sig!3        " + std::string(keystr(a.keyid)) + " 2023-11-14  [self-signature]\n"
            "1 signature not checked due to a missing key");
  // A key without user IDs has one user ID without self-signature.
  store(pa() + ps() + bind());
  r = edit(name(), {"check"});
  EXPECT_NE(r.tty.find("\n1 user ID without valid self-signature detected\n"), std::string::npos)
      << r.tty;
}

TEST_F(KeyeditLoop, ControlBytesOfNamesAreEscaped) {
  // The name holds an escape sequence that clears a terminal screen and a bell character. Printed
  // raw, they would act on the user's terminal.
  std::string evil = "Mallory\x1b[2J\x07 <m@example.org>";
  // The self-signature covers the raw bytes of the name. Escaping belongs to the display and must
  // not touch the stored user ID, or the signature would no longer match.
  store(pa() + uid(evil) + km->cert(a, a, evil, 0x13, T + 10) + ps() + bind());
  auto r = edit(name(), {"check", "fpr", "pref"});
  EXPECT_EQ(r.tty.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.tty.find('\x07'), std::string::npos);
  EXPECT_NE(r.tty.find("Mallory\\x1b[2J\\x07 <m@example.org>"), std::string::npos) << r.tty;
  // Colon output takes a different path, to standard output, so the escaping is checked there
  // separately.
  opt.with_colons = 1;
  r = edit(name(), {"list"});
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_NE(r.out.find("Mallory\\x1b[2J\\x07 <m@example.org>"), std::string::npos) << r.out;
}

TEST_F(KeyeditLoop, PreferencesOfAUserIdWithoutAny) {
  store(two_uids());
  auto r = edit(name(), {"uid 2", "showpref", "pref"});
  // With no preferences in the self-signature, the long form still prints the algorithms that
  // OpenPGP implies, such as 3DES and SHA1.
  EXPECT_NE(r.tty.find("(2)* Beta\n     Cipher: 3DES\n     Digest: SHA1\n"
                       "     Compression: ZIP, Uncompressed\n\n"),
            std::string::npos)
      << r.tty;
  // The compact form prints nothing for a user ID without a list.
  std::string compact = test::from(r.tty.substr(r.tty.rfind("Compression:")), "(2)* Beta\n");
  EXPECT_EQ(compact, "(2)* Beta\n\n") << r.tty;
}

TEST_F(KeyeditLoop, AlwaysTrustModelShowsNoTrustLineButTheDisabledOne) {
  store(two_uids());
  // The value 0x80 sets the disabled flag and no trust level, which is why the second half expects
  // "trust: unknown" beside the disabled notice.
  store_ownertrust(a.keyid, 0x80);
  opt.trust_model = 3;
  auto r = edit(name(), {"quit"});
  EXPECT_EQ(r.tty.find("validity:"), std::string::npos) << r.tty;
  EXPECT_NE(r.tty.find("\n*** This key has been disabled\n"), std::string::npos) << r.tty;
  // Set back both for the second half and for later tests, as the teardown does not restore the
  // trust model.
  opt.trust_model = 0;
  r = edit(name(), {"quit"});
  EXPECT_NE(r.tty.find("trust: unknown       validity: unknown\n*** This key has been disabled\n"),
            std::string::npos)
      << r.tty;
}

TEST_F(KeyeditLoop, CardStubShowsItsSerialNumber) {
  struct {
    // The first serial is split for display: the bytes at offsets 8 and 9 give "0005" and those at
    // 10 to 13 give "00001234". The second differs only in its sixth byte, 02 instead of 01, and
    // is printed whole in hex, as is the two-byte one. An empty serial leaves just the label.
    std::string serial;
    const char* shown;
  } cases[] = {
      {test::bytes({0xD2, 0x76, 0x00, 0x01, 0x24, 0x01, 0x02, 0x00, 0x00, 0x05, 0x00, 0x00,
                    0x12, 0x34, 0x00, 0x00}),
       "card-no: 0005 00001234\n"},
      {test::bytes({0xD2, 0x76, 0x00, 0x01, 0x24, 0x02, 0x02, 0x00, 0x00, 0x05, 0x00, 0x00,
                    0x12, 0x34, 0x00, 0x00}),
       "card-no: D276000124020200000500001234" "0000\n"},
      {test::bytes({0xAB, 0xCD}), "card-no: ABCD\n"},
      {"", "card-no: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // The serial number is preceded by a single length byte, which must match the bytes appended
    // after it: 16, 2 or 0 in these cases.
    std::string stub = a.body + test::bytes({255, 0, 101, 2, 'Z', 'E', 'V', 2,
                                             static_cast<int>(c.serial.size())}) + c.serial;
    kbnode_ptr kb(test::parse_keyblock(test::new_packet(PKT_SECRET_KEY, stub) + uid("Alpha")));
    ASSERT_TRUE(kb);
    std::ofstream(home.file("tty"), std::ios::trunc).close();
    tty_test_reset(home.file("tty").c_str());
    show_key_with_all_names(kb.get(), 0, 1, 0, 1);
    std::string shown = read_file(home.file("tty"));
    // The newline and the indentation are part of the match, so the card number must stand on a
    // line of its own.
    EXPECT_NE(shown.find("\n                     " + std::string(c.shown)), std::string::npos)
        << shown;
  }
}

}  // namespace
}  // namespace ovk

namespace ovk {
namespace {

// Outside batch mode an import whose preferences name unusable algorithms
// runs the editor's "updpref" and "save" on the key, quietly.
TEST_F(KeyeditLoop, ImportOffersThePreferenceUpdate) {
  // The update needs the secret key, so a secret ring is written too. This happens before store,
  // which registers the rings.
  std::string stub = test::new_packet(PKT_SECRET_KEY, test::rsa_secret_key_body(a.body, true)) +
                     uid("Alpha");
  std::ofstream(secring(), std::ios::binary | std::ios::trunc) << stub;
  store(pa() + uid("Alpha") + self("Alpha") + ps() + bind());
  std::string idea = test::subpacket(11, test::bytes({1}));
  // The self-signature is ten seconds newer than the stored one and prefers cipher 1, IDEA, which
  // triggers the offer.
  std::string update = pa() + uid("Alpha") + km->cert(a, a, "Alpha", 0x13, T + 20, idea) + ps() + bind();
  // The single answer declines the update. The "save" that follows then finds nothing changed,
  // which is the message expected at the end.
  std::ofstream(home.file("answers"), std::ios::binary | std::ios::trunc) << "n\n";
  int answer_fd = open(home.file("answers").c_str(), O_RDONLY);
  opt.command_fd = answer_fd;
  opt.batch = 0;
  std::ofstream(home.file("tty"), std::ios::trunc).close();
  tty_test_reset(home.file("tty").c_str());
  auto r = import(update);
  opt.batch = 1;
  opt.command_fd = -1;
  close(answer_fd);
  EXPECT_NE(r.log.find("re-distribute this key to avoid potential algorithm mismatch problems\n"),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.status.find("GET_BOOL keyedit.setpref.okay\nGOT_IT\n"), std::string::npos)
      << r.status;
  std::string shown = read_file(home.file("tty"));
  // Quiet means that the editor does not list the key when the import starts it.
  EXPECT_EQ(shown.find("pub "), std::string::npos) << shown;
  EXPECT_NE(shown.find("Key not changed so no update needed.\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace ovk

namespace ovk {
namespace {

std::string keyid_hex(const uint32_t* kid) {
  // Sixteen hex digits and the terminating null. Each half is padded to eight digits, so leading
  // zeros are kept and the high word comes first.
  char text[17];
  std::snprintf(text, sizeof text, "%08X%08X", kid[0], kid[1]);
  return text;
}

TEST_F(KeyeditLoop, CheckedSignatureColonRecords) {
  // Subpacket 5 carries the trust depth and amount, here 1 and 120. Subpacket 6 is a regular
  // expression that ends in a null byte; the null is added separately because building the string
  // from a literal would stop at it.
  std::string trust = test::subpacket(5, test::bytes({1, 120})) +
                      test::subpacket(6, std::string("a:b\x01") + '\0');
  kbnode_ptr kb(test::parse_keyblock(pa() + uid("Alpha") + self("Alpha") +
                                     km->cert(other, a, "Alpha", 0x10, T + 12, trust)));
  key_node* good = kb->next->next;
  key_node* foreign = good->next;
  int nokey = 0;
  std::string out;
  {
    // The records go to standard output, so the capture covers just the two calls and is read
    // before the block ends.
    test::fd_capture capture(1);
    EXPECT_EQ(keyedit_check_and_print_sig_colon(kb.get(), good, nullptr, &nokey, nullptr, nullptr), 1);
    EXPECT_EQ(keyedit_check_and_print_sig_colon(kb.get(), foreign, nullptr, &nokey, nullptr, nullptr), 0);
    out = capture.release();
  }
  EXPECT_EQ(nokey, 1);
  // The first record is valid and made at T + 10, the second lacks its key and was made at T + 12.
  // The colon inside the expression becomes \x3a, since a raw one would split the field, and the
  // closing null byte is not printed. The last field is the class in hex, followed by "x".
  EXPECT_EQ(out, "sig:!::1:" + keyid_hex(a.keyid) + ":1700000010:0::::13x\n"
                 "sig:?::1:" + keyid_hex(other.keyid) + ":1700000012:0:1 120:a\\x3ab\\x01::10x\n");
}

}  // namespace
}  // namespace ovk
