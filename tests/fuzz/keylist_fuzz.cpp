// libFuzzer harness of the key listings: the input is read as a key block
// (public or secret, every packet of it), merged as the listing commands merge it, and listed
// with its signatures in the colon and the human layouts, first plain and
// then checked, with fingerprints, key data and subpacket records, over a
// trust database made once per process. The listings go to /dev/null;
// what is looked for is a crash, a sanitizer report or a leak.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frontend/services.h"
#include "openpgp/getkey.h"
#include "openpgp/keylist.h"
#include "openpgp/parse-packet.h"
#include "openpgp/selfsig.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/trustdb.h"
#include "runtime/memory.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/memory_keydb.h"

namespace {

using namespace ovk;

void ignore_garbled() {}

// Standard output to /dev/null and a trust database in a scratch home,
// once per process (the trust database opens once per run).
void setup_once() {
  static bool done = [] {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || dup2(fd, 1) < 0) std::abort();
    close(fd);
    char tmpl[] = "/tmp/ovk-keylist-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    opt.homedir = xstrdup(tmpl);
    opt.trust_model = TRUST_MODEL_PGP;
    opt.quiet = 1;
    if (trustdb_set_open_params(1, nullptr)) std::abort();
    init_trustdb();
    return true;
  }();
  (void)done;
}

void list(key_node* kb, int secret) {
  static unsigned char show[] = {SIGSUBPKT_NOTATION, SIGSUBPKT_POLICY, SIGSUBPKT_PREF_KS,
                                 SIGSUBPKT_REV_KEY, 0};
  for (int pass = 0; pass < 2; pass++) {
    opt.list_sigs = 1;
    opt.check_sigs = pass;
    opt.fixed_list_mode = pass;
    opt.with_key_data = 1;
    opt.list_options = pass ? 0xffffffffu : 0;
    opt.show_subpackets = show;
    opt.with_colons = ':';
    keylist_show_keyblock(kb, secret, 2, nullptr);
    opt.with_colons = 0;
    keylist_stats stats{};
    keylist_show_keyblock(kb, secret, 2, pass ? &stats : nullptr);
  }
  opt.show_subpackets = nullptr;
}

// Every packet of the input in one chain: a block may hold whatever a
// damaged ring gives (further primary keys, trust or stray packets), and
// the listing passes over what it does not list.
void run(const uint8_t* data, size_t size) {
  kbnode_ptr kb(test::parse_packets(std::string(reinterpret_cast<const char*>(data), size)));
  if (!kb) return;
  int secret = kb->pkt->pkttype == PKT_SECRET_KEY;
  if (!secret && kb->pkt->pkttype != PKT_PUBLIC_KEY) return;
  getkey_merge_keyblock_selfsigs(kb.get());
  list(kb.get(), secret);
  std::fflush(stdout);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::secure_pool();
  setup_once();
  set_packet_garbled_handler(ignore_garbled);
  getkey_test_reset();  // no user ID or key of an earlier input
  run(data, size);
  getkey_test_reset();
  fuzz::secure_pool_released();
  return 0;
}
