// The fixture of the card dialogue tests: a copy of a committed card image
// (with extra image lines) in the test CT-API library's terminal, answers
// on a pipe standing in for the command descriptor, the status lines on
// another pipe, and a pseudo-terminal as the console. The calls into key
// management are recording doubles.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "card/card-keys.h"
#include "card/cardglue.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "keymgmt/services.h"
#include "openpgp/packet.h"
#include "runtime/ttyio.h"
#include "tests/card/card_test.h"
#include "tests/support/capture.h"
#include "tests/support/env.h"
#include "tests/support/prompt_fixtures.h"
#include "tests/support/pty.h"

namespace ovk::test {

inline constexpr const char CARD_PIN[] = "123456";
inline constexpr const char CARD_ADMIN_PIN[] = "12345678";

// What the doubles were called with.
struct key_op_calls {
  struct keygen {
    std::string serialno, backup_dir;
  };
  std::vector<keygen> keygens;
  struct write {
    int keyno;
    bool was_protected;
    bool is_the_node_key;
  };
  std::vector<write> writes;
  int write_result = 0;
  std::vector<std::pair<int, std::string>> subkeys;  // slot, serial number
  int subkey_result = 1;
  struct fetch {
    std::string fpr, uri;
    keyserver_spec* spec;
  };
  std::vector<fetch> fetches;
  secret_key* node_key = nullptr;
};

inline key_op_calls* recorded = nullptr;

class card_dialogue_test : public command_fd_test {
 protected:
  void SetUp() override {
    command_fd_test::SetUp();
    card_layers_reset();
    log_test_reset();
    image_ = dir_.file("card.img");
    opt.ctapi_driver = const_cast<char*>(OVK_TEST_CTAPI);
    tty_test_reset(term_.slave_name().c_str());
    recorded = &calls;
    static const card_key_ops doubles = {record_keygen, record_write, record_subkey, record_fetch};
    card_keys_test_set_ops(&doubles);
    alarm(60);  // a dialogue waiting for an answer fails the run
  }
  void TearDown() override {
    alarm(0);
    card_close();
    card_keys_test_set_ops(nullptr);
    recorded = nullptr;
    tty_test_reset();
    opt.batch = 0;
    opt.limit_card_insert_tries = 0;
    card_layers_reset();
    command_fd_test::TearDown();
  }

  // A copy of a committed image (with extra lines) in the terminal; an
  // empty name leaves the terminal empty.
  void insert(const std::string& name, const std::string& extra = "") {
    if (name.empty()) {
      unsetenv("OVK_TEST_CTAPI_CARD");
      return;
    }
    std::ofstream(image_) << read_file(data_path("card/" + name)) + extra;
    setenv("OVK_TEST_CTAPI_CARD", image_.c_str(), 1);
  }
  // The answers of the next dialogues, then the end of input (each call
  // replaces what is left of the answers before).
  void answer(const std::string& text) {
    if (answers_[1] < 0) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      ASSERT_GE(dup2(fds[0], answers_[0]), 0);
      close(fds[0]);
      answers_[1] = fds[1];
    }
    command_fd_test::answer(text);
    close_answers();
  }
  // What the terminal showed since the last call, line feeds as "\n".
  std::string shown() {
    std::string s = term_.drain(50);
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
  }
  std::string image() const { return read_file(image_); }
  // Data object `tag` of the image as hex digits, "" when absent.
  std::string image_do(const std::string& tag) const {
    std::string text = "\n" + image(), found;
    std::smatch m;
    std::regex re("\ndo " + tag + "((?: [0-9A-Fa-f]+)*)\n");
    for (auto it = text.cbegin(); std::regex_search(it, text.cend(), m, re); it = m[0].second - 1)
      found = m[1].str();
    found.erase(std::remove(found.begin(), found.end(), ' '), found.end());
    return found;
  }
  // The first byte of the PW status: 00 when the signature PIN is forced.
  bool sig_pin_forced() const { return image_do("C4").compare(0, 2, "00") == 0; }

  key_op_calls calls;

 private:
  static void record_keygen(const char*, const char* serialno, const char* backup_dir) {
    recorded->keygens.push_back({serialno ? serialno : "", backup_dir ? backup_dir : ""});
  }
  static int record_write(secret_key* sk, int keyno) {
    recorded->writes.push_back({keyno, sk->is_protected != 0, sk == recorded->node_key});
    return recorded->write_result;
  }
  static int record_subkey(key_node*, key_node*, int keyno, const char* serialno) {
    recorded->subkeys.emplace_back(keyno, serialno ? serialno : "");
    return recorded->subkey_result;
  }
  static int record_fetch(const unsigned char* fpr, size_t len, keyserver_spec* spec) {
    std::string hex;
    char b[3];
    for (size_t i = 0; i < len; i++) {
      std::snprintf(b, sizeof b, "%02X", fpr[i]);
      hex += b;
    }
    recorded->fetches.push_back({hex, spec && spec->uri ? spec->uri : "", spec});
    return 0;
  }

  env_guard env_{"OVK_TEST_CTAPI_CARD"};
  temp_dir dir_;
  pty term_;
  std::string image_;
};

inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) n++;
  return n;
}

}  // namespace ovk::test
