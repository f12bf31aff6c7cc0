// Additions and other edits in the key editor (keymgmt/keyedit-add.h).
#include "keymgmt/keyedit-add.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/md.h"
#include "crypto/pubkey.h"
#include "frontend/card-services.h"
#include "frontend/misc.h"
#include "frontend/passphrase.h"
#include "frontend/seckey-cert.h"
#include "frontend/services.h"
#include "frontend/sign-keysig.h"
#include "frontend/status.h"
#include "keymgmt/keyedit.h"
#include "keymgmt/keygen-dialog.h"
#include "keymgmt/keygen-sig.h"
#include "keymgmt/photoid.h"
#include "keymgmt/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey-name.h"
#include "openpgp/keyid.h"
#include "openpgp/keylist.h"
#include "openpgp/parse-packet.h"
#include "openpgp/selfsig.h"
#include "openpgp/trustdb.h"
#include "platform/fault.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/iobuf.h"
#include "runtime/ttyio.h"
#include "runtime/datetime.h"

namespace ovk {

namespace {

// Armed by keyedit_test_fail_protect and consulted in protect_key, it makes protection fail on
// request so that the restore in secret_keys_backup can be exercised.
fault_point protect_fault;

// Owner trust bit of a disabled key.
constexpr unsigned OWNERTRUST_DISABLED = 0x80;

bool is_type(const key_node* n, int type) { return n->pkt->pkttype == type; }
bool is_subkey(const key_node* n) {
  return is_type(n, PKT_PUBLIC_SUBKEY) || is_type(n, PKT_SECRET_SUBKEY);
}

// Takes over `sig` and frees the signature held before, so pointers to the old one are dead
// afterwards. The node and its packet structure stay, which keeps the signature's place in the
// block.
void replace_signature(key_node* node, signature* sig) {
  free_packet(node->pkt);
  node->pkt->pkttype = PKT_SIGNATURE;
  node->pkt->pkt.signature = sig;
}

// The node after which a new user ID goes: the one before the first
// subkey; NULL (append) when there is none.
key_node* uid_insertion_point(key_node* keyblock) {
  // In a block of key, user ID, signature, subkey this yields the signature node, so the new user
  // ID lands behind the existing ones and still ahead of the subkeys.
  key_node* prev = nullptr;
  for (key_node* n = keyblock; n; prev = n, n = n->next)
    if (is_subkey(n)) return prev;
  return nullptr;
}

// Takes both nodes into the block. The signature is anchored on `uidnode`, not on `after`, because
// a certification must stand behind the user ID it belongs to.
void insert_or_append(key_node* keyblock, key_node* after, key_node* uidnode, key_node* signode) {
  if (after) {
    key_node_insert(after, uidnode, 0);
    key_node_insert(uidnode, signode, 0);
  } else {
    key_node_append(keyblock, uidnode);
    key_node_append(keyblock, signode);
  }
}

// Looks for attribute data of whatever kind, not for images in particular.
bool has_photo(const key_node* keyblock) {
  for (const key_node* n = keyblock; n; n = n->next)
    if (is_type(n, PKT_USER_ID) && n->pkt->pkt.user_id->attribute_data) return true;
  return false;
}

// The primary keys at the heads of both blocks; an internal error
// otherwise, as the editor opens nothing else.
void check_heads(key_node* pub_keyblock, key_node* sec_keyblock) {
  if (!pub_keyblock || !is_type(pub_keyblock, PKT_PUBLIC_KEY) || !sec_keyblock ||
      !is_type(sec_keyblock, PKT_SECRET_KEY))
    log_bug_here("key blocks without primary keys");
}

// Both modes mark a secret key packet without usable secret material here: the parts are absent or
// live on a card. Such keys must be neither unlocked nor protected again.
bool is_stub(const secret_key* sk) {
  return sk->protect.s2k.mode == S2K_MODE_DUMMY || sk->protect.s2k.mode == S2K_MODE_DIVERT_TO_CARD;
}

bool is_secret_key_node(const key_node* n) {
  return is_type(n, PKT_SECRET_KEY) || is_type(n, PKT_SECRET_SUBKEY);
}

}  // namespace

// Returns 1 when the new user ID and its self-signature are in both blocks, and 0 when the user
// declined, no user ID was made or signing failed; in those cases neither block has changed. The
// edit happens in memory, so the caller has to write the blocks back.
int keyedit_add_user_id(key_node* pub_keyblock, key_node* sec_keyblock, int photo,
                        const char* photo_name) {
  check_heads(pub_keyblock, sec_keyblock);
  public_key* pk = pub_keyblock->pkt->pkt.public_key;
  // The version 3 question comes up just for the first photo; a key that already carries one is
  // past the compatibility concern.
  if (photo && !has_photo(pub_keyblock) && pk->version == 3) {
    if (!opt.expert) {
      tty_printf(_("You may not add a photo ID to a PGP2-style key.\n"));
      return 0;
    }
    tty_printf(_("WARNING: This is a PGP2-style key.  Adding a photo ID may cause some versions\n"
                 "         of PGP to reject this key.\n"));
    if (!prompt_yes_no("keyedit.v3_photo.okay", _("Are you sure you still want to add it? (y/N) ")))
      return 0;
  }
  user_id* uid = photo ? photo_id_create(pk, photo_name) : keygen_new_user_id();
  if (!uid) return 0;
  // Signing works on a copy, so whatever unlocking does to the secret parts never shows in the
  // block, and the copy is released as soon as the signature is made.
  secret_key_ptr sk(copy_secret_key(nullptr, sec_keyblock->pkt->pkt.secret_key));
  signature* sig = nullptr;
  int rc = make_keysig_packet(&sig, pk, uid, nullptr, sk.get(), 0x13, 0, 0, 0, 0,
                              keygen_uid_selfsig_cb, pk);
  sk.reset();
  if (rc) {
    log_error("signing failed: %s\n", error_code_text(rc));
    // The user ID is in neither block yet, so it has to be released here or it leaks.
    release_user_id(uid);
    return 0;
  }
  // The secret block gets an extra reference to the user ID and a copy of the signature, while the
  // public block below takes over the originals. Each block can then be freed on its own.
  insert_or_append(sec_keyblock, uid_insertion_point(sec_keyblock),
                   key_node_new_packet(PKT_USER_ID, user_id_add_ref(uid)),
                   key_node_new_packet(PKT_SIGNATURE, copy_signature(nullptr, sig)));
  insert_or_append(pub_keyblock, uid_insertion_point(pub_keyblock), key_node_new_packet(PKT_USER_ID, uid),
                   key_node_new_packet(PKT_SIGNATURE, sig));
  return 1;
}

// Asks for a revoker until one is acceptable and confirmed, then signs the appointment with the
// primary key. Returns 1 when the signature is in both blocks, and 0 with both untouched when the
// user gives up or signing fails.
int menu_addrevoker(key_node* pub_keyblock, key_node* sec_keyblock, int sensitive) {
  check_heads(pub_keyblock, sec_keyblock);
  public_key* pk = pub_keyblock->pkt->pkt.public_key;
  if (!pk->revoker_count && pk->version == 3) {
    if (!opt.expert) {
      tty_printf(_("You may not add a designated revoker to a PGP 2.x-style key.\n"));
      return 0;
    }
    tty_printf(_("WARNING: This is a PGP 2.x-style key.  Adding a designated revoker may cause\n"
                 "         some versions of PGP to reject this key.\n"));
    if (!prompt_yes_no("keyedit.v3_revoker.okay",
                       _("Are you sure you still want to add it? (y/N) ")))
      return 0;
  }
  secret_key_ptr sk(copy_secret_key(nullptr, sec_keyblock->pkt->pkt.secret_key));
  // Zeroed as a whole because the duplicate test below compares complete structures with memcmp;
  // stray bytes would make equal revokers look different.
  revocation_key revkey{};
  for (;;) {
    // Allocated anew each round, so nothing from a failed lookup or a rejected key carries over to
    // the next one; the smart pointer frees it on every `continue`.
    public_key_ptr candidate(static_cast<public_key*>(xmalloc_zeroed(sizeof(public_key))));
    tty_printf("\n");
    xptr<char> answer(prompt_get_line_utf8("keyedit.add_revoker",
                                           _("Enter the user ID of the designated revoker: ")));
    prompt_erase("keyedit.add_revoker");
    if (!answer) return 0;
    trim_whitespace(answer.get());
    // An empty line or a lone Ctrl-D (0x04) ends the dialog without a change. This is the way out,
    // since the rejections below lead back to the question.
    if (!*answer.get() || *answer.get() == '\x04') return 0;
    candidate->wanted_usage = PUBKEY_USAGE_CERT;
    if (int rc = getkey_find_pubkey_by_name(candidate.get(), answer.get(), nullptr, nullptr, 1)) {
      log_error(_("key \"%s\" not found: %s\n"), answer.get(), error_code_text(rc));
      continue;
    }
    size_t fprlen = 0;
    fingerprint_from_public_key(candidate.get(), revkey.fpr, &fprlen);
    // A version 4 fingerprint has 20 bytes and a version 3 one has 16, so the length alone tells
    // the old style apart.
    if (fprlen != 20) {
      log_error(_("cannot appoint a PGP 2.x style key as a designated revoker\n"));
      continue;
    }
    // A sensitive revoker differs by the extra bit 0x40: 0x80 | 0x40 = 0xC0. The class is part of
    // the comparison below, so the same key with the other class does not count as already known.
    revkey.rclass = sensitive ? 0xC0 : 0x80;
    revkey.algo = candidate->pubkey_algo;
    // The comparison returns 0 for equal keys.
    if (!compare_public_keys(pk, candidate.get())) {
      log_error(_("you cannot appoint a key as its own designated revoker\n"));
      continue;
    }
    if (pk->revoker_count) {
      if (!pk->revokers) log_bug_here("revoker count without revokers");
      bool known = false;
      for (int i = 0; i < pk->revoker_count && !known; i++)
        known = !std::memcmp(&pk->revokers[i], &revkey, sizeof revkey);
      if (known) {
        log_error(_("this key has already been designated as a revoker\n"));
        uint32_t kid[2];
        keyid_from_public_key(pk, kid);
        // The status line names the key being edited, not the candidate. Two halves of 8 hex
        // digits and the terminator take 17 of the 20 bytes.
        char text[20];
        std::snprintf(text, sizeof text, "%08lX%08lX", static_cast<unsigned long>(kid[0]),
                      static_cast<unsigned long>(kid[1]));
        emit_status_text(STATUS_ALREADY_SIGNED, text);
        continue;
      }
    }
    keylist_pubkey_oneline(nullptr, candidate.get());
    keylist_show_fingerprint(candidate.get(), nullptr, 2);
    tty_printf("\n");
    tty_printf(_("WARNING: appointing a key as a designated revoker cannot be undone!\n"));
    tty_printf("\n");
    // A no does not leave the function; it goes back to the question for another revoker.
    if (prompt_yes_no("keyedit.add_revoker.okay",
                      _("Are you sure you want to appoint this key as a designated revoker? (y/N) ")))
      break;
  }
  signature* sig = nullptr;
  // No user ID and no subkey are passed, as the signature is over the primary key itself. The
  // callback receives `revkey`, so all its fields must be final by now.
  if (int rc = make_keysig_packet(&sig, pk, nullptr, nullptr, sk.get(), 0x1F, 0, 4, 0, 0,
                                  keygen_revoker_cb, &revkey)) {
    log_error("signing failed: %s\n", error_code_text(rc));
    return 0;
  }
  // Inserted from the head of the block, because a signature on the key itself belongs with the
  // primary key and not behind a user ID. The secret block gets a copy and the public block the
  // original.
  key_node_insert(sec_keyblock, key_node_new_packet(PKT_SIGNATURE, copy_signature(nullptr, sig)),
                  PKT_SIGNATURE);
  key_node_insert(pub_keyblock, key_node_new_packet(PKT_SIGNATURE, sig), PKT_SIGNATURE);
  return 1;
}

namespace {

// The next request takes the passphrase typed last, so one passphrase
// serves the key unlocked next.
void hand_on_passphrase() {
  xptr<char> last(take_last_passphrase());
  store_next_passphrase(last.get());
}

// The secret subkey of `sub_pk` and the secret block's copy of its binding
// (`binding`'s issuer and class, may be missing).
key_node* find_secret_subkey(key_node* sec_keyblock, public_key* sub_pk, const signature* binding,
                             key_node** ret_secret_binding) {
  *ret_secret_binding = nullptr;
  // The result and *ret_secret_binding are independent: a subkey found without a matching
  // signature is still returned, with the binding left NULL. `binding` itself must not be NULL.
  for (key_node* n = sec_keyblock; n; n = n->next) {
    if (!is_type(n, PKT_SECRET_SUBKEY) ||
        compare_public_with_secret_key(sub_pk, n->pkt->pkt.secret_key))
      continue;
    // The search stops at the next secret subkey, so a binding of another subkey is never taken
    // for this one's.
    for (key_node* s = n->next; s && !is_type(s, PKT_SECRET_SUBKEY); s = s->next) {
      if (!is_type(s, PKT_SIGNATURE)) continue;
      const signature* sig = s->pkt->pkt.signature;
      if (sig->version >= 4 && sig->keyid[0] == binding->keyid[0] &&
          sig->keyid[1] == binding->keyid[1] && sig->sig_class == binding->sig_class) {
        *ret_secret_binding = s;
        break;
      }
    }
    return n;
  }
  return nullptr;
}

}  // namespace

// For each signing subkey without a back signature, the subkey signs the primary key and the
// primary key then renews the binding that carries this signature. Returns 1 when at least one
// binding was replaced, even if a later subkey failed: the loop stops at a failure, but the
// bindings renewed before it stay and need saving.
int keyedit_cross_certify(key_node* pub_keyblock, key_node* sec_keyblock) {
  check_heads(pub_keyblock, sec_keyblock);
  // The loop relies on the subkey's usage, its back signature and the mark on the chosen
  // self-signature, which are results of merging, so this has to come first.
  getkey_merge_keyblock_selfsigs(pub_keyblock);
  public_key* pk = pub_keyblock->pkt->pkt.public_key;
  secret_key_ptr primary_sk(copy_secret_key(nullptr, sec_keyblock->pkt->pkt.secret_key));
  uint32_t now = current_time();
  int remade = 0;
  for (key_node* n = pub_keyblock; n; n = n->next) {
    if (!is_type(n, PKT_PUBLIC_SUBKEY)) continue;
    public_key* sub_pk = n->pkt->pkt.public_key;
    if (!(sub_pk->usage & PUBKEY_USAGE_SIGN)) {
      tty_printf(_("subkey %s does not sign and so does not need to be cross-certified\n"),
                 keystr_from_public_key(sub_pk));
      continue;
    }
    if (sub_pk->back_signature) {
      tty_printf(_("signing subkey %s is already cross-certified\n"),
                 keystr_from_public_key(sub_pk));
      continue;
    }
    key_node* binding = nullptr;
    // Looks through just the signatures directly behind the subkey and takes the one marked as
    // chosen; superseded bindings stay as they are. A subkey without a chosen binding is passed
    // over silently.
    for (key_node* s = n->next; s && is_type(s, PKT_SIGNATURE); s = s->next) {
      const signature* sig = s->pkt->pkt.signature;
      if (sig->version >= 4 && (sig->sig_flags & SIG_FLAG_CHOSEN_SELFSIG)) {
        binding = s;
        break;
      }
    }
    if (!binding) continue;
    key_node* secret_binding = nullptr;
    key_node* sub_node =
        find_secret_subkey(sec_keyblock, sub_pk, binding->pkt->pkt.signature, &secret_binding);
    if (!sub_node) {
      tty_printf(_("no secret subkey for public subkey %s - ignoring\n"),
                 keystr_from_public_key(sub_pk));
      continue;
    }
    secret_key_ptr sub_sk(copy_secret_key(nullptr, sub_node->pkt->pkt.secret_key));
    // Handed on twice per subkey, here for the subkey and below for the primary key, so that a
    // shared passphrase need not be typed for each signature.
    hand_on_passphrase();
    // Must precede the update: the new binding is made from the old one, which has to hold the
    // back signature by then.
    if (int rc = make_backsig(binding->pkt->pkt.signature, pk, sub_pk, sub_sk.get(), now)) {
      log_error("make_backsig failed: %s\n", error_code_text(rc));
      break;
    }
    hand_on_passphrase();
    signature* newsig = nullptr;
    if (int rc = update_keysig_packet(&newsig, binding->pkt->pkt.signature, pk, nullptr, sub_pk,
                                      primary_sk.get(), nullptr, nullptr)) {
      log_error("update_keysig_packet failed: %s\n", error_code_text(rc));
      break;
    }
    // The secret block is optional here: when it has no copy of the binding, the public block
    // alone is updated.
    replace_signature(binding, newsig);
    if (secret_binding) replace_signature(secret_binding, copy_signature(nullptr, newsig));
    remade = 1;
  }
  // Reached after a failure too, so no passphrase is left waiting to answer some unrelated later
  // request.
  store_next_passphrase(nullptr);
  return remade;
}

namespace {

// The secret keys of a block as they were before "passwd" unlocked them,
// put back unless the command succeeds: a key must never reach the key
// ring unprotected because its new protection failed.
class secret_keys_backup {
 public:
  // Has to be constructed before anything is unlocked. Stubs are saved as well, so that saved
  // copies and secret key nodes correspond one to one.
  explicit secret_keys_backup(key_node* sec_keyblock) : block_(sec_keyblock) {
    for (key_node* n = block_; n; n = n->next)
      if (is_secret_key_node(n)) saved_.emplace_back(copy_secret_key(nullptr, n->pkt->pkt.secret_key));
  }
  // Restores by position: with a primary key and two subkeys, saved_[0] goes to the primary key
  // and saved_[1] and saved_[2] to the subkeys. No secret key node may therefore be added, removed
  // or moved while the backup lives. The copy goes into the existing structures, so pointers to
  // them stay valid.
  ~secret_keys_backup() {
    if (kept_) return;
    size_t i = 0;
    for (key_node* n = block_; n && i < saved_.size(); n = n->next)
      if (is_secret_key_node(n)) (void)copy_secret_key(n->pkt->pkt.secret_key, saved_[i++].get());
  }
  void keep_new() { kept_ = true; }

 private:
  // Borrowed, not owned; the block must outlive this object.
  key_node* block_;
  std::vector<secret_key_ptr> saved_;
  bool kept_ = false;
};

// Unlocks the primary key and the subkeys that have secret parts; one
// passphrase serves all that share it. *protect_primary tells whether the
// primary key has secret parts to protect again.
int unlock_all(key_node* sec_keyblock, secret_key* primary, bool* protect_primary) {
  // Holds the first passphrase obtained, whether from the primary key or from a subkey, and is
  // offered to the subkeys that follow.
  xptr<char> kept;
  *protect_primary = true;
  // Zero and the negative values are special states; anything else means protected. Missing or
  // on-card primary parts are no error, because the subkeys may still have secret parts to work
  // on.
  switch (secret_key_protection(primary)) {
    case -1: return ERR_UNKNOWN_PUBKEY_ALGORITHM;
    case 0: tty_printf(_("This key is not protected.\n")); break;
    case -3:
      tty_printf(_("Secret parts of primary key are not available.\n"));
      *protect_primary = false;
      break;
    case -2:
      tty_printf(_("Secret parts of primary key are stored on-card.\n"));
      *protect_primary = false;
      break;
    default:
      tty_printf(_("Key is protected.\n"));
      // An error return here or below can leave some keys already unlocked; the caller's backup
      // puts them back.
      if (int rc = unlock_secret_key(primary, 0)) return rc;
      kept.reset(take_last_passphrase());
      break;
  }
  for (key_node* n = sec_keyblock; n; n = n->next) {
    if (!is_type(n, PKT_SECRET_SUBKEY) || is_stub(n->pkt->pkt.secret_key)) continue;
    if (kept) store_next_passphrase(kept.get());
    if (int rc = unlock_secret_key(n->pkt->pkt.secret_key, 0)) return rc;
    // Suppose the primary key is unprotected and subkeys A and B have different passphrases: A's
    // is kept and offered to B, and the one taken after B is freed without replacing A's. Taking
    // it each time also keeps it from lingering as the last passphrase.
    if (!kept) kept.reset(take_last_passphrase());
    else xfree(take_last_passphrase());
  }
  return 0;
}

// Expects an unlocked key. The algorithm and S2K fields are overwritten before the encryption, so
// a failure leaves the key half changed and the caller must restore it.
int protect_key(secret_key* sk, DEK* dek, const s2k_params* s2k) {
  sk->protect.algo = static_cast<uint8_t>(dek->algo);
  sk->protect.s2k = *s2k;
  if (fault_hit(protect_fault)) return ERR_GENERAL;
  return protect_secret_key(sk, dek);
}

}  // namespace

// Returns 1 when the secret keys in the block changed and should be saved, else 0 with the block
// as it was. From the construction of the backup on, every return without keep_new restores the
// old keys, so early exits need no cleanup of their own.
int keyedit_change_passphrase(key_node* sec_keyblock) {
  key_node* primary_node = sec_keyblock ? key_node_find(sec_keyblock, PKT_SECRET_KEY) : nullptr;
  if (!primary_node) {
    log_error("Oops; secret key not found anymore!\n");
    return 0;
  }
  bool all_stubs = true;
  for (key_node* n = sec_keyblock; n; n = n->next)
    if (is_secret_key_node(n) && !is_stub(n->pkt->pkt.secret_key)) all_stubs = false;
  // One key with secret parts is enough to go on; the stubs beside it are left alone.
  if (all_stubs) {
    tty_printf(_("Key has only stub or on-card key items - no passphrase to change.\n"));
    return 0;
  }
  secret_keys_backup backup(sec_keyblock);
  secret_key* primary = primary_node->pkt->pkt.secret_key;
  bool protect_primary = true;
  if (int rc = unlock_all(sec_keyblock, primary, &protect_primary)) {
    tty_printf(_("Can't edit this key: %s\n"), error_code_text(rc));
    store_next_passphrase(nullptr);
    return 0;
  }
  tty_printf(_("Enter the new passphrase for this secret key.\n\n"));
  // The old passphrase offered during unlocking must not answer the request for the new one.
  store_next_passphrase(nullptr);
  xptr<s2k_params> s2k(static_cast<s2k_params*>(xmalloc_secure_zeroed(sizeof(s2k_params))));
  const char* tryagain = nullptr;
  int result = 0;
  for (;;) {
    s2k->mode = opt.s2k_mode;
    // An unset digest option (0) falls back to SHA-1.
    s2k->hash_algo = static_cast<uint8_t>(opt.s2k_digest_algo ? opt.s2k_digest_algo : DIGEST_ALGO_SHA1);
    dek_ptr dek(dek_from_passphrase(nullptr, 0, opt.s2k_cipher_algo, s2k.get(), PASSPHRASE_CREATE,
                                    tryagain, nullptr));
    // Taken in every round, even when unused, so that it is freed and does not remain as the last
    // passphrase.
    xptr<char> typed(take_last_passphrase());
    // No key means the repetition did not match; `tryagain` then goes along with the next request
    // as its hint.
    if (!dek) {
      tryagain = _("passphrase not correctly repeated; try again");
      tty_printf(_("%s.\n"), tryagain);
      continue;
    }
    // A command descriptor with nothing more to say leaves the key alone.
    if (command_fd_active() && typed && !std::strcmp(typed.get(), "\x04")) break;
    // A zero key length stands for an empty passphrase. On a yes nothing is encrypted: the keys
    // stay as unlocking left them, without protection, and count as changed. On a no the
    // passphrase is asked for again.
    if (!dek->keylen) {
      tty_printf(_("You don't want a passphrase - this is probably a *bad* idea!\n\n"));
      if (prompt_yes_no("change_passwd.empty.okay", _("Do you really want to do this? (y/N) "))) {
        result = 1;
        break;
      }
      continue;
    }
    // The primary key and all subkeys get the same key and S2K parameters, and the first failure
    // stops the work. If the primary key succeeds and a subkey fails, the result stays 0 and the
    // backup restores both, so the block never mixes old and new protection.
    int rc = 0;
    if (protect_primary) rc = protect_key(primary, dek.get(), s2k.get());
    for (key_node* n = sec_keyblock; n && !rc; n = n->next)
      if (is_type(n, PKT_SECRET_SUBKEY) && !is_stub(n->pkt->pkt.secret_key))
        rc = protect_key(n->pkt->pkt.secret_key, dek.get(), s2k.get());
    if (rc)
      log_error("protect_secret_key failed: %s\n", error_code_text(rc));
    else
      result = 1;
    break;
  }
  store_next_passphrase(nullptr);
  // Must happen before the return, since the destructor of the backup decides there whether to
  // restore.
  if (result) backup.keep_new();
  return result;
}

namespace {

// The usage of the public key whose secret half is `sk_node`: the primary
// key's for the primary key, else that of the public subkey with the same
// key ID; 0 when there is none.
unsigned public_usage_of(key_node* pub_keyblock, key_node* sk_node) {
  if (is_type(sk_node, PKT_SECRET_KEY))
    return is_type(pub_keyblock, PKT_PUBLIC_KEY) ? pub_keyblock->pkt->pkt.public_key->usage : 0;
  // The halves of the key are matched by the full key ID, both 32-bit words, as the two blocks
  // need not list their subkeys in the same order.
  uint32_t want[2], have[2];
  keyid_from_secret_key(sk_node->pkt->pkt.secret_key, want);
  for (key_node* n = pub_keyblock; n; n = n->next) {
    if (!is_type(n, PKT_PUBLIC_SUBKEY)) continue;
    keyid_from_public_key(n->pkt->pkt.public_key, have);
    if (have[0] == want[0] && have[1] == want[1]) return n->pkt->pkt.public_key->usage;
  }
  return 0;
}

}  // namespace

// Moves the one selected subkey or, with none selected and after a confirmation, the primary key.
// Returns what card_store_key reports, and 0 when nothing was attempted.
int keyedit_key_to_card(key_node* pub_keyblock, key_node* sec_keyblock) {
  key_node* chosen = nullptr;
  int selected = 0;
  // Remembers the last selected subkey, which is used just when the count ends at exactly one.
  for (key_node* n = sec_keyblock; n; n = n->next)
    if (is_type(n, PKT_SECRET_SUBKEY) && (n->user_flag & MARK_SELECTED_KEY)) {
      chosen = n;
      selected++;
    }
  if (selected > 1) {
    tty_printf(_("You must select exactly one key.\n"));
    return 0;
  }
  if (!selected) {
    if (!prompt_yes_no("keyedit.keytocard.use_primary", _("Really move the primary key? (y/N) ")))
      return 0;
    chosen = sec_keyblock;
    if (!chosen || !is_type(chosen, PKT_SECRET_KEY)) return 0;
  }
  return card_store_key(chosen, public_usage_of(pub_keyblock, chosen));
}

// Stores a secret key from a backup file on the card. Just the first packet of the file is read,
// and it must be a secret key or secret subkey.
int keyedit_backup_to_card(const char* fname) {
  if (!fname || !*fname) {
    tty_printf(_("Command expects a filename argument\n"));
    return 0;
  }
  iobuf* a = iobuf_open(fname);
  // A protected descriptor is treated like a file that cannot be opened. EPERM is set after the
  // close, which might change errno, so that the message below shows the right reason.
  if (a && is_protected_fd(iobuf_get_fd(a))) {
    (void)iobuf_close(a);  // input: nothing to flush
    a = nullptr;
    errno = EPERM;
  }
  if (!a) {
    tty_printf(_("Can't open `%s': %s\n"), fname, std::strerror(errno));
    return 0;
  }
  packet_ptr pkt(static_cast<packet*>(xmalloc(sizeof(packet))));
  init_packet(pkt.get());
  int rc = parse_next_packet(a, pkt.get());
  (void)iobuf_close(a);  // input: nothing to flush
  (void)iobuf_ioctl(nullptr, IOBUF_IOCTL_INVALIDATE_CACHE, 0, fname);  // a miss is fine
  // A well-formed packet of another type becomes an error here, so both cases share one message.
  // Until then `pkt` owns the packet and frees it on return.
  if (!rc && pkt->pkttype != PKT_SECRET_KEY && pkt->pkttype != PKT_SECRET_SUBKEY)
    rc = ERR_SECRET_KEY_NOT_AVAILABLE;
  if (rc) {
    tty_printf(_("Error reading backup key from `%s': %s\n"), fname, error_code_text(rc));
    return 0;
  }
  // Ownership passes from `pkt` to the node, which frees the packet after the card has been
  // served. The usage is given as 0, the same value public_usage_of yields when there is no public
  // key to ask.
  kbnode_ptr node(key_node_new(pkt.release()));
  return card_store_key(node.get(), 0);
}

// Returns 1 just when ask_and_set_ownertrust answers 1; its other results all become 0.
int keyedit_change_ownertrust(key_node* pub_keyblock) {
  if (opt.trust_model == TRUST_MODEL_EXTERNAL) {
    tty_printf(_("Owner trust may not be set while using a user provided trust database\n"));
    return 0;
  }
  show_key_with_all_names(pub_keyblock, 0, 0, 0, 1);
  tty_printf("\n");
  return ask_and_set_ownertrust(pub_keyblock->pkt->pkt.public_key, 1) == 1;
}

// The disabled state shares one value with the owner trust, so just its bit may change: 0x05
// becomes 0x85 when disabled and 0x05 again when enabled. A key already in the wanted state causes
// no write to the trust database.
void keyedit_set_disabled(key_node* pub_keyblock, int disable) {
  public_key* pk = pub_keyblock->pkt->pkt.public_key;
  unsigned old = trustdb_read_ownertrust(pk);
  unsigned now = disable ? (old | OWNERTRUST_DISABLED) : (old & ~OWNERTRUST_DISABLED);
  if (now != old) trustdb_store_ownertrust(pk, now);
}

void keyedit_show_photos(key_node* pub_keyblock) {
  public_key* pk = pub_keyblock->pkt->pkt.public_key;
  // With no user ID selected the photos of all of them are shown.
  bool selected_only = keyedit_count_selected_uids(pub_keyblock) > 0;
  int count = 0;
  for (key_node* n = pub_keyblock; n; n = n->next) {
    if (!is_type(n, PKT_USER_ID)) continue;
    // Counted before the filters, so the number shown is the position among all user IDs: a
    // selected photo in second place is uid 2 even when the first is skipped.
    count++;
    user_id* uid = n->pkt->pkt.user_id;
    if ((selected_only && !(n->user_flag & MARK_SELECTED_UID)) || !uid->attribute_count) continue;
    // One user ID can hold several attributes. Those that are no image, or whose image header
    // cannot be read, are skipped without a message, and each image is announced and shown by
    // itself.
    for (int i = 0; i < uid->attribute_count; i++) {
      user_attribute* attr = &uid->attributes[i];
      int type = 0;
      uint32_t len = 0;
      if (attr->type != ATTRIB_IMAGE || !image_attribute_info(attr, &type, &len)) continue;
      tty_printf(_("Displaying %s photo ID of size %ld for key %s (uid %d)\n"),
                 image_type_name(type, 1), long(len), keystr_from_public_key(pk), count);
      photo_ids_show(attr, 1, pk, nullptr, uid);
    }
  }
}

// The EIO given here does not reach the user: protect_key reports the fault as ERR_GENERAL.
void keyedit_test_fail_protect(int nth) { fault_arm(protect_fault, nth, EIO); }

}  // namespace ovk
