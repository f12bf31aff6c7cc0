// The card editor over the test CT-API library's card: fetching the key of
// the card's URL (through a recording double of the keyserver fetch), the
// data files of login, privatedo and writecert, answers at the end of the
// input, and the PIN menu's end. The command language and the PIN menu
// against a card in a reader are in tests/cli/test_card_edit.py.
#include "card/card-util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "keymgmt/services.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "tests/card/card_dialogue.h"

namespace ovk {
namespace {

using test::has;

class CardEdit : public test::card_dialogue_test {
 protected:
  string_list_ptr commands(std::initializer_list<const char*> lines) {
    string_list* list = nullptr;
    for (const char* l : lines) string_list_append(&list, l);
    return string_list_ptr(list);
  }
  void run(std::initializer_list<const char*> lines) {
    opt.batch = 1;  // the list ends the editor
    card_edit(commands(lines).get());
    opt.batch = 0;
  }
};

// The fingerprint of card A's signature key (DO C7).
const char SIG_FPR[] = "46A564F5B275433C3EA035BE3A8620E6CC7E23C3";

TEST_F(CardEdit, FetchTakesTheCardsUrlOrTheConfiguredKeyserver) {
  keyserver_spec* configured = keyserver_spec_parse("hkp://configured.example", 1, nullptr, 0);
  opt.keyserver = configured;
  struct row {
    const char* what;
    std::string extra;
    const char* uri;  // nullptr: no fetch
  };
  auto url = [](const std::string& u) {
    std::string line = "do 5F50";
    char b[4];
    for (unsigned char c : u) {
      std::snprintf(b, sizeof b, " %02X", c);
      line += b;
    }
    return line + "\n";
  };
  const row rows[] = {
      {"card URL", url("hkp://keys.example"), "hkp://keys.example"},
      {"no URL", "", "hkp://configured.example"},
      {"URL without a scheme", url("keys.example"), nullptr},
      {"no signature key", url("hkp://keys.example") + "do C7\n", nullptr},
  };
  for (const auto& r : rows) {
    insert("rsa3k-card-a.img", r.extra);
    card_close();
    calls.fetches.clear();
    test::fd_capture err(2);
    run({"fetch"});
    (void)err.release();
    if (!r.uri) {
      EXPECT_TRUE(calls.fetches.empty()) << r.what;
      continue;
    }
    ASSERT_EQ(calls.fetches.size(), 1u) << r.what;
    EXPECT_EQ(calls.fetches[0].fpr, SIG_FPR) << r.what;
    EXPECT_EQ(calls.fetches[0].uri, r.uri) << r.what;
    if (!r.extra.empty()) {
      EXPECT_NE(calls.fetches[0].spec, configured) << r.what;
    }
  }
  opt.keyserver = nullptr;
  keyserver_spec_free(configured);
}

TEST_F(CardEdit, FetchReportsACardFailure) {
  insert("");
  opt.limit_card_insert_tries = 1;
  test::fd_capture err(2);
  run({"fetch"});
  EXPECT_TRUE(has(err.release(), "error retrieving URL from card: general error"));
  EXPECT_TRUE(calls.fetches.empty());
}

TEST_F(CardEdit, ReadCardDataFile) {
  test::temp_dir dir;
  std::string big = dir.file("big");
  std::ofstream(big) << std::string(300, 'x');
  struct row {
    std::string path;
    size_t max;
    int count;
    const char* message;
  };
  const row rows[] = {
      {big, 254, 254, nullptr},
      {big, 1000, 300, nullptr},
      {big, 0, 0, nullptr},
      {dir.file("missing"), 254, -1, "can't open `"},
      {dir.path(), 254, -1, "Is a directory"},
  };
  for (const auto& r : rows) {
    char* data = reinterpret_cast<char*>(1);
    EXPECT_EQ(read_card_data_file(r.path.c_str(), r.max, &data), r.count) << r.path << r.max;
    xptr<char> owner(data);
    std::string s = shown();
    if (r.count < 0) {
      EXPECT_EQ(data, nullptr);
      EXPECT_TRUE(has(s, r.message)) << s;
    } else {
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(std::string(data, size_t(r.count)), std::string(size_t(r.count), 'x'));
    }
  }
  // Unreadable: no change on the card.
  std::string locked = dir.file("locked");
  std::ofstream(locked) << "secret";
  chmod(locked.c_str(), 0);
  if (geteuid() != 0) {
    char* data;
    EXPECT_EQ(read_card_data_file(locked.c_str(), 254, &data), -1);
    EXPECT_TRUE(has(shown(), "Permission denied"));
  }
}

TEST_F(CardEdit, EndOfInputStoresNothing) {
  // Each question meets the end of the input (three of them: the fourth
  // interrupts the program): nothing is sent and the editor goes on.
  insert("rsa3k-card-a.img");
  answer("");
  std::string before = image();
  run({"admin", "url", "privatedo 2", "name"});
  EXPECT_EQ(image(), before);
  EXPECT_FALSE(has(status(), "SC_OP_"));
}

TEST_F(CardEdit, WriteCertificateReadsItsFileFirst) {
  insert("rsa3k-card-a.img");
  test::fd_capture err(2);
  run({"admin", "writecert 3 < /nonexistent/cert", "writecert 3 </dev/null", "readcert 3 >out"});
  std::string log = err.release();
  EXPECT_TRUE(has(shown(), "can't open `/nonexistent/cert'"));
  size_t n = test::count(log, "error writing certificate to card: not supported");
  EXPECT_EQ(n, 1u) << log;
  EXPECT_TRUE(has(log, "error reading certificate from card: not supported")) << log;
}

TEST_F(CardEdit, PinMenuEndsAtTheEndOfInput) {
  insert("rsa3k-card-a.img");
  answer("");
  test::fd_capture err(2);
  card_change_pin(0, 1);
  EXPECT_TRUE(has(err.release(), "OpenPGP card no. D276000124010200FFFF000000420000 detected"));
  std::string st = status();
  size_t asked = test::count(st, "GET_LINE cardutil.change_pin.menu");
  EXPECT_EQ(asked, 1u) << st;
}

TEST_F(CardEdit, PinMenuWithoutACard) {
  insert("");
  opt.limit_card_insert_tries = 1;
  test::fd_capture err(2);
  card_change_pin(0, 1);
  EXPECT_TRUE(has(err.release(), "OpenPGP card not available: general error"));
  EXPECT_FALSE(has(status(), "GET_"));
}

}  // namespace
}  // namespace ovk
