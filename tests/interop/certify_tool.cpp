// A test-only program that runs the key editor's certification and
// self-signature edits on key files, so that the interop tests can hand
// the results to the peers.
//
//   ovk_certify_tool certify HOME TARGET OUT FLAGS
//       Certifies every user ID of TARGET (a binary certificate) with the
//       default secret key of HOME (its "pubring.ovk" and "secring.ovk"),
//       as sign does with the prefixes FLAGS names ("l", "nr", "t" in any
//       order, "-" for none), and writes the block to OUT.
//   ovk_certify_tool edit KEY CERT OUT COMMAND [ARG]
//       Runs one self-signature edit on CERT with the secret key of KEY
//       (both binary, unprotected) and writes the public block to OUT.
//       COMMAND: expire, expire-subkey (the first subkey), primary (ARG:
//       the user ID's number from 1), setpref (ARG: the preference list),
//       keyserver (ARG: the URL) or notation (ARG: the notation).
//
// Both run in batch mode; the questions they still ask (the trust
// dialogue, the validity, confirmations) are answered from standard input
// as from a command descriptor. Exit status 0 when the edit changed the
// key, 1 otherwise (with a message on stderr).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/services.h"
#include "keymgmt/keyedit-selfsig.h"
#include "keymgmt/keyedit-sign.h"
#include "keymgmt/keyedit.h"
#include "keymgmt/prefs.h"
#include "openpgp/build-packet.h"
#include "openpgp/kbnode.h"
#include "openpgp/keydb.h"
#include "openpgp/selfsig.h"
#include "openpgp/trustdb.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "runtime/ttyio.h"
#include "tests/support/memory_keydb.h"
#include "tests/support/capture.h"

namespace ovk {
namespace {

key_node* read_block(const char* name) { return test::parse_packets(test::read_file(name)); }

int write_block(key_node* root, const char* name) {
  iobuf_ptr out(iobuf_create(name));
  if (!out) return ERR_FILE_WRITE;
  for (key_node* n = root; n; n = n->next)
    if (!(n->node_flag & NODE_DELETED))
      if (int rc = build_packet(out.get(), n->pkt)) return rc;
  return iobuf_close(out.release());
}

int fail(const char* what) {
  std::fprintf(stderr, "ovk_certify_tool: %s\n", what);
  return 1;
}

int certify(const char* home, const char* target, const char* out, const char* flags) {
  opt.homedir = xstrdup(home);
  std::string pub = std::string(home) + "/pubring.ovk", sec = std::string(home) + "/secring.ovk";
  if (keydb_register_resource(pub.c_str(), KEYDB_ADD_PRIMARY, 0) ||
      keydb_register_resource(sec.c_str(), KEYDB_ADD_PRIMARY, 1) ||
      trustdb_set_open_params(1, nullptr))
    return fail("registering the key rings");
  kbnode_ptr kb(read_block(target));
  if (!kb || kb->pkt->pkttype != PKT_PUBLIC_KEY) return fail("reading the target");
  merge_selfsigs(kb.get());
  int local = std::strchr(flags, 'l') != nullptr;
  int nonrevocable = std::strstr(flags, "nr") != nullptr;
  int trust = std::strchr(flags, 't') != nullptr;
  int modified = 0;
  if (keyedit_certify_user_ids(kb.get(), nullptr, &modified, local, nonrevocable, trust, 0) ||
      !modified)
    return fail("certifying");
  return write_block(kb.get(), out) ? fail("writing") : 0;
}

int edit(const char* keyfile, const char* certfile, const char* out, const char* command,
         const char* arg) {
  kbnode_ptr sec(read_block(keyfile)), pub(read_block(certfile));
  if (!sec || !pub || pub->pkt->pkttype != PKT_PUBLIC_KEY) return fail("reading the keys");
  merge_selfsigs(pub.get());
  int changed = 0;
  if (!std::strcmp(command, "expire")) {
    changed = keyedit_change_expiry(pub.get(), sec.get());
  } else if (!std::strcmp(command, "expire-subkey")) {
    key_node* sub = key_node_find(pub.get(), PKT_PUBLIC_SUBKEY);
    if (!sub) return fail("no subkey");
    sub->user_flag |= MARK_SELECTED_KEY;
    changed = keyedit_change_expiry(pub.get(), sec.get());
  } else if (!std::strcmp(command, "primary") && arg) {
    int want = std::atoi(arg);
    for (key_node* n = pub.get(); n; n = n->next)
      if (n->pkt->pkttype == PKT_USER_ID && !--want) n->user_flag |= MARK_SELECTED_UID;
    changed = keyedit_set_primary_uid(pub.get(), sec.get());
  } else if (!std::strcmp(command, "setpref") && arg) {
    if (parse_preference_list(arg, PREFS_DEFAULT)) return fail("bad preference list");
    changed = keyedit_set_preferences(pub.get(), sec.get());
  } else if (!std::strcmp(command, "keyserver") && arg) {
    changed = keyedit_set_keyserver_url(arg, pub.get(), sec.get());
  } else if (!std::strcmp(command, "notation") && arg) {
    changed = keyedit_set_notation(arg, pub.get(), sec.get());
  } else {
    return fail("unknown edit");
  }
  if (!changed) return fail("nothing changed");
  return write_block(pub.get(), out) ? fail("writing") : 0;
}

}  // namespace
}  // namespace ovk

int main(int argc, char** argv) {
  using namespace ovk;
  secmem_init(32768);
  log_set_name("ovk_certify_tool");
  opt.batch = 1;
  opt.answer_yes = 1;
  opt.command_fd = 0;
  // Edited keys come from files, not from a key ring where the check of
  // a new signature would look for them.
  opt.no_sig_create_check = 1;
  (void)tty_set_batch_mode(1);  // the previous modes are of no interest
  (void)tty_set_no_terminal(1);
  if (argc == 6 && !std::strcmp(argv[1], "certify"))
    return certify(argv[2], argv[3], argv[4], argv[5]);
  if ((argc == 6 || argc == 7) && !std::strcmp(argv[1], "edit"))
    return edit(argv[2], argv[3], argv[4], argv[5], argc == 7 ? argv[6] : nullptr);
  std::fprintf(stderr,
               "usage: ovk_certify_tool certify HOME TARGET OUT FLAGS\n"
               "       ovk_certify_tool edit KEY CERT OUT COMMAND [ARG]\n");
  return 2;
}
