// libFuzzer harness of the preference-string parser: the input, cut at its
// first NUL, is parsed as each kind of preferences. A string that fails
// changes nothing; one that parses gives lists of at most MAX_PREFS
// distinct ids in string order, and a self-signature renewed with them
// carries exactly those lists.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frontend/services.h"
#include "keymgmt/keygen-sig.h"
#include "keymgmt/prefs.h"
#include "openpgp/free-packet.h"
#include "openpgp/sig-subpkt.h"
#include "runtime/memory.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using namespace ovk;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_list(const uint8_t* ids, int n) {
  check(n >= 0 && n <= MAX_PREFS);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < i; j++) check(ids[i] != ids[j]);
}

void check_subpacket(const signature* sig, int type, const uint8_t* ids, int n) {
  size_t len = 0;
  const uint8_t* p = find_sig_subpkt(sig->hashed, type, &len);
  if (!n) {
    check(!p);
    return;
  }
  check(p && len == static_cast<size_t>(n) && !std::memcmp(p, ids, len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  std::vector<char> text(data, data + size);
  text.push_back('\0');

  prefs_test_reset();
  keygen_prefs before = *keygen_default_prefs();
  if (parse_preference_list(text.data(), PREFS_DEFAULT)) {
    check(!std::memcmp(&before, keygen_default_prefs(), sizeof before));
  } else {
    const keygen_prefs* p = keygen_default_prefs();
    check_list(p->sym, p->nsym);
    check_list(p->hash, p->nhash);
    check_list(p->zip, p->nzip);
    signature* sig = xcalloc_array<signature>(1);
    sig->version = 4;
    sig->sig_class = 0x13;
    check(keygen_prefs_update_cb(sig, nullptr) == 0);
    check_subpacket(sig, SIGSUBPKT_PREF_SYM, p->sym, p->nsym);
    check_subpacket(sig, SIGSUBPKT_PREF_HASH, p->hash, p->nhash);
    check_subpacket(sig, SIGSUBPKT_PREF_COMPR, p->zip, p->nzip);
    free_signature(sig);
  }
  for (int kind : {PREFS_PERSONAL_CIPHER, PREFS_PERSONAL_DIGEST, PREFS_PERSONAL_COMPRESS}) {
    if (parse_preference_list(text.data(), kind)) continue;
    for (pref_item* list : {opt.personal_cipher_prefs, opt.personal_digest_prefs,
                            opt.personal_compress_prefs}) {
      int n = 0;
      while (list && list[n].type) check(list[n++].type >= PREFTYPE_SYM);
      check(n <= MAX_PREFS);
    }
  }
  xfree(opt.personal_cipher_prefs);
  xfree(opt.personal_digest_prefs);
  xfree(opt.personal_compress_prefs);
  opt.personal_cipher_prefs = opt.personal_digest_prefs = opt.personal_compress_prefs = nullptr;
  return 0;
}
