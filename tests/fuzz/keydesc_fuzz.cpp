// libFuzzer harness of the key-specification classifier: the input, cut
// at its first NUL, is classified; the description must be one the search
// can use, its name must point into the text, and the key-ID text of every
// key ID or fingerprint description is made in each format.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frontend/services.h"
#include "openpgp/keyid.h"
#include "openpgp/keydesc.h"

namespace {

using namespace ovk;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const char* begin = text.data();
  const char* end = begin + std::strlen(begin);
  key_search_desc desc;
  int mode = getkey_spec_to_desc(begin, &desc);
  check(mode == getkey_spec_to_desc(begin, nullptr));
  check(desc.skip_fn == nullptr && desc.skip_opaque == nullptr);
  switch (mode) {
    case DESC_MODE_NONE:
      break;
    case DESC_MODE_EXACT:
    case DESC_MODE_SUBSTRING:
    case DESC_MODE_MAIL_EXACT:
    case DESC_MODE_MAIL_SUBSTRING:
      check(desc.mode == mode && !desc.exact);
      check(desc.name >= begin && desc.name <= end);
      break;
    case DESC_MODE_SHORT_KEYID:
    case DESC_MODE_LONG_KEYID:
    case DESC_MODE_FPR_16:
    case DESC_MODE_FPR_20:
    case DESC_MODE_FPR_ANY:
      check(desc.mode == mode);
      check(mode != DESC_MODE_SHORT_KEYID || desc.keyid[0] == 0);
      for (int format = 0; format < 4; format++) {
        opt.keyid_format = format;
        check(std::strlen(keystr_from_desc(&desc)) <= keystrlen());
      }
      opt.keyid_format = 0;
      break;
    default:
      check(false);
  }
  return 0;
}
