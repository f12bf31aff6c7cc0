// Console-only stand-ins for the prompt family until the command
// descriptor lands; weak, so that the real functions take their place.
#include <cstring>

#include "frontend/services.h"
#include "runtime/answers.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

__attribute__((weak)) int command_fd_active() { return 0; }
__attribute__((weak)) void prompt_erase(const char*) { tty_erase_prompt(); }
__attribute__((weak)) int prompt_yes_no(const char*, const char* prompt) {
  char* answer = tty_read(prompt);
  trim_whitespace(answer);
  tty_erase_prompt();
  bool yes = answer_yes(answer);
  xfree(answer);
  return yes;
}
__attribute__((weak)) char* prompt_get_line(const char*, const char* prompt) { return tty_read(prompt); }

}  // namespace ovk
