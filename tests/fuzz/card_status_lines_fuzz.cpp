// The card glue's parsers of status lines over arbitrary text: the lines
// the card application reports while learning the card (into a card_info)
// and while generating a key (into a card_genkey_info). The input is split
// at line feeds, each piece one line, all into the same records. Every
// string the parser stores must be a NUL-terminated copy, flags 0 or 1,
// and releasing the records must leave no string behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "card/cardglue.h"
#include "crypto/mpi/mpiutil.h"
#include "runtime/secmem.h"
#include "tests/fuzz/fuzz_input.h"

using namespace ovk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  static const int pool = secmem_init(32768);  // the key data's numbers
  (void)pool;
  std::string text(reinterpret_cast<const char*>(data), size);
  card_info info{};
  card_genkey_info gen{};
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // A line stops at its first NUL, as a C string does.
    std::string line = text.substr(at, end - at);
    (void)card_learn_status_cb(&info, line.c_str());
    (void)card_genkey_status_cb(&gen, line.c_str());
    at = end + 1;
  }
  char* strings[] = {info.apptype,       info.serialno,      info.disp_name,     info.disp_lang,
                     info.pubkey_url,    info.login_data,    info.private_do[0], info.private_do[1],
                     info.private_do[2], info.private_do[3]};
  for (char* s : strings)
    if (s) (void)std::strlen(s);  // the sanitizers check the copy ends inside its block
  for (int i = 0; i < 3; i++)
    if (info.fpr_valid[i] > 1 || info.cafpr_valid[i] > 1) std::abort();
  if (gen.fpr_valid > 1 || info.disp_sex < 0 || info.disp_sex > 2) std::abort();
  card_info_release(&info);
  for (char* s : {info.apptype, info.serialno, info.login_data, info.private_do[3]})
    if (s) std::abort();
  mpi_free(gen.n);
  mpi_free(gen.e);
  return 0;
}
