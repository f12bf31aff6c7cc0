// Revocations and removals in the key editor (keymgmt/keyedit-revoke.h).
#include "keymgmt/keyedit-revoke.h"

#include <cstdio>
#include <cstring>

#include "frontend/services.h"
#include "frontend/sign-keysig.h"
#include "frontend/status.h"
#include "keymgmt/keyedit-sign.h"
#include "keymgmt/keyedit.h"
#include "keymgmt/revoke.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey.h"
#include "openpgp/keyid.h"
#include "openpgp/trustdb-validate.h"
#include "openpgp/trustdb.h"
#include "runtime/convert.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// The trust computation's validity value of an undefined key.
constexpr unsigned VALIDITY_UNDEFINED = 2;

// The four certification classes 0x10 to 0x13 are the ones revsig may revoke. A certification
// revocation (0x30) and a subkey binding (0x18) fall outside the range, so neither is ever
// offered.
bool is_cert_class(int cls) { return cls >= 0x10 && cls <= 0x13; }
bool is_type(const key_node* n, int type) { return n->pkt->pkttype == type; }
signature* sig_of(key_node* n) { return n->pkt->pkt.signature; }

// The user ID name is bounded by its length field, so the conversion is given `len` explicitly.
// The result is a new string that the caller's xptr frees.
xptr<char> native_name(const user_id* uid) {
  return xptr<char>(utf8_to_native(uid->name, size_t(uid->len), 0));
}

void print_uid_line(const user_id* uid) {
  tty_printf("     ");
  tty_print_utf8(uid->name, size_t(uid->len));
  tty_printf("\n");
}

// The new packet takes over `sig`: callers hand the signature in fresh from make_keysig_packet and
// do not free it afterwards.
key_node* new_signature_node(signature* sig) {
  auto* pkt = static_cast<packet*>(xmalloc(sizeof(packet)));
  pkt->pkttype = PKT_SIGNATURE;
  pkt->pkt.signature = sig;
  return key_node_new(pkt);
}

// A copy of the secret primary key of the secret block, NULL without one.
secret_key* copy_primary_secret(key_node* sec_keyblock) {
  // A null secret block gives a null copy, which the revocation commands treat as nothing to sign
  // with and return 0.
  key_node* n = sec_keyblock ? key_node_find(sec_keyblock, PKT_SECRET_KEY) : nullptr;
  return n ? copy_secret_key(nullptr, n->pkt->pkt.secret_key) : nullptr;
}

// Whether one of the secret key rings holds the signature's issuer.
bool issued_by_me(const signature* sig) { return !getkey_has_seckey(sig->keyid); }

// The flags are appended directly after the date, so each non-empty one brings its own leading
// blank. The callers differ in which of the two slots they fill.
void print_signed_by(const signature* sig, const char* flag1, const char* flag2) {
  tty_printf(_("signed by your key %s on %s%s%s\n"), keystr(sig->keyid), date_string_from_sig(sig),
             flag1, flag2);
}

const char* non_exportable(const signature* sig) {
  return (sig->sig_flags & SIG_FLAG_EXPORTABLE) ? "" : _(" (non-exportable)");
}

// Drops the nodes marked deleted, so pointers to them must not be used afterwards. The deleting
// loops therefore only mark nodes and call this once the walk is over.
void commit(key_node* keyblock) {
  key_node* root = keyblock;
  (void)key_node_commit(&root);  // the primary key is never deleted: the head stays
}

// The user IDs of the revsig scope and their own certifications. `list`
// prints them and marks the revocable ones; without it only whether there
// is one is answered.
bool walk_own_certifications(key_node* keyblock, bool selected_only, bool list) {
  bool found = false;
  bool in_scope = false;
  for (key_node* n = keyblock; n; n = n->next) {
    // Marks left by an earlier command are cleared on each node, in scope or not. Otherwise a
    // stale MARK_TEMP would later be taken as the user's consent to revoke.
    n->user_flag &= ~(MARK_SELECTED_SIG | MARK_TEMP);
    if (is_type(n, PKT_USER_ID)) {
      // A user ID opens or closes the scope for the signatures behind it. With nothing selected
      // each user ID is in scope.
      in_scope = !selected_only || (n->user_flag & MARK_SELECTED_UID);
      if (in_scope && list) print_uid_line(n->pkt->pkt.user_id);
    } else if (is_type(n, PKT_PUBLIC_SUBKEY)) {
      // Signatures after a subkey belong to that subkey, not to the last user ID.
      in_scope = false;
    } else if (in_scope && is_type(n, PKT_SIGNATURE) && issued_by_me(sig_of(n))) {
      signature* sig = sig_of(n);
      if (is_cert_class(sig->sig_class)) {
        found = true;
        // The test pass goes on rather than returning at the first hit, so that the marks of the
        // remaining nodes are cleared as well.
        if (!list) continue;
        bool revocable = sig->sig_flags & SIG_FLAG_REVOCABLE;
        tty_printf("   ");
        print_signed_by(sig, non_exportable(sig), revocable ? "" : _(" (non-revocable)"));
        // This mark is what choose_certifications asks about, so a non-revocable certification is
        // listed but never offered.
        if (revocable) n->user_flag |= MARK_SELECTED_SIG;
      } else if (list && sig->sig_class == 0x30) {
        tty_printf("   ");
        tty_printf(_("revoked by your key %s on %s\n"), keystr(sig->keyid),
                   date_string_from_sig(sig));
      }
    }
  }
  return found;
}

// Step 3 of revsig: one question per revocable certification.
void choose_certifications(key_node* keyblock) {
  for (key_node* n = keyblock; n; n = n->next) {
    if (!(n->user_flag & MARK_SELECTED_SIG)) continue;
    // The signature does not point to its user ID, so the nearest user ID packet before it in the
    // block is taken.
    key_node* uidnode = key_node_find_prev(keyblock, n, PKT_USER_ID);
    if (!uidnode) {
      log_info("Oops: no user ID for signature\n");
      continue;
    }
    user_id* uid = uidnode->pkt->pkt.user_id;
    signature* sig = sig_of(n);
    if (opt.with_colons) {
      // An attribute (photo) ID has no name to print, so its record carries the number of
      // attributes and their total length instead.
      if (uid->attribute_data)
        std::printf("uat:::::::::%u %lu", unsigned(uid->attribute_count),
                    static_cast<unsigned long>(uid->attribute_len));
      else {
        std::printf("uid:::::::::");
        print_escaped(stdout, uid->name, size_t(uid->len), ':');
      }
      std::printf("\n");
      (void)keyedit_check_and_print_sig_colon(keyblock, n, nullptr, nullptr, nullptr, nullptr);
    } else {
      xptr<char> name = native_name(uid);
      tty_printf(_("user ID: \"%s\"\n"), name.get());
      print_signed_by(sig, non_exportable(sig), "");
    }
    int yes;
    // An expired certification can still be revoked, but the question is worded differently and
    // the expiry date is shown first.
    if (sig->sig_flags & SIG_FLAG_EXPIRED) {
      tty_printf(_("This signature expired on %s.\n"), expire_string_from_sig(sig));
      yes = prompt_yes_no("ask_revoke_sig.expired",
                          _("Are you sure you still want to revoke it? (y/N) "));
    } else {
      yes = prompt_yes_no("ask_revoke_sig.one",
                          _("Create a revocation certificate for this signature? (y/N) "));
    }
    if (yes) {
      // Both nodes get the mark: the user ID so that list_chosen can print it as a heading, the
      // signature so that the signing loop finds it. Several chosen signatures on one user ID mark
      // that user ID just once.
      n->user_flag |= MARK_TEMP;
      uidnode->user_flag |= MARK_TEMP;
    }
  }
}

// Step 4: what was chosen; false when nothing.
bool list_chosen(key_node* keyblock) {
  bool any = false;
  for (key_node* n = keyblock; n; n = n->next) {
    if (!(n->user_flag & MARK_TEMP)) continue;
    if (!any) tty_printf(_("You are about to revoke these signatures:\n"));
    any = true;
    if (is_type(n, PKT_USER_ID)) {
      print_uid_line(n->pkt->pkt.user_id);
    } else if (is_type(n, PKT_SIGNATURE)) {
      tty_printf("   ");
      print_signed_by(sig_of(n), "", non_exportable(sig_of(n)));
    }
  }
  return any;
}

}  // namespace

// Nothing in the block but marks changes until the user has chosen certifications, confirmed them
// and given a reason. After that each chosen certification gets a revocation made by the key that
// issued it, which need not be the primary key of this block.
int keyedit_revoke_certifications(key_node* keyblock) {
  public_key* primary = keyblock->pkt->pkt.public_key;
  bool selected_only = keyedit_count_selected_uids(keyblock) > 0;
  // The silent pass comes first so that the heading is not printed over an empty list.
  if (!walk_own_certifications(keyblock, selected_only, false)) {
    tty_printf(_("Not signed by you.\n"));
    return 0;
  }
  tty_printf(_("You have signed these user IDs on key %s:\n"), keystr_from_public_key(primary));
  walk_own_certifications(keyblock, selected_only, true);
  tty_printf("\n");
  choose_certifications(keyblock);
  if (!list_chosen(keyblock)) return 0;
  if (!prompt_yes_no("ask_revoke_sig.okay", _("Really create the revocation certificates? (y/N) ")))
    return 0;
  // One reason is asked for and shared by all revocations of this run. Without one the command
  // ends before anything is signed.
  revocation_reason_ptr reason(ask_revocation_reason(0, 1, 0));
  if (!reason) return 0;

  uint32_t primary_kid[2];
  keyid_from_public_key(primary, primary_kid);
  int changed = 0;
  // Each round searches from the head for the next marked signature, since the previous round may
  // have inserted a node into the list. The loop ends when no signature carries MARK_TEMP any
  // more.
  for (;;) {
    key_node* node = keyblock;
    while (node && !(is_type(node, PKT_SIGNATURE) && (node->user_flag & MARK_TEMP)))
      node = node->next;
    if (!node) break;
    key_node* uidnode = key_node_find_prev(keyblock, node, PKT_USER_ID);
    if (!uidnode) log_bug_here("revoked certification without user ID");
    // The mark goes before the signing is tried. A certification whose secret key is not found
    // would otherwise be picked again in the next round, and the loop would never end.
    node->user_flag &= ~MARK_TEMP;
    signature* cert = sig_of(node);
    // The record that receives the secret key comes from the secure pool, zeroed, and is owned by
    // `sk`, so it is released on each way out of the round.
    secret_key_ptr sk(static_cast<secret_key*>(xmalloc_secure_zeroed(sizeof(secret_key))));
    // A nonzero result means the issuer's secret key was not obtained. Only this certification is
    // skipped; the others are still tried.
    if (getkey_find_seckey(sk.get(), cert->keyid)) {
      log_info(_("no secret key\n"));
      continue;
    }
    cert_attributes attrs{};
    // The revocation of a local certification is made local too, so that it does not travel
    // without the signature it refers to.
    attrs.non_exportable = !(cert->sig_flags & SIG_FLAG_EXPORTABLE);
    attrs.reason = reason.get();
    signature* sig = nullptr;
    user_id* uid = uidnode->pkt->pkt.user_id;
    if (int rc = make_keysig_packet(&sig, primary, uid, nullptr, sk.get(), 0x30, 0, 0, 0, 0,
                                    keyedit_cert_subpackets_cb, &attrs)) {
      log_error(_("signing failed: %s\n"), error_code_text(rc));
      // Revocations made before the failure stay in the block, so `changed` and not 0 is reported.
      return changed;
    }
    changed = 1;
    keyedit_update_trust = 1;
    // The user ID itself counts as revoked only when the revoked certification is a
    // self-signature, that is when both key ID words match the primary key. Withdrawing another
    // key's certification leaves the user ID valid as far as its owner is concerned.
    if (cert->keyid[0] == primary_kid[0] && cert->keyid[1] == primary_kid[1]) uid->revoked = 1;
    key_node_insert(uidnode, new_signature_node(sig), 0);
  }
  return changed;
}

int keyedit_revoke_key(key_node* keyblock, key_node* sec_keyblock) {
  public_key* pk = keyblock->pkt->pkt.public_key;
  if (pk->revocation_state) {
    tty_printf(_("Key %s is already revoked.\n"), keystr_from_public_key(pk));
    return 0;
  }
  revocation_reason_ptr reason(ask_revocation_reason(1, 0, 0));
  if (!reason) return 0;
  // The signing works on a private copy, so the secret block keeps its own record whatever happens
  // to this one.
  secret_key_ptr sk(copy_primary_secret(sec_keyblock));
  if (!sk) return 0;
  signature* sig = nullptr;
  // Class 0x20 revokes the primary key and thereby the whole key, so neither a user ID nor a
  // subkey is passed. The callback takes the reason itself here, not wrapped in cert_attributes as
  // in the other revocations.
  if (int rc = make_keysig_packet(&sig, pk, nullptr, nullptr, sk.get(), 0x20, 0,
                                  opt.force_v4_certs ? 4 : 0, 0, 0, revocation_reason_subpkt_cb,
                                  reason.get())) {
    log_error(_("signing failed: %s\n"), error_code_text(rc));
    return 0;
  }
  // Inserted at the head node, so that it stands with the primary key and not among the signatures
  // of a user ID.
  key_node_insert(keyblock, new_signature_node(sig), 0);
  commit(keyblock);
  keyedit_update_trust = 1;
  return 1;
}

// Signs one 0x28 revocation per selected subkey with the primary key. The reason is asked once and
// used for all of them.
int keyedit_revoke_subkeys(key_node* keyblock, key_node* sec_keyblock) {
  revocation_reason_ptr reason(ask_revocation_reason(1, 0, 0));
  if (!reason) return 0;
  secret_key_ptr sk(copy_primary_secret(sec_keyblock));
  if (!sk) return 0;
  public_key* primary = keyblock->pkt->pkt.public_key;
  int changed = 0;
  // The inner walk stops after each insertion and starts again from the head. The walk that finds
  // no selected, unrevoked subkey leaves `again` false and ends the loop.
  for (bool again = true; again;) {
    again = false;
    for (key_node* n = keyblock; n; n = n->next) {
      if (!is_type(n, PKT_PUBLIC_SUBKEY) || !(n->user_flag & MARK_SELECTED_KEY)) continue;
      public_key* subpk = n->pkt->pkt.public_key;
      if (subpk->revocation_state) {
        tty_printf(_("Subkey %s is already revoked.\n"), keystr_from_public_key(subpk));
        continue;
      }
      // Clearing the selection is what makes the restarted walk pass over this subkey. Without it
      // the same subkey would be revoked again and again.
      n->user_flag &= ~MARK_SELECTED_KEY;
      cert_attributes attrs{};
      attrs.reason = reason.get();
      signature* sig = nullptr;
      if (int rc = make_keysig_packet(&sig, primary, nullptr, subpk, sk.get(), 0x28, 0, 0, 0, 0,
                                      keyedit_cert_subpackets_cb, &attrs)) {
        log_error(_("signing failed: %s\n"), error_code_text(rc));
        // Subkeys revoked before the failure keep their new signatures, and the return value
        // reports them.
        commit(keyblock);
        return changed;
      }
      key_node_insert(n, new_signature_node(sig), 0);
      changed = 1;
      again = true;
      break;
    }
  }
  commit(keyblock);
  return changed;
}

int keyedit_revoke_user_ids(key_node* keyblock, key_node* sec_keyblock) {
  secret_key_ptr sk(copy_primary_secret(sec_keyblock));
  if (!sk) return 0;
  public_key* primary = keyblock->pkt->pkt.public_key;
  // A key of version 3 only (key and self-signatures) reads no reason
  // subpacket: its revocation is a version 3 signature without one.
  bool v4 = primary->version > 3;
  for (key_node* n = keyblock; n && !v4; n = n->next)
    if (is_type(n, PKT_USER_ID) && n->pkt->pkt.user_id->selfsig_version > 3) v4 = true;
  revocation_reason_ptr reason;
  if (v4) {
    // From here on a null `reason` means the version 3 case only, because a cancelled question
    // returns at once. The signing call below relies on this to choose the signature version.
    reason.reset(ask_revocation_reason(0, 1, 4));
    if (!reason) return 0;
  }
  int changed = 0;
  for (bool again = true; again;) {
    again = false;
    for (key_node* n = keyblock; n; n = n->next) {
      if (!is_type(n, PKT_USER_ID) || !(n->user_flag & MARK_SELECTED_UID)) continue;
      user_id* uid = n->pkt->pkt.user_id;
      if (uid->revoked) {
        xptr<char> name = native_name(uid);
        log_info(_("user ID \"%s\" is already revoked\n"), name.get());
        continue;
      }
      uint32_t now = current_time();
      uint32_t timestamp = now;
      // The revocation must be newer than the self-signature it overrides.
      if (uid->created >= now) {
        log_info(_("WARNING: a user ID signature is dated %d seconds in the future\n"),
                 int(uid->created - now));
        timestamp = uid->created + 1;
      }
      n->user_flag &= ~MARK_SELECTED_UID;
      cert_attributes attrs{};
      attrs.reason = reason.get();
      signature* sig = nullptr;
      // Version 3 is forced when there is no reason; 0 leaves the version to the signing code.
      if (int rc = make_keysig_packet(&sig, primary, uid, nullptr, sk.get(), 0x30, 0,
                                      reason ? 0 : 3, timestamp, 0, keyedit_cert_subpackets_cb,
                                      &attrs)) {
        log_error(_("signing failed: %s\n"), error_code_text(rc));
        return changed;
      }
      key_node_insert(n, new_signature_node(sig), 0);
      // The validity is looked up only while no trust update is pending. The mask keeps the low
      // four bits, the validity value, and drops the flag bits above them; a value of 2 or more
      // asks for the update.
      if (!keyedit_update_trust && (trustdb_key_validity(primary, uid) & 0x0f) >= VALIDITY_UNDEFINED)
        keyedit_update_trust = 1;
      // Recorded in memory at once, so that a later revuid reports this user ID as revoked already
      // and a later deluid sees that it no longer counted.
      uid->revoked = 1;
      changed = 1;
      again = true;
      break;
    }
  }
  if (changed) commit(keyblock);
  return changed;
}

// Walks the signatures of the selected user IDs, checks and prints each and asks what to do with
// it. `uidnode` doubles as the scope: it is null outside a selected user ID, so with no selection
// no question is asked.
int keyedit_delete_certifications(key_node* keyblock) {
  int deleted = 0;
  key_node* uidnode = nullptr;
  for (key_node* n = keyblock; n; n = n->next) {
    if (is_type(n, PKT_USER_ID)) {
      uidnode = (n->user_flag & MARK_SELECTED_UID) ? n : nullptr;
      continue;
    }
    // Binding signatures after a subkey must not be offered as if they belonged to the last
    // selected user ID.
    if (is_type(n, PKT_PUBLIC_SUBKEY)) uidnode = nullptr;
    if (!uidnode || !is_type(n, PKT_SIGNATURE)) continue;
    const user_id* uid = uidnode->pkt->pkt.user_id;
    tty_printf("uid  ");
    tty_print_utf8(uid->name, size_t(uid->len));
    tty_printf("\n");
    // The check reports through these counters which kind of signature it saw. They are reset per
    // signature, so a nonzero value speaks of this one alone.
    int inv = 0, no_key = 0, other = 0, selfsig = 0;
    int good = opt.with_colons
                   ? keyedit_check_and_print_sig_colon(keyblock, n, &inv, &no_key, &other, &selfsig)
                   : keyedit_check_and_print_sig(keyblock, n, &inv, &no_key, &other, &selfsig, 1);
    int yes;
    if (good) {
      yes = prompt_yes_no_quit("keyedit.delsig.valid", _("Delete this good signature? (y/N/q)"));
      if (yes) keyedit_update_trust = 1;
    } else if (no_key) {
      yes = prompt_yes_no_quit("keyedit.delsig.unknown",
                               _("Delete this unknown signature? (y/N/q)"));
    } else {
      yes = prompt_yes_no_quit("keyedit.delsig.invalid",
                               _("Delete this invalid signature? (y/N/q)"));
    }
    // Quit ends the questions but does not undo: signatures already marked are still deleted
    // below.
    if (yes == -1) break;
    // A self-signature carries the owner's binding of the user ID to the key, so its removal needs
    // a second yes. A no here keeps the signature and goes on to the next.
    if (yes == 1 && selfsig &&
        !prompt_yes_no("keyedit.delsig.selfsig", _("Really delete this self-signature? (y/N)")))
      yes = 0;
    if (yes == 1) {
      // The node is only marked, so `n->next` stays usable for the rest of the walk.
      key_node_mark_deleted(n);
      deleted++;
    }
  }
  if (deleted) {
    commit(keyblock);
    tty_printf(deleted == 1 ? _("Deleted %d signature.\n") : _("Deleted %d signatures.\n"),
               deleted);
  } else {
    tty_printf(_("Nothing deleted.\n"));
  }
  return deleted;
}

namespace {

// Marks `node` and the signatures directly after it deleted.
void delete_with_signatures(key_node* node) {
  key_node_mark_deleted(node);
  // Stops at the first packet that is not a signature. For the sequence subkey, binding,
  // revocation, subkey it marks the first three nodes and leaves the second subkey alone.
  for (key_node* s = node->next; s && is_type(s, PKT_SIGNATURE); s = s->next)
    key_node_mark_deleted(s);
}

}  // namespace

// Removes the selected user IDs from the public block and their counterparts from the secret
// block. Only the public block's selection marks are read; the secret user IDs are matched by
// content.
void keyedit_delete_user_ids(key_node* keyblock, key_node* sec_keyblock) {
  bool deleting = false;
  for (key_node* n = keyblock; n; n = n->next) {
    if (is_type(n, PKT_USER_ID)) {
      deleting = n->user_flag & MARK_SELECTED_UID;
      if (!deleting) continue;
      user_id* uid = n->pkt->pkt.user_id;
      key_node_mark_deleted(n);
      // A revoked user ID gave the key no validity, so only the loss of one not revoked calls for
      // a new trust computation.
      if (!uid->revoked) keyedit_update_trust = 1;
      // The lengths are compared first, so memcmp reads no further than either name. The search
      // does not stop at a hit: if the secret block holds the same name twice, both go.
      for (key_node* s = sec_keyblock; s; s = s->next)
        if (is_type(s, PKT_USER_ID) && s->pkt->pkt.user_id->len == uid->len &&
            !std::memcmp(s->pkt->pkt.user_id->name, uid->name, size_t(uid->len)))
          delete_with_signatures(s);
    } else if (is_type(n, PKT_PUBLIC_SUBKEY)) {
      deleting = false;
    } else if (deleting && is_type(n, PKT_SIGNATURE)) {
      key_node_mark_deleted(n);
    }
  }
  // Committing waits until both blocks are marked, because the loop above still reads names and
  // links of the marked nodes.
  commit(keyblock);
  if (sec_keyblock) commit(sec_keyblock);
}

void keyedit_delete_subkeys(key_node* keyblock, key_node* sec_keyblock) {
  for (key_node* n = keyblock; n; n = n->next) {
    if (!is_type(n, PKT_PUBLIC_SUBKEY) || !(n->user_flag & MARK_SELECTED_KEY)) continue;
    delete_with_signatures(n);
    uint32_t kid[2];
    keyid_from_public_key(n->pkt->pkt.public_key, kid);
    // Secret subkeys carry no selection of their own here, so the counterpart is found by key ID,
    // computed from each secret record and compared in both words.
    for (key_node* s = sec_keyblock; s; s = s->next) {
      if (!is_type(s, PKT_SECRET_SUBKEY)) continue;
      uint32_t skid[2];
      keyid_from_secret_key(s->pkt->pkt.secret_key, skid);
      if (skid[0] == kid[0] && skid[1] == kid[1]) delete_with_signatures(s);
    }
  }
  // As with user IDs, the nodes are dropped only after the walk, which still needs their links and
  // key material.
  commit(keyblock);
  if (sec_keyblock) commit(sec_keyblock);
}

int keyedit_clean_user_ids(key_node* keyblock, int self_only) {
  bool selected_only = keyedit_count_selected_uids(keyblock) > 0;
  int changed = 0;
  // Starts behind the primary key and stops at the first subkey, since user IDs stand before the
  // subkeys.
  for (key_node* n = keyblock->next; n && !is_type(n, PKT_PUBLIC_SUBKEY); n = n->next) {
    if (!is_type(n, PKT_USER_ID) || (selected_only && !(n->user_flag & MARK_SELECTED_UID)))
      continue;
    int uids = 0, sigs = 0;
    // Reports through `uids` whether the user ID was compacted and through `sigs` how many
    // signatures were removed. Compaction takes precedence in the message, so the signature count
    // is then not shown.
    trustdb_clean_user_id(keyblock, n, opt.verbose, self_only, &uids, &sigs);
    user_id* uid = n->pkt->pkt.user_id;
    xptr<char> name = native_name(uid);
    if (uids) {
      // A user ID that is both revoked and expired is reported as revoked; "invalid" remains for
      // one that is neither.
      const char* why = uid->revoked ? _("revoked") : uid->expired ? _("expired") : _("invalid");
      tty_printf(_("User ID \"%s\" compacted: %s\n"), name.get(), why);
    } else if (sigs) {
      tty_printf(sigs == 1 ? _("User ID \"%s\": %d signature removed\n")
                           : _("User ID \"%s\": %d signatures removed\n"),
                 name.get(), sigs);
    } else {
      tty_printf(self_only ? _("User ID \"%s\": already minimized\n")
                           : _("User ID \"%s\": already clean\n"),
                 name.get());
    }
    if (uids || sigs) changed = 1;
  }
  // A block that was already clean is left untouched, and the 0 returned tells the caller that
  // there is nothing new to save.
  if (changed) commit(keyblock);
  return changed;
}

// The selection decides the scope: without a selected subkey the command means the entire key, so
// that case has its own question. `*redisplay` is set once the user has confirmed, even if the
// revocation then fails or is cancelled; on a no it keeps its value.
int keyedit_revkey_command(key_node* keyblock, key_node* sec_keyblock, int* redisplay) {
  int selected = keyedit_count_selected_keys(keyblock);
  int changed = 0;
  if (!selected) {
    if (!prompt_yes_no("keyedit.revoke.subkey.okay",
                       _("Do you really want to revoke the entire key? (y/N) ")))
      return 0;
    changed = keyedit_revoke_key(keyblock, sec_keyblock);
  } else {
    if (!prompt_yes_no("keyedit.revoke.subkey.okay",
                       selected > 1 ? _("Do you really want to revoke the selected subkeys? (y/N) ")
                                    : _("Do you really want to revoke this subkey? (y/N) ")))
      return 0;
    changed = keyedit_revoke_subkeys(keyblock, sec_keyblock);
  }
  *redisplay = 1;
  return changed;
}

namespace {

// The question before a command on the selection: without a selection
// `none` is shown instead.
bool confirm_selection(int selected, const char* none, const char* keyword, const char* many,
                       const char* one) {
  if (!selected) {
    // The text goes through "%s" because it is a finished message and must not be read as a format
    // string.
    tty_printf("%s", none);
    return false;
  }
  return prompt_yes_no(keyword, selected > 1 ? many : one);
}

}  // namespace

int keyedit_revuid_command(key_node* keyblock, key_node* sec_keyblock) {
  if (!confirm_selection(keyedit_count_selected_uids(keyblock),
                         _("You must select at least one user ID.\n"), "keyedit.revoke.uid.okay",
                         _("Really revoke all selected user IDs? (y/N) "),
                         _("Really revoke this user ID? (y/N) ")))
    return 0;
  return keyedit_revoke_user_ids(keyblock, sec_keyblock);
}

// Guards against a key left without a name: `names_left` counts the user IDs that are neither
// selected nor photo IDs. With one name and one photo, selecting the name gives 0 and is refused,
// while selecting the photo gives 1 and goes on to the question.
int keyedit_deluid_command(key_node* keyblock, key_node* sec_keyblock) {
  int selected = keyedit_count_selected_uids(keyblock);
  int names_left = 0;
  for (key_node* n = keyblock; n; n = n->next)
    if (is_type(n, PKT_USER_ID) && !(n->user_flag & MARK_SELECTED_UID) &&
        !n->pkt->pkt.user_id->attribute_data)
      names_left++;
  // With nothing selected this check is passed over, so that the user is told to select something
  // instead.
  if (selected && !names_left) {
    tty_printf(_("You can't delete the last user ID!\n"));
    return 0;
  }
  if (!confirm_selection(selected, _("You must select at least one user ID.\n"),
                         "keyedit.remove.uid.okay", _("Really remove all selected user IDs? (y/N) "),
                         _("Really remove this user ID? (y/N) ")))
    return 0;
  keyedit_delete_user_ids(keyblock, sec_keyblock);
  // After the yes at least one selected user ID has been removed, so 1 holds without a result from
  // the deletion.
  return 1;
}

// Unlike deluid this needs no check for a last one: the selection covers subkeys only, and a key
// may stand without any.
int keyedit_delkey_command(key_node* keyblock, key_node* sec_keyblock) {
  if (!confirm_selection(keyedit_count_selected_keys(keyblock),
                         _("You must select at least one key.\n"), "keyedit.remove.subkey.okay",
                         _("Do you really want to delete the selected keys? (y/N) "),
                         _("Do you really want to delete this key? (y/N) ")))
    return 0;
  keyedit_delete_subkeys(keyblock, sec_keyblock);
  return 1;
}

}  // namespace ovk
