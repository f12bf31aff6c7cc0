/*
 * Asks for a validity period until the answer converts, and returns it as seconds.
 */
#include "keymgmt/tmp-certify.h"

#include "frontend/startup-later.h"
#include "frontend/status.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

uint32_t ask_expire_interval(uint32_t timestamp, int object, const char* def_expire) {
  const char* keyword = object ? "siggen.valid" : "keygen.valid";
  for (;;) {
    xptr<char> answer(prompt_get_line(keyword, object ? "Signature is valid for? "
                                                      : "Key is valid for? (0) "));
    if (answer) trim_whitespace(answer.get());
    prompt_erase(keyword);
    // An empty or null answer takes the default, which passes through the same conversion as typed
    // text; 0xFFFFFFFF marks text that does not convert, so it cannot be a period.
    const char* text = answer && *answer.get() ? answer.get() : (object ? def_expire : "0");
    uint32_t interval = expire_string_to_seconds(timestamp, text);
    if (interval != 0xFFFFFFFFu) return interval;
    tty_printf("invalid value\n");
  }
}

}  // namespace ovk
