// The keyserver helper protocol against the helper stand-in: the
// communications file of each action, the choice of helper, the reply
// header, the import of what a helper returns, the exit statuses and the
// search result pages answered through the command descriptor.
#include "keymgmt/keyserver-helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/services.h"
#include "keymgmt/services.h"
#include "openpgp/keydesc.h"
#include "runtime/convert.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "tests/keymgmt/import_fixture.h"
#include "tests/keymgmt/keyserver_fixture.h"
#include "tests/support/key_maker.h"

namespace ovk {
namespace {

using test::fixture;
using test::json_string;
using test::read_file;
using test::shape;

// The 40 hex digits are the 20 bytes of the fingerprint. The shorter key IDs used below are its
// tail: 1DD27145 is the last 8 digits and CA95939F1DD27145 the last 16, so all of these name the
// same key.
constexpr char BOB_FPR[] = "E90DC626D50E6CD3B39AB3B1CA95939F1DD27145";

key_search_desc desc_of(const char* spec) {
  key_search_desc d;
  getkey_spec_to_desc(spec, &d);
  return d;
}

// Builds the list in the order of the items. The caller owns the result; no items gives a null
// list, which spawn passes on as it is for actions that take only descriptions.
string_list* list_of(const std::vector<std::string>& items) {
  string_list* l = nullptr;
  for (const auto& s : items) string_list_append(&l, s.c_str());
  return l;
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again: "a" to "aa" turns "aba" into "aabaa". The pattern must not be empty, because an
// empty one matches at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

class KeyserverTest : public test::keyserver_home {
 protected:
  void SetUp() override {
    keyserver_home::SetUp();
    // Tall enough that the short listings of these tests fit on one page; a test of the paging
    // sets its own smaller height.
    opt.screen_lines = 1000;
  }
  void TearDown() override {
    // The fixture opened this descriptor and so closes it. The -1 matters too: the number may be
    // reused by the next open, and a later test would then read its answers from an unrelated
    // file.
    if (opt.command_fd >= 0) close(opt.command_fd);
    opt.command_fd = -1;
    keyserver_home::TearDown();
  }
  // Answers for the prompts, through the command descriptor.
  void answers(const std::string& text) {
    std::string name = scratch.file("answers");
    std::ofstream(name, std::ios::binary) << text;
    // A new open starts at the first answer, so a second call drops whatever the previous run left
    // unread.
    if (opt.command_fd >= 0) close(opt.command_fd);
    // Close-on-exec keeps the helper process from inheriting the descriptor and holding or reading
    // the answers.
    opt.command_fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  }
  // The reply of every call with that command: the header and body.
  std::string reply_entry(const std::string& reply, int status = 0) {
    // The reply is quoted as JSON, so its newlines survive the table. An entry is the value for
    // one command name, such as "GET", or for "*", which stands for whatever command is sent.
    return "{\"reply\": " + json_string(reply) + ", \"status\": " + std::to_string(status) + "}";
  }
  // What one run gave back: the return code, standard error with the program prefix cut, and
  // standard output.
  struct result {
    int rc;
    std::string log;
    std::string out;
  };
  // Runs one action against the configured keyserver with both output streams captured. The
  // descriptions are passed by value, so the callee gets a writable array of its own for each run.
  // A fingerprint returned through fpr belongs to the caller, who frees it with xfree.
  result spawn(int action, const std::vector<std::string>& words,
               std::vector<key_search_desc> desc = {}, unsigned char** fpr = nullptr,
               size_t* fpr_len = nullptr) {
    // Owns the word list until the run is over; the callee is only lent the raw pointer.
    string_list_ptr list(list_of(words));
    result r;
    test::fd_capture out(1);
    test::fd_capture err(2);
    r.rc = keyserver_spawn(action, list.get(), desc.data(), static_cast<int>(desc.size()), fpr,
                           fpr_len, opt.keyserver);
    r.log = cut(err.release(), "?: ");
    r.out = out.release();
    return r;
  }
  // The expected requests hold a placeholder for the version, filled in from the program's own
  // text, so the files stay right when the version changes.
  std::string golden(const char* name) {
    std::string text = fixture((std::string("keymgmt/keyserver/") + name).c_str());
    return replace_all(text, "@VERSION@", frontend_usage_text(13));
  }
  std::string tty_text() { return read_file(home.file("tty")); }

};

TEST_F(KeyserverTest, CommunicationsFileOfEachAction) {
  helpers.install("ovkkeys_hkp");
  helpers.table("{\"*\": " + reply_entry("VERSION 1\n\n") + "}");
  // This one URI exercises a user, a port and, after the space, two options separated by a comma.
  // The proxy option comes from the general list instead, so the request has to combine both
  // sources.
  keyserver("hkp://user@keys.example.org:11371 no-self-sigs-only,timeout=5");
  string_list_append(&opt.keyserver_other_options, "http-proxy=http://proxy:8080");
  // The send case needs Bob's key in the ring, as that is where the exported block comes from.
  ASSERT_EQ(import(fixture("interop/js-bob.cert")).rc, 0);

  // The get case passes six descriptions but expects four log lines: the blank description and the
  // exact name have no line of their own. A fingerprint is logged by its short key ID, while the
  // 32-digit one has none to show and is logged as a v3 fingerprint. The send case puts an unknown
  // name first, to show that the key after it is still sent.
  struct {
    int action;
    std::vector<std::string> words;
    std::vector<key_search_desc> desc;
    const char* golden;
    const char* log;
  } cases[] = {
      {KEYSERVER_GET,
       {},
       {desc_of(BOB_FPR), desc_of("0x00112233445566778899AABBCCDDEEFF"), desc_of("0x1DD27145"),
        desc_of("CA95939F1DD27145"), key_search_desc{}, desc_of("=Bob <bob@example.org>")},
       "get.txt",
       "requesting key 1DD27145 from hkp server keys.example.org\n"
       "requesting key ?v3 fpr? from hkp server keys.example.org\n"
       "requesting key 1DD27145 from hkp server keys.example.org\n"
       "requesting key 1DD27145 from hkp server keys.example.org\n"},
      {KEYSERVER_GETNAME, {"bob@example.org", "alice@example.org"}, {}, "getname.txt",
       "searching for names from hkp server keys.example.org\n"},
      {KEYSERVER_SEARCH, {"Bob", "B\xc3\xb6rje"}, {}, "search.txt",
       "searching for \"Bob B\xc3\xb6rje\" from hkp server keys.example.org\n"},
      {KEYSERVER_SEND, {"nobody@example.org", "bob@example.org"}, {}, "send.txt",
       "WARNING: nothing exported\n"
       "sending key 1DD27145 to hkp server keys.example.org\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    int call = helpers.calls();
    result r = spawn(c.action, c.words, c.desc);
    EXPECT_EQ(r.rc, 0) << r.log;
    // What follows the action's own lines (the empty import, the empty
    // search) is not this test's.
    EXPECT_EQ(r.log.substr(0, std::strlen(c.log)), c.log);
    EXPECT_EQ(helpers.request(call), golden(c.golden));
  }
}

TEST_F(KeyserverTest, OpaqueKeyserverAndItsMessages) {
  helpers.install("ovkkeys_mailto");
  helpers.table("{\"*\": " + reply_entry("VERSION 1\n\n") + "}");
  keyserver("mailto:keys@example.org");
  result r = spawn(KEYSERVER_GET, {}, {desc_of("0x1DD27145")});
  // An opaque URI has no host to name, so the message shows the URI whole. The cut keeps the first
  // line with its newline; later lines belong to the empty import.
  EXPECT_EQ(r.log.substr(0, r.log.find('\n') + 1), "requesting key 1DD27145 from mailto:keys@example.org\n");
  EXPECT_EQ(helpers.request(0), golden("opaque.txt"));
}

TEST_F(KeyserverTest, HelperComesFromFixedTableOnly) {
  // All helpers are present, so a wrong choice shows up as a wrong name and is not hidden by the
  // fallback to curl.
  for (const char* name : {"ovkkeys_hkp", "ovkkeys_ldap", "ovkkeys_ldap_uri", "ovkkeys_mailto", "ovkkeys_curl"})
    helpers.install(name);
  helpers.table("{\"*\": " + reply_entry("VERSION 1\n\n") + "}");
  // No scheme means hkp. For LDAP the path decides: none or a bare "/" picks the plain helper,
  // "/o=keys" the URI one. A scheme outside the table goes to curl, and its text, slashes and dots
  // included, does not become part of the program's path.
  struct {
    const char* uri;
    const char* helper;
  } cases[] = {
      {"keys.example.org", "ovkkeys_hkp"},
      {"hkps://keys.example.org", "ovkkeys_hkp"},
      {"x-hkp://keys.example.org", "ovkkeys_hkp"},
      {"ldap://keys.example.org", "ovkkeys_ldap"},
      {"ldaps://keys.example.org/", "ovkkeys_ldap"},
      {"ldap://keys.example.org/o=keys", "ovkkeys_ldap_uri"},
      {"mailto:keys@example.org", "ovkkeys_mailto"},
      {"http://keys.example.org/bob.asc", "ovkkeys_curl"},
      {"finger:bob@example.org", "ovkkeys_curl"},
      {"../../../bin/sh:x", "ovkkeys_curl"},
      {"hkp/../curl://keys.example.org", "ovkkeys_curl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    keyserver(c.uri);
    int call = helpers.calls();
    result r = spawn(KEYSERVER_GETNAME, {"bob@example.org"});
    EXPECT_EQ(r.rc, 0) << r.log;
    // Stops here if no helper ran, since the arguments of that call could not be looked up.
    ASSERT_EQ(helpers.calls(), call + 1);
    std::vector<std::string> argv = helpers.argv(call);
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ(argv[0], helpers.path() + "/" + c.helper);
    EXPECT_EQ(argv[1], "-o");
    // An rfind from position 0 that returns 0 is a prefix test. What lies between this prefix and
    // the file name belongs to the run's own directory, so only both ends are compared; 12 and 11
    // are the lengths of the two file names with their slash.
    EXPECT_EQ(argv[2].rfind(scratch.path() + "/ovk-", 0), 0u);
    EXPECT_EQ(argv[2].substr(argv[2].size() - 12), "/tempout.txt");
    EXPECT_EQ(argv[3].substr(argv[3].size() - 11), "/tempin.txt");
  }
}

TEST_F(KeyserverTest, MissingHelperFallsBackToCurlThenToStatus127) {
  helpers.table("{\"*\": " + reply_entry("VERSION 1\n\n") + "}");
  keyserver("hkps://keys.example.org");
  // No helper is installed yet, so both the hkp helper and curl fail to start. The run ends as
  // status 127 does, with the "no handler" message.
  result r = spawn(KEYSERVER_GETNAME, {"bob@example.org"});
  EXPECT_EQ(r.rc, ERR_KEYSERVER);
  std::string log = r.log;
  // The line is cut out from its first character through its newline, so that the remaining log
  // can be compared exactly without depending on the rest of that line.
  size_t warning = log.find("WARNING: unable to remove tempfile (out)");  // no reply was written
  ASSERT_NE(warning, std::string::npos) << log;
  log.erase(warning, log.find('\n', warning) + 1 - warning);
  EXPECT_EQ(log,
            "searching for names from hkps server keys.example.org\n"
            "system error while calling external program: No such file or directory\n"
            "no handler for keyserver scheme `hkps'\n");
  helpers.install("ovkkeys_curl");
  r = spawn(KEYSERVER_GETNAME, {"bob@example.org"});
  EXPECT_EQ(r.rc, 0) << r.log;
  // Index 0 is right although this is the second run: the first one started no helper and left no
  // record.
  EXPECT_EQ(helpers.argv(0)[0], helpers.path() + "/ovkkeys_curl");
}

TEST_F(KeyserverTest, KeepTempFilesLeavesTheFiles) {
  helpers.install("ovkkeys_hkp");
  helpers.table("{\"*\": " + reply_entry("VERSION 1\n\n") + "}");
  keyserver("keys.example.org");
  // Without this option the two files would be gone by the time the paths in the recorded
  // arguments are read.
  opt.keyserver_options |= KEYSERVER_KEEP_TEMP_FILES;
  EXPECT_EQ(spawn(KEYSERVER_GETNAME, {"bob@example.org"}).rc, 0);
  std::vector<std::string> argv = helpers.argv(0);
  EXPECT_EQ(test::read_file(argv[3]), helpers.request(0));
  EXPECT_EQ(test::read_file(argv[2]), "VERSION 1\n\n");
  // Keeping the files makes sense only if files are used, so this flag must be set too; the test
  // itself sets only the other one.
  EXPECT_TRUE(opt.keyserver_options & KEYSERVER_USE_TEMP_FILES);
}

TEST_F(KeyserverTest, ControlBytesNeverReachTheCommunicationsFile) {
  helpers.install("ovkkeys_hkp");
  helpers.table("{\"*\": " + reply_entry("VERSION 1\n\n") + "}");
  // The first barrier is the parser, which returns null for a control byte in the host, the
  // options or an opaque address. DEL (0x7f) counts as one, although it lies above the printable
  // range.
  for (const char* uri : {"hkp://keys.example.org\n/x", "hkp://keys.example.org opt\nCOMMAND SEND",
                          "keys\x7f.example.org", "mailto:a@b\rc"})
    EXPECT_EQ(keyserver_spec_parse(uri, 0, nullptr, 0), nullptr) << uri;

  keyserver("hkp://keys.example.org");
  // The second barrier is the spawn itself. The file is read line by line, so a newline inside a
  // word would start a line of its own, such as a second COMMAND. One bad word refuses the whole
  // request, even after a good one, and the message shows the byte escaped so that the log stays
  // on one line.
  struct {
    int action;
    std::vector<std::string> words;
    const char* other_option;
    const char* log;
  } cases[] = {
      {KEYSERVER_SEARCH, {"Bob", "x\nCOMMAND SEND"}, nullptr,
       "keyserver request refused: control character in `x\\nCOMMAND SEND'\n"},
      {KEYSERVER_GETNAME, {"bob\r@example.org"}, nullptr,
       "keyserver request refused: control character in `bob\\r@example.org'\n"},
      {KEYSERVER_GETNAME, {"bob@example.org"}, "timeout=5\nOPTION debug",
       "keyserver request refused: control character in `timeout=5\\nOPTION debug'\n"},
  };
  for (const auto& c : cases) {
    // The list is rebuilt for each case; otherwise an option from one case would be checked again
    // in the next.
    string_list_free(opt.keyserver_other_options);
    opt.keyserver_other_options = nullptr;
    if (c.other_option) string_list_append(&opt.keyserver_other_options, c.other_option);
    result r = spawn(c.action, c.words);
    EXPECT_EQ(r.rc, ERR_INVALID_ARGUMENT);
    // The whole log is compared: the refusal comes before the line that announces the action.
    EXPECT_EQ(r.log, c.log);
  }
  // A per-server option set in code, not through the parser.
  string_list_free(opt.keyserver_other_options);
  opt.keyserver_other_options = nullptr;
  string_list_append(&opt.keyserver->options, "a\tb");
  EXPECT_EQ(spawn(KEYSERVER_GETNAME, {"bob@example.org"}).rc, ERR_INVALID_ARGUMENT);
  // The refusals must come before any helper is started, so the count is still zero after all the
  // runs.
  EXPECT_EQ(helpers.calls(), 0);
  int dirs = 0;
  for (const auto& e : std::filesystem::directory_iterator(scratch.path())) dirs += e.is_directory();
  EXPECT_EQ(dirs, 0) << "no communications file was written";
}

TEST_F(KeyserverTest, NoKeyserver) {
  // The configured keyserver is null here, and spawn passes that null on. The answer is an error
  // code and a hint, with no line about a request.
  result r = spawn(KEYSERVER_GET, {}, {desc_of("0x1DD27145")});
  EXPECT_EQ(r.rc, ERR_BAD_URI);
  EXPECT_EQ(r.log, "no keyserver known (use option --keyserver)\n");
}

TEST_F(KeyserverTest, ReplyHeaders) {
  helpers.install("ovkkeys_hkp");
  keyserver("keys.example.org");
  std::string bob = fixture("interop/js-bob.cert");
  std::string version = frontend_usage_text(13);
  // A header must end with a blank line; an empty reply or one that stops earlier is a read error.
  // A missing or different VERSION is only logged and still returns 0, and "one" reads as 0. A
  // different PROGRAM only warns. The last case shows what is tolerated: keywords in any case,
  // trailing blanks and a carriage return, a suffix after the version, an unknown keyword, and a
  // line with just a space as the end of the header.
  struct {
    std::string reply;
    int rc;
    const char* log;  // after the action's own line
    bool imported;
  } cases[] = {
      {"", ERR_FILE_READ, "keyserver communications error: file read error\n", false},
      {"VERSION 1\nPROGRAM x\n", ERR_FILE_READ,
       "WARNING: keyserver handler from a different version of Orvik (x)\n"
       "keyserver communications error: file read error\n",
       false},
      {"PROGRAM " + version + "\n\n" + bob, 0, "keyserver did not send VERSION\n", false},
      {"VERSION 2\n\n" + bob, 0, "invalid keyserver protocol (us 1!=handler 2)\n", false},
      {"VERSION one\n\n", 0, "invalid keyserver protocol (us 1!=handler 0)\n", false},
      {"VERSION 1\nOPTION OUTOFBAND\n\n" + bob, 0, "", false},
      {"VERSION 1\nPROGRAM 9.9\n\n", 0,
       "WARNING: keyserver handler from a different version of Orvik (9.9)\n", false},
      {"version 1 \t\r\nProgram " + version + "-extra\nX-UNKNOWN foo\n \n" + bob, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 40));
    register_rings();
    helpers.table("{\"GETNAME\": " + reply_entry(c.reply) + "}");
    result r = spawn(KEYSERVER_GETNAME, {"bob@example.org"});
    EXPECT_EQ(r.rc, c.rc);
    // Drops the line that announces the action. With no newline at all, npos + 1 wraps to 0 and
    // the log is kept whole.
    std::string log = r.log.substr(r.log.find('\n') + 1);
    if (c.imported)
      EXPECT_NE(log.find("key 1DD27145: public key \"Bob <bob@example.org>\" imported\n"), std::string::npos) << log;
    else
      EXPECT_EQ(log.substr(0, std::strlen(c.log)), c.log);
  }
}

TEST_F(KeyserverTest, GetImportsTheReplyAndHandsBackTheFingerprint) {
  helpers.install("ovkkeys_hkp");
  keyserver("keys.example.org");
  helpers.table("{\"GET\": {\"reply\": \"VERSION 1\\n\\n\", \"reply_files\": [" +
                json_string(test::data_path("interop/js-bob.cert")) + "]}}");
  unsigned char* fpr = nullptr;
  size_t fpr_len = 0;
  result r = spawn(KEYSERVER_GET, {}, {desc_of(BOB_FPR)}, &fpr, &fpr_len);
  ASSERT_EQ(r.rc, 0) << r.log;
  // Must hold before the conversion below, which reads 20 bytes; the 41 characters are 40 digits
  // and the terminating zero.
  ASSERT_EQ(fpr_len, 20u);
  char hex[41];
  EXPECT_EQ(std::string(bin2hex(fpr, 20, hex)), BOB_FPR);
  xfree(fpr);
  EXPECT_NE(r.log.find("Total number processed: 1\n"), std::string::npos) << r.log;
  // Compares the sequence of packets, so a key stored without one of its user IDs, subkeys or
  // signatures would show.
  EXPECT_EQ(shape(ring_bytes()), shape(fixture("interop/js-bob.cert")));
}

TEST_F(KeyserverTest, ExitStatuses) {
  helpers.install("ovkkeys_hkp");
  keyserver("hkps://keys.example.org");
  // Statuses 2, 3, 10 and 127 have their own messages; others, here 1 and 137, are internal
  // errors. The unsupported-action message names get, send and search, but calls a fetch by name
  // "unknown". Status 3 names the helper program, which is the hkp one even for an hkps server.
  struct {
    int status;
    int action;
    const char* log;
  } cases[] = {
      {2, KEYSERVER_GET, "action `get' not supported with keyserver scheme `hkps'\n"},
      {2, KEYSERVER_SEND, "action `send' not supported with keyserver scheme `hkps'\n"},
      {2, KEYSERVER_SEARCH, "action `search' not supported with keyserver scheme `hkps'\n"},
      {2, KEYSERVER_GETNAME, "action `unknown' not supported with keyserver scheme `hkps'\n"},
      {3, KEYSERVER_GET, "ovkkeys_hkp does not support handler version 1\n"},
      {10, KEYSERVER_GET, "keyserver timed out\n"},
      {127, KEYSERVER_GET, "no handler for keyserver scheme `hkps'\n"},
      {1, KEYSERVER_GET, "keyserver internal error\n"},
      {137, KEYSERVER_GET, "keyserver internal error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    helpers.table("{\"*\": " + reply_entry("VERSION 1\n\n", c.status) + "}");
    // Words and a description are both given, so that one call serves every action in the table.
    result r = spawn(c.action, {"bob@example.org"}, {desc_of("0x1DD27145")});
    EXPECT_EQ(r.rc, ERR_KEYSERVER);
    // The log ends with a newline at size - 1, so the search starts one before it and finds the
    // end of the line above. For "a\nb\n" it starts at 2, finds 1 and keeps "b\n".
    std::string last = r.log.substr(r.log.rfind('\n', r.log.size() - 2) + 1);
    EXPECT_EQ(last, c.log) << r.log;
  }
  // Killed by a signal.
  helpers.table("{\"*\": {\"signal\": 9}}");
  result r = spawn(KEYSERVER_GET, {}, {desc_of("0x1DD27145")});
  EXPECT_EQ(r.rc, ERR_KEYSERVER);
  EXPECT_NE(r.log.find("keyserver internal error\n"), std::string::npos) << r.log;
}

// A search reply of `n` keys with key IDs 0x10000001, 0x10000002, ...
std::string search_reply(int announced, int n) {
  // The announced count is separate from the number of records, so a test can make the two
  // disagree.
  std::string s = "VERSION 1\n\ninfo:1:" + std::to_string(announced) + "\n";
  for (int i = 1; i <= n; i++) {
    char line[200];
    // The fields after the key ID are the algorithm, the size and the creation time; they come out
    // as "2048 bit RSA key" and 2025-01-01. Key 12 gets the ID 1000000C, as the number is printed
    // in hex.
    std::snprintf(line, sizeof line, "pub:%08X:1:2048:1735689600::\nuid:Key %d <k%d@example.org>\n",
                  0x10000000 + i, i, i);
    s += line;
  }
  return s;
}

TEST_F(KeyserverTest, SearchPagesAnsweredThroughCommandDescriptor) {
  helpers.install("ovkkeys_hkp");
  keyserver("keys.example.org");
  helpers.table("{\"SEARCH\": " + reply_entry(search_reply(3, 3)) + ", \"GET\": " +
                reply_entry("VERSION 1\n\n") + "}");
  // Numbers count from 1 and may be separated by blanks or commas. In "2 9 x,1" the 9 is out of
  // range and x is no number; both are skipped, and 2 and 1 are fetched in the order typed. A 0
  // picks nothing and the prompt comes again. The end of the input works like "q".
  struct {
    const char* answers;
    std::vector<std::string> fetched;  // the key lines of each GET that followed
  } cases[] = {
      {"1,3\n", {"0x10000001", "0x10000003"}},
      {"2 9 x,1\n", {"0x10000002", "0x10000001"}},
      {"n\nn\nq\n", {}},
      {"n\n", {}},  // then the end of input: "q"
      {"", {}},
      {"Q\n", {}},
      {"0\nq\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    answers(c.answers);
    int call = helpers.calls();
    result r = spawn(KEYSERVER_SEARCH, {"example.org"});
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(r.out,
              "(1)\tKey 1 <k1@example.org>\n\t  2048 bit RSA key 10000001, created: 2025-01-01\n"
              "(2)\tKey 2 <k2@example.org>\n\t  2048 bit RSA key 10000002, created: 2025-01-01\n"
              "(3)\tKey 3 <k3@example.org>\n\t  2048 bit RSA key 10000003, created: 2025-01-01\n");
    // One call for the search and one for each picked key. It has to be exact before the requests
    // are looked up by index.
    ASSERT_EQ(helpers.calls(), call + 1 + static_cast<int>(c.fetched.size()));
    for (size_t i = 0; i < c.fetched.size(); i++)
      EXPECT_NE(helpers.request(call + 1 + i).find("COMMAND GET\n\n" + c.fetched[i] + "\n\n"),
                std::string::npos);
  }
}

TEST_F(KeyserverTest, MoreListedThanAnnouncedAndHugeAnnouncedCounts) {
  helpers.install("ovkkeys_hkp");
  keyserver("keys.example.org");
  opt.screen_lines = 5;  // two records a page
  // 3 announced, 12 listed: the room grows, and the last one can be picked.
  helpers.table("{\"SEARCH\": " + reply_entry(search_reply(3, 12)) + ", \"GET\": " +
                reply_entry("VERSION 1\n\n") + "}");
  opt.command_fd = -1;
  // Twelve records at two a page make six pages. The answers are six "n" and then 12, so the pick
  // has to work after paging through everything.
  answers(std::string("n\n", 2) + "n\nn\nn\nn\nn\n12\n");
  result r = spawn(KEYSERVER_SEARCH, {"example.org"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("(12)\tKey 12 <k12@example.org>"), std::string::npos) << r.out;
  ASSERT_EQ(helpers.calls(), 2);
  EXPECT_NE(helpers.request(1).find("\n0x1000000C\n"), std::string::npos);

  // On the terminal: the announced count is shown while it holds, even a
  // count no room could be made for.
  for (auto [announced, n, shown] : {std::tuple{3, 12, "Keys 1-2 of 3 for \"example.org\".  "},
                                     std::tuple{2000000000, 3, "Keys 1-2 of 2000000000 for \"example.org\".  "}}) {
    SCOPED_TRACE(announced);
    keyserver_test_reset();
    tty_test_reset(home.file("tty").c_str());
    std::ofstream(home.file("tty")).close();
    // With no command descriptor and batch mode off, the prompts go to the terminal file, which is
    // emptied for each case so that the text compared is this run's alone.
    if (opt.command_fd >= 0) close(opt.command_fd);
    opt.command_fd = -1;
    opt.batch = 0;
    helpers.table("{\"SEARCH\": " + reply_entry(search_reply(announced, n)) + "}");
    r = spawn(KEYSERVER_SEARCH, {"example.org"});
    EXPECT_EQ(r.rc, 0);
    // The terminal file ends at once: end of input stops the results.
    EXPECT_EQ(tty_text().substr(0, std::strlen(shown)), shown);
    EXPECT_NE(tty_text().find("Enter number(s), N)ext, or Q)uit > Q\n"), std::string::npos) << tty_text();
  }
}

TEST_F(KeyserverTest, SearchResultRecords) {
  helpers.install("ovkkeys_hkp");
  keyserver("keys.example.org");
  answers("q\n");
  opt.screen_columns = 40;
  // A fixed time in 2027. The first key expires one second after its creation in 2025, so it is
  // shown as expired by the clock although its flags "rD" do not say so.
  datetime_test_set_clock([] { return uint32_t{1800000000}; });
  // Escapes are decoded and control characters then shown in escaped form; %zz becomes a single
  // "?" and the cut-off %4 becomes "?4". A pub line without a usable key ID is dropped together
  // with its user ID, and the sig line is ignored. The 16-digit ID is shown by its last 8 digits,
  // and that key is expired by its flag "e", as its expiry time is 0.
  std::string reply =
      "VERSION 1\n\n"
      "info:x:-1\n"
      "pub:" + std::string(BOB_FPR) + ":17:1024:1735689600:1735689601:rD\n"
      "uid:Bob%3A %25 %0A%1B[31m red %zz%C3%A9%4\n"  // the native set is Latin-1 here
      "uid:A very long user ID that goes past the screen width\n"
      "uid:\n"
      "pub:nonsense:1:2048\n"
      "uid:dropped with its key\n"
      "PUB:0x00112233445566778899AABBCCDDEEFF:99\n"
      "pub:1234567890ABCDEF::0:-5:0:e\n"
      "sig:whatever\n"
      "info:1:1\n"
      "pub:DEADBEEF\n";
  helpers.table("{\"SEARCH\": " + reply_entry(reply) + "}");
  result r = spawn(KEYSERVER_SEARCH, {"bob"});
  // Puts the real clock back right after the run, as the setting is global and would reach later
  // tests.
  datetime_test_set_clock(nullptr);
  EXPECT_EQ(r.rc, 0) << r.log;
  EXPECT_EQ(r.out,
            "(1)\tBob: % \\n\\x1b[31m red ?\xe9?4\n\tA very long user ID that goes \n\t  "
            "1024 bit DSA key E90DC626D50E6CD3B39AB3B1CA95939F1DD27145, created: 2025-01-01, "
            "expires: 2025-01-01 (revoked) (disabled) (expired)\n"
            "(2)\t  unknown key 00112233445566778899AABBCCDDEEFF\n"
            "(3)\t  key 90ABCDEF (expired)\n"
            "(4)\t  key DEADBEEF\n");

  // A cut never splits a UTF-8 character.
  ASSERT_EQ(select_native_charset("utf-8"), 0);
  // The 40 columns above left 30 for the user ID. By the same margin, 13 leave 3, while the two
  // characters take 4 bytes; a cut after 3 would fall inside the second one, so only the first is
  // shown.
  opt.screen_columns = 13;
  answers("q\n");
  helpers.table("{\"SEARCH\": " + reply_entry("VERSION 1\n\npub:DEADBEEF\nuid:%C3%A9%C3%A9\n") + "}");
  r = spawn(KEYSERVER_SEARCH, {"bob"});
  convert_test_reset();
  EXPECT_EQ(r.out, "(1)\t\xc3\xa9\n\t  key DEADBEEF\n");
}

TEST_F(KeyserverTest, SearchEndings) {
  helpers.install("ovkkeys_hkp");
  keyserver("keys.example.org");
  answers("q\n");
  // A count of 0 ends the search even though a record follows. An empty search word gives the
  // message without a name. The version in the info line is checked apart from the one in the
  // header. All three return 0 and list nothing.
  struct {
    std::string reply;
    std::vector<std::string> words;
    const char* log;  // after the action's own line
  } cases[] = {
      {"VERSION 1\n\ninfo:1:0\npub:DEADBEEF\n", {"bob"}, "key \"bob\" not found on keyserver\n"},
      {"VERSION 1\n\n", {""}, "key not found on keyserver\n"},
      {"VERSION 1\n\ninfo:2:1\npub:DEADBEEF\n", {"bob"}, "invalid keyserver protocol (us 1!=handler 2)\n"},
  };
  for (const auto& c : cases) {
    helpers.table("{\"SEARCH\": " + reply_entry(c.reply) + "}");
    result r = spawn(KEYSERVER_SEARCH, c.words);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.log.substr(r.log.find('\n') + 1), c.log);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(KeyserverTest, SearchInColonMode) {
  helpers.install("ovkkeys_hkp");
  keyserver("keys.example.org");
  answers("q\n");
  opt.with_colons = 1;
  // In colon mode the records pass through unformatted. The BEGIN and END lines around them are
  // dropped, but the SEARCH line that comes after END is passed on.
  helpers.table("{\"SEARCH\": " + reply_entry("VERSION 1\n\nSEARCH bob BEGIN\ninfo:1:1\n"
                                              "pub:DEADBEEF:1:2048:1::\nuid:Bob\nSEARCH bob END\n"
                                              "SEARCH again BEGIN\n") +
                "}");
  result r = spawn(KEYSERVER_SEARCH, {"bob"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "info:1:1\npub:DEADBEEF:1:2048:1::\nuid:Bob\nSEARCH again BEGIN\n");
}

TEST_F(KeyserverTest, SentUserIdsAreEscaped) {
  helpers.install("ovkkeys_hkp");
  helpers.table("{\"*\": " + reply_entry("VERSION 1\n\n") + "}");
  keyserver("keys.example.org");
  test::key_maker km(fixture("interop/js-alice.key"));
  ASSERT_TRUE(km.ok());
  auto k = km.make_key(1735689600);
  // One user ID with everything that could break a record: a colon, which separates fields, a
  // percent sign, bytes that are not UTF-8, an escape character, and a newline followed by a
  // command. The colon must arrive as %3A, the percent sign as %25, and each \xe9 as the UTF-8
  // pair %C3%A9.
  std::string uid = "Mall:ory 100% \xe9t\xe9 \x1b[2J <m@example.org>\nCOMMAND GET";
  std::string long_uid(300, 'x');
  // The key signs both of its user IDs itself. The two signature times differ by one second, so
  // each uid line in the request can be matched to its own signature.
  std::string block = test::key_maker::key_packet(k, 6) + test::key_maker::uid_packet(uid) +
                      km.cert(k, k, uid, 0x13, 1735689600) + test::key_maker::uid_packet(long_uid) +
                      km.cert(k, k, long_uid, 0x10, 1735689601);
  ASSERT_EQ(import(block).rc, 0);
  char kid[17];
  std::snprintf(kid, sizeof kid, "%08X%08X", k.keyid[0], k.keyid[1]);
  result r = spawn(KEYSERVER_SEND, {std::string("0x") + kid});
  ASSERT_EQ(r.rc, 0) << r.log;
  std::string req = helpers.request(0);
  EXPECT_NE(req.find("\nuid:Mall%3Aory 100%25 %C3%A9t%C3%A9 %1B[2J <m@example.org>%0ACOMMAND GET:1735689600:0:\n"),
            std::string::npos)
      << req;
  // All 300 characters must arrive, so a long user ID is not cut to some fixed buffer.
  EXPECT_NE(req.find("\nuid:" + long_uid + ":1735689601:0:\n"), std::string::npos);
  // The real command of this request is SEND, so a line starting with COMMAND GET could only come
  // from the newline in the user ID.
  EXPECT_EQ(req.find("\nCOMMAND GET"), std::string::npos);
}

}  // namespace
}  // namespace ovk
