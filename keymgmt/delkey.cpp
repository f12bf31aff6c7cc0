// Key deletion: the lookup, the confirmation rules of batch and
// interactive runs, the removal and the owner trust it leaves behind.
#include "keymgmt/delkey.h"

#include <cstdio>

#include "frontend/services.h"
#include "frontend/status.h"
#include "openpgp/getkey.h"
#include "openpgp/kbnode.h"
#include "openpgp/keydb.h"
#include "openpgp/keydesc.h"
#include "openpgp/keyid.h"
#include "openpgp/keylist.h"
#include "openpgp/trustdb.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// A fingerprint names one particular key, while a user ID or key ID may match several, so
// confirmed() lets only these modes through in batch runs without "--yes".
bool is_fingerprint_mode(int mode) {
  return mode == DESC_MODE_FPR_16 || mode == DESC_MODE_FPR_20 || mode == DESC_MODE_FPR_ANY;
}

// The batch rules and the questions: true when the key goes.
bool confirmed(bool secret, bool exact, key_node* node) {
  // The order of the tests matters: a fingerprint is enough for public and secret keys alike, and
  // the secret test comes before opt.answer_yes, so "--yes" does not delete a secret key that was
  // named by, say, its user ID.
  if (opt.batch) {
    if (exact) return true;
    if (secret) {
      log_error(_("can't do this in batch mode\n"));
      log_info(_("(unless you specify the key by fingerprint)\n"));
      return false;
    }
    if (opt.answer_yes) return true;
    log_error(_("can't do this in batch mode without \"--yes\"\n"));
    log_info(_("(unless you specify the key by fingerprint)\n"));
    return false;
  }
  if (secret)
    keylist_seckey_oneline(node->pkt->pkt.secret_key);
  else
    keylist_pubkey_oneline(nullptr, node->pkt->pkt.public_key);
  tty_printf("\n");
  if (!prompt_yes_no(secret ? "delete_key.secret.okay" : "delete_key.okay",
                     _("Delete this key from the keyring? (y/N) ")))
    return false;
  // On the console a secret key takes a second yes.
  if (secret && !command_fd_active())
    return prompt_yes_no("delete_key.secret.okay",
                         _("This is a secret key! - really delete? (y/N) ")) != 0;
  return true;
}

}  // namespace

int delete_one_key(const char* spec, int secret, int force, int* sec_present, int* deleted) {
  // The search leaves its hit in hd, and both the read and the delete below work on that hit, so
  // hd must not be used for another search in between.
  keydb_handle_ptr hd(keydb_handle_new(secret));
  *sec_present = 0;
  if (deleted) *deleted = 0;
  if (!hd) return ERR_GENERAL;

  key_search_desc desc;
  int mode = getkey_spec_to_desc(spec, &desc);
  bool exact = is_fingerprint_mode(mode);
  int rc = mode == DESC_MODE_NONE ? ERR_MALFORMED_USER_ID : keydb_search2(hd.get(), &desc, 1, nullptr);
  if (rc) {
    log_error(_("key \"%s\" not found: %s\n"), spec, error_code_text(rc));
    emit_status_text(STATUS_DELETE_PROBLEM, "1");
    return rc;
  }

  kbnode_ptr keyblock;
  if ((rc = keydb_read_found_keyblock(hd.get(), &keyblock))) return rc;
  key_node* node = key_node_find(keyblock.get(), secret ? PKT_SECRET_KEY : PKT_PUBLIC_KEY);
  if (!node) {
    log_error("Oops; key not found anymore!\n");
    return ERR_GENERAL;
  }

  uint32_t keyid[2];
  if (secret)
    keyid_from_secret_key(node->pkt->pkt.secret_key, keyid);
  else
    keyid_from_public_key(node->pkt->pkt.public_key, keyid);

  // A public key stays while its secret key exists, unless force is set. The -1 comes with
  // *sec_present set, which lets the caller tell this case from other nonzero codes.
  if (!secret && !force) {
    rc = getkey_has_seckey(keyid);
    if (rc == 0) {
      *sec_present = 1;
      return -1;
    }
    if (rc != ERR_SECRET_KEY_NOT_AVAILABLE) {
      log_error("%s: get secret key: %s\n", spec, error_code_text(rc));
      return 0;
    }
  }

  // A refusal returns 0 with *deleted still 0; a caller that has to tell it from a deletion must
  // pass the pointer.
  if (!confirmed(secret, exact, node)) return 0;

  rc = keydb_delete_found_keyblock(hd.get());
  if (rc) {
    log_error(_("deleting keyblock failed: %s\n"), error_code_text(rc));
    return rc;
  }
  if (deleted) *deleted = 1;
  // Deleting a secret key leaves the owner trust alone. node is still valid here because keyblock
  // holds the block in memory after it has left the key ring.
  if (!secret && trustdb_clear_ownertrust(node->pkt->pkt.public_key) && opt.verbose)
    log_info(_("ownertrust information cleared\n"));
  return 0;
}

int delete_keys_by_names(string_list* names, int secret, int both) {
  // Only a plain public deletion in expert mode skips the secret key check. With `both` the check
  // must run, since its result is what starts the secret deletion below.
  int force = !secret && !both && opt.expert;
  for (string_list* sl = names; sl; sl = sl->next) {
    int sec_present = 0;
    int rc = delete_one_key(sl->text, secret, force, &sec_present);
    if (rc && sec_present) {
      if (!both) {
        log_error(_("there is a secret key for public key \"%s\"!\n"), sl->text);
        log_info(_("use option \"--delete-secret-keys\" to delete it first.\n"));
        emit_status_text(STATUS_DELETE_PROBLEM, "2");
        return rc;
      }
      // A secret deletion that was declined leaves both keys: the public
      // one cannot go while its secret key stays, and declining is no
      // failure of the command.
      int deleted = 0;
      rc = delete_one_key(sl->text, 1, 0, &sec_present, &deleted);
      if (!rc && !deleted) continue;
      // The secret key check stays on for this second try, so a secret key that is still found
      // ends the command with an error.
      if (!rc) rc = delete_one_key(sl->text, 0, 0, &sec_present);
    }
    if (rc) {
      log_error("%s: delete key failed: %s\n", sl->text, error_code_text(rc));
      return rc;
    }
  }
  return 0;
}

}  // namespace ovk
