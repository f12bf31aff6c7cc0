// The answer parsers: an alternatives list and an answer (split at the
// first newline), and the answer through every question kind.
#include <cstdint>
#include <string>

#include "runtime/answers.h"
#include "tests/fuzz/fuzz_input.h"

using namespace ovk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string list = nl == std::string::npos ? text : text.substr(0, nl);
  std::string answer = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  (void)match_alternatives(list.c_str(), answer.c_str());
  (void)answer_yes(answer.c_str());
  (void)answer_yes_default(answer.c_str(), 2);
  (void)answer_okay_cancel(answer.c_str(), 2);
  (void)answer_yes_no_quit(answer.c_str());
  return 0;
}
