// The key editor's card commands in its loop over real key rings: a
// secret key moved to a slot of the test CT-API library's card
// ("keytocard"), a backup key file sent to the card ("bkuptocard") and a
// subkey made on the card ("addcardkey"). The card's key work (the write
// of a key, the new subkey) is a recording double; what reaches the rings
// is read back after "save".
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card/card-keys.h"
#include "frontend/misc.h"
#include "frontend/status.h"
#include "keymgmt/keyedit.h"
#include "openpgp/getkey.h"
#include "runtime/errors.h"
#include "openpgp/getkey-name.h"
#include "tests/card/card_test.h"
#include "tests/keymgmt/import_fixture.h"
#include "tests/support/dearmor.h"
#include "tests/support/memory_keydb.h"

namespace ovk {
namespace {

using test::read_file;

const char ERIN_SQ[] = "FE842F1511C2C2FF66D32EB4D3B9226E8F4B2415";
const char SERIAL_A[] = "D276000124010200FFFF000000420000";
// The PW status of card A with the signature PIN forced.
const char FORCED[] = "do C4 00 20 20 20 03 03 03\n";
const char ERIN_JS[] = "1F8C68BC3E378E805560A74BEB641D026A03D015";

struct write_call {
  int keyno;
  bool was_protected;
};
struct calls_t {
  std::vector<write_call> writes;
  std::vector<std::pair<int, std::string>> subkeys;  // slot, serial number
  int subkey_result = 1;
};
calls_t* calls = nullptr;

void record_keygen(const char*, const char*, const char*) {}
int record_write(secret_key* sk, int keyno) {
  calls->writes.push_back({keyno, sk->is_protected != 0});
  return 0;
}
int record_subkey(key_node*, key_node*, int keyno, const char* serialno) {
  calls->subkeys.emplace_back(keyno, serialno ? serialno : "");
  return calls->subkey_result;
}
int record_fetch(const unsigned char*, size_t, keyserver_spec*) { return ERR_GENERAL; }

struct edit_run {
  std::string tty, log, status;
};

class KeyeditCard : public test::import_home {
 protected:
  void SetUp() override {
    import_home::SetUp();
    test::card_layers_reset();
    opt.ctapi_driver = const_cast<char*>(OVK_TEST_CTAPI);
    image = home.file("card.img");
    insert();
    calls = &c;
    static const card_key_ops doubles = {record_keygen, record_write, record_subkey, record_fetch};
    card_keys_test_set_ops(&doubles);
    alarm(120);  // a dialogue waiting for an answer fails the run
  }
  void TearDown() override {
    alarm(0);
    card_close();
    card_keys_test_set_ops(nullptr);
    misc_test_protect_fds(false);
    calls = nullptr;
    unsetenv("OVK_TEST_CTAPI_CARD");
    opt.command_fd = -1;
    test::card_layers_reset();
    import_home::TearDown();
  }
  // A fresh copy of card A (with extra image lines) in the terminal.
  void insert(const std::string& extra = "") {
    card_close();
    std::ofstream(image, std::ios::trunc) << read_file(test::data_path("card/rsa3k-card-a.img")) +
                                                 extra;
    setenv("OVK_TEST_CTAPI_CARD", image.c_str(), 1);
  }
  // The binary packets of an armored fixture.
  static std::string dearmored(const std::string& name) {
    std::vector<std::string> blocks;
    std::string why;
    EXPECT_TRUE(test::dearmor_blocks(test::fixture(name.c_str()), &blocks, &why)) << why;
    return blocks.empty() ? "" : blocks[0];
  }
  // The editor on `key` with the command list `commands` (which ends in
  // "save") and the answers on the command descriptor.
  edit_run edit(const char* key, const std::vector<std::string>& commands,
                const std::string& answers = "") {
    getkey_test_reset();
    getkey_name_test_reset();
    std::ofstream(home.file("tty"), std::ios::trunc).close();
    tty_test_reset(home.file("tty").c_str());
    std::ofstream(home.file("answers"), std::ios::binary | std::ios::trunc) << answers;
    int answer_fd = open(home.file("answers").c_str(), O_RDONLY);
    opt.command_fd = answer_fd;
    string_list* list = nullptr;
    for (const std::string& cmd : commands) string_list_append(&list, cmd.c_str());
    string_list_ptr owned(list);
    int fd = open(home.file("status").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    set_status_fd(fd);
    edit_run r;
    {
      test::fd_capture err(2);
      opt.batch = 0;  // the PIN and passphrase questions come from the answers
      keyedit_command_loop(key, nullptr, list, 0, 1);
      opt.batch = 1;
      r.log = err.release();
    }
    set_status_fd(-1);
    close(answer_fd);
    opt.command_fd = -1;
    r.status = read_file(home.file("status"));
    r.tty = read_file(home.file("tty"));
    return r;
  }
  // The S2K modes of the secret keys of the secret ring, in order.
  std::vector<int> secret_modes() {
    std::vector<int> modes;
    kbnode_ptr kb(test::parse_packets(ring_bytes(true)));
    for (key_node* n = kb.get(); n; n = n->next)
      if (n->pkt->pkttype == PKT_SECRET_KEY || n->pkt->pkttype == PKT_SECRET_SUBKEY)
        modes.push_back(n->pkt->pkt.secret_key->is_protected
                            ? n->pkt->pkt.secret_key->protect.s2k.mode
                            : 0);
    return modes;
  }
  static bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
  }

  std::string image;
  calls_t c;
};

const char NOT_CHANGED[] = "Key not changed so no update needed.\n";

TEST_F(KeyeditCard, KeyToCardTakesTheSelectedSubkeyOrThePrimaryKey) {
  ASSERT_EQ(import(dearmored("import/sq-erin.key")).rc, 0);
  struct row {
    const char* what;
    std::vector<std::string> commands;
    std::string answers;
    int keyno;             // of the write; 0: none
    std::vector<int> modes;  // of the secret ring after "save"
    std::vector<std::string> shown, not_shown;
  };
  // sq's key: a certification-only primary key, then the signing,
  // encryption and authentication subkeys.
  const std::vector<int> as_before = {0, 0, 0, 0};
  const row rows[] = {
      {"two selected", {"toggle", "key 1", "key 2", "keytocard", "save"}, "", 0, as_before,
       {"You must select exactly one key.\n", NOT_CHANGED}, {"Please select where"}},
      {"primary declined", {"toggle", "keytocard", "save"}, "n\n", 0, as_before,
       {NOT_CHANGED}, {"Please select where"}},
      {"write refused", {"toggle", "key 3", "keytocard", "save"}, "3\nn\n", 0, as_before,
       {NOT_CHANGED}, {}},
      // The encryption subkey may only go to the encryption slot.
      {"encryption subkey", {"toggle", "key 2", "keytocard", "save"}, "1\n2\ny\n", 2,
       {0, 0, 1002, 0},
       {"Please select where to store the key:\n   (2) Encryption key\n", "Invalid selection.\n"},
       {"(1) Signature key", NOT_CHANGED}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    c.writes.clear();
    insert();
    std::string pub_before = ring_bytes();
    edit_run e = edit(ERIN_SQ, r.commands, r.answers);
    for (const auto& m : r.shown) EXPECT_TRUE(has(e.tty, m)) << e.tty;
    for (const auto& m : r.not_shown) EXPECT_FALSE(has(e.tty, m)) << e.tty;
    ASSERT_EQ(c.writes.size(), r.keyno ? 1u : 0u);
    if (r.keyno) {
      EXPECT_EQ(c.writes[0].keyno, r.keyno);
    }
    EXPECT_EQ(secret_modes(), r.modes);
    EXPECT_EQ(ring_bytes(), pub_before);  // the public block is left alone
    EXPECT_EQ(has(e.status, "GET_BOOL keyedit.keytocard.use_primary"),
              std::string(r.what) == "primary declined");
  }
}

TEST_F(KeyeditCard, KeyToCardMovesAProtectedPrimaryKey) {
  ASSERT_EQ(import(read_file(test::data_path("seckey/js-erin-protected.key"))).rc, 0);
  ASSERT_EQ(secret_modes(), (std::vector<int>{3, 3}));
  // A signing primary key may go to the signature or authentication slot.
  edit_run e = edit(ERIN_JS, {"toggle", "keytocard", "save"}, "y\n1\ny\nerin-pass\n");
  EXPECT_TRUE(has(e.tty, "   (1) Signature key\n   (3) Authentication key\n")) << e.tty;
  EXPECT_TRUE(has(e.status, "GET_BOOL keyedit.keytocard.use_primary"));
  ASSERT_EQ(c.writes.size(), 1u);
  EXPECT_EQ(c.writes[0].keyno, 1);
  EXPECT_FALSE(c.writes[0].was_protected);
  EXPECT_EQ(secret_modes(), (std::vector<int>{1002, 3}));
}

TEST_F(KeyeditCard, BackupToCard) {
  ASSERT_EQ(import(dearmored("import/sq-erin.key")).rc, 0);
  std::string backup = home.file("backup.key"), cert = home.file("erin.cert"),
              empty = home.file("empty"), missing = home.file("missing");
  std::ofstream(backup, std::ios::binary) << dearmored("import/sq-erin.key");
  std::ofstream(cert, std::ios::binary) << test::fixture("import/sq-erin.cert");
  std::ofstream(empty, std::ios::binary).close();
  struct row {
    std::string command, answers;
    int keyno;
    std::string shown;
    bool protect;  // the opened file's descriptor counts as protected
  };
  const row rows[] = {
      {"bkuptocard " + backup, "1\ny\n", 1,
       "Please select where to store the key:\n"
       "   (1) Signature key\n   (2) Encryption key\n",
       false},
      {"bkuptocard " + cert, "", 0,
       "Error reading backup key from `" + cert + "': secret key not available\n", false},
      {"bkuptocard " + empty, "", 0, "Error reading backup key from `" + empty + "': ", false},
      {"bkuptocard " + missing, "", 0,
       "Can't open `" + missing + "': No such file or directory\n", false},
      {"bkuptocard", "", 0, "Command expects a filename argument\n", false},
      {"bkuptocard " + backup, "1\ny\n", 0,
       "Can't open `" + backup + "': Operation not permitted\n", true},
  };
  std::string sec_before = ring_bytes(true);
  for (const row& r : rows) {
    SCOPED_TRACE(r.command);
    c.writes.clear();
    insert();
    misc_test_protect_fds(r.protect);
    edit_run e = edit(ERIN_SQ, {"toggle", r.command, "save"}, r.answers);
    misc_test_protect_fds(false);
    EXPECT_TRUE(has(e.tty, r.shown)) << e.tty;
    ASSERT_EQ(c.writes.size(), r.keyno ? 1u : 0u);
    if (r.keyno) {
      EXPECT_EQ(c.writes[0].keyno, r.keyno);
    }
    // A key sent from its backup marks the secret block for saving; the
    // block itself is unchanged.
    EXPECT_EQ(has(e.tty, NOT_CHANGED), r.keyno == 0) << e.tty;
    EXPECT_EQ(ring_bytes(true), sec_before);
  }
}

TEST_F(KeyeditCard, AddCardKey) {
  ASSERT_EQ(import(dearmored("import/sq-erin.key")).rc, 0);
  struct row {
    int result;
    bool saved;
  };
  for (const row r : {row{1, true}, row{0, false}}) {
    SCOPED_TRACE(r.result);
    c.subkeys.clear();
    c.subkey_result = r.result;
    insert(FORCED);
    // Slot 2 (replace: yes), Admin PIN, PIN, keep the size.
    edit_run e = edit(ERIN_SQ, {"addcardkey", "save"}, "2\ny\n12345678\n123456\n\n");
    ASSERT_EQ(c.subkeys.size(), 1u) << e.tty << e.log;
    EXPECT_EQ(c.subkeys[0], std::make_pair(2, std::string(SERIAL_A)));
    EXPECT_EQ(has(e.tty, NOT_CHANGED), !r.saved) << e.tty;
  }
  // In the secret view it asks for "toggle" first.
  edit_run e = edit(ERIN_SQ, {"toggle", "addcardkey", "save"});
  EXPECT_TRUE(has(e.tty, "Please use the command \"toggle\" first.\n")) << e.tty;
  EXPECT_EQ(c.subkeys.size(), 1u);
}

}  // namespace
}  // namespace ovk
