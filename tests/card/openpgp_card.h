// The fixture of the OpenPGP card application tests: the test card of a
// committed image (with extra image lines) in a reader slot of the APDU
// layer, a zeroed `card_app` on that slot, the status lines it sends, a
// PIN callback answering from a list, and answers that replace the card's
// for chosen commands (to play broken cards).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "card/app-openpgp.h"
#include "runtime/errors.h"
#include "runtime/memory.h"
#include "tests/card/card_test.h"
#include "tests/card/scripted_reader.h"
#include "tests/support/capture.h"
#include "tests/support/test_card.h"

namespace ovk::test {

// The PINs of the committed images.
inline constexpr const char USER_PIN[] = "123456";
inline constexpr const char ADMIN_PIN[] = "12345678";
inline constexpr const char RESET_CODE[] = "resetit!";

class openpgp_card_test : public card_test {
 protected:
  void TearDown() override {
    close();
    card_test::TearDown();
  }

  void insert(const char* image, const std::string& extra = "") {
    std::string why;
    ASSERT_TRUE(card.load_text(read_file(data_path(std::string("card/") + image)) + extra, &why))
        << why;
    reader.set_responder([this](const uint8_t* apdu, size_t n) {
      if (fail_at >= 0 && reader.trace().size() - 1 - trace_start == size_t(fail_at))
        return hex(fail_answer);
      std::string sent = to_hex(apdu, n);
      for (const auto& [prefix, answer] : replace)
        if (sent.compare(0, prefix.size(), prefix) == 0) return hex(answer);
      return card.transmit(bytes(apdu, apdu + n));
    });
    ASSERT_GE(reader.open(), 0);
    trace_start = reader.trace().size();
    app = xcalloc_array<card_app>(1);
    app->slot = reader.slot();
  }
  // Inserts and selects; the selection must succeed.
  void open(const char* image, const std::string& extra = "") {
    insert(image, extra);
    ASSERT_EQ(openpgp_app_select(app), 0);
  }
  void close() {
    if (app) {
      openpgp_deinit(app);
      xfree(app->serialno);
      xfree(app);
      app = nullptr;
    }
    reader.close();
  }
  openpgp_app_state* state() { return app->app_local; }

  // Commands sent to the card inserted last whose hex begins with `prefix`
  // ("00 CA 00 6E").
  size_t sent(const std::string& prefix) const {
    size_t n = 0;
    for (size_t i = trace_start; i < reader.trace().size(); i++)
      if (to_hex(reader.trace()[i]).compare(0, prefix.size(), prefix) == 0) n++;
    return n;
  }
  size_t commands() const { return reader.trace().size() - trace_start; }

  static int collect(void* opaque, const char* line) {
    static_cast<std::vector<std::string>*>(opaque)->push_back(line);
    return 0;
  }
  // The PIN callback: the next answer ("!" + code number fails with it).
  static int pin_cb(void* opaque, const char* info, char** pin) {
    auto* self = static_cast<openpgp_card_test*>(opaque);
    self->prompts.push_back(info);
    if (self->pins_by_prompt) {
      std::string p = info;
      self->pins = {p.find("|A|") == 0                   ? ADMIN_PIN
                    : p.find("Reset Code for") != p.npos ? RESET_CODE
                    : p.find("N|") != p.npos             ? "87654321"
                                                         : USER_PIN};
    }
    if (self->pins.empty()) return ERR_CANCELED;
    std::string answer = self->pins.front();
    self->pins.pop_front();
    if (!answer.empty() && answer[0] == '!') return std::stoi(answer.substr(1));
    *pin = static_cast<char*>(xmalloc_secure(answer.size() + 1));
    std::memcpy(*pin, answer.c_str(), answer.size() + 1);
    return 0;
  }

  int getattr(const char* name) { return openpgp_getattr(app, &handler, name); }

  test_card card;
  scripted_reader reader;
  card_app* app = nullptr;
  size_t trace_start = 0;
  // The command (counted from 0 after the insertion) that gets fail_answer.
  int fail_at = -1;
  std::string fail_answer = "6F00";
  std::map<std::string, std::string> replace;  // sent hex prefix -> answer hex
  std::vector<std::string> lines;
  card_status_handler handler{collect, &lines};
  std::deque<std::string> pins;
  bool pins_by_prompt = false;  // answer each prompt with the images' PIN of its kind
  std::vector<std::string> prompts;
};

}  // namespace ovk::test
