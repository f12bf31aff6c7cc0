// Self-signature edits (keymgmt/keyedit-selfsig.h).
#include "keymgmt/keyedit-selfsig.h"

#include <cstring>
#include <memory>

#include "frontend/services.h"
#include "frontend/sign-keysig.h"
#include "frontend/status.h"
#include "keymgmt/keygen-sig.h"
#include "keymgmt/services.h"
#include "keymgmt/keyedit.h"
#include "keymgmt/keygen-dialog.h"
#include "openpgp/free-packet.h"
#include "openpgp/keyid.h"
#include "openpgp/sig-subpkt.h"
#include "runtime/convert.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// What every command works with: the public primary key and a copy of the
// secret one that signs.
struct edit_keys {
  key_node* pub;
  public_key* main_pk;
  uint32_t main_kid[2];
  secret_key_ptr sk;
};

void warn_no_primary(key_node* keyblock);

// With `warn` the no-primary warning follows.
bool open_keys(edit_keys* k, key_node* pub_keyblock, key_node* sec_keyblock, bool warn = false) {
  if (!pub_keyblock || pub_keyblock->pkt->pkttype != PKT_PUBLIC_KEY) return false;
  key_node* sec = sec_keyblock ? key_node_find(sec_keyblock, PKT_SECRET_KEY) : nullptr;
  if (!sec) return false;
  k->pub = pub_keyblock;
  k->main_pk = pub_keyblock->pkt->pkt.public_key;
  keyid_from_public_key(k->main_pk, k->main_kid);
  k->sk.reset(copy_secret_key(nullptr, sec->pkt->pkt.secret_key));
  if (warn) warn_no_primary(pub_keyblock);
  return true;
}

bool issued_by(const signature* sig, const uint32_t* kid) {
  return sig->keyid[0] == kid[0] && sig->keyid[1] == kid[1];
}

bool is_chosen_uid_selfsig(const signature* sig, const uint32_t* kid) {
  return issued_by(sig, kid) && sig->sig_class >= 0x10 && sig->sig_class <= 0x13 &&
         (sig->sig_flags & SIG_FLAG_CHOSEN_SELFSIG);
}

xptr<char> native_name(const user_id* uid) {
  return xptr<char>(utf8_to_native(uid->name, size_t(uid->len), 0));
}

// A version 3 self-signature cannot carry the subpackets: left alone.
bool skip_v3(const signature* sig, const user_id* uid) {
  if (sig->version > 3) return false;
  log_info(_("skipping v3 self-signature on user ID \"%s\"\n"), native_name(uid).get());
  return true;
}

void replace_signature(key_node* node, signature* sig) {
  free_packet(node->pkt);
  node->pkt->pkttype = PKT_SIGNATURE;
  node->pkt->pkt.signature = sig;
}

// Remakes the self-signature in `node` with the callback's changes. The
// renewal takes the digest a new key signature by this key takes, so an
// old SHA-1 self-signature does not live on in its successor.
int remake(key_node* node, edit_keys* k, user_id* uid, public_key* subpk, sig_subpacket_fn cb,
           void* opaque, signature** ret_sig) {
  signature* old = node->pkt->pkt.signature;
  signature_ptr with_digest;
  int digest = keysig_digest_algo(k->sk.get(), old->version, k->main_pk);
  if (digest != old->digest_algo) {
    with_digest.reset(copy_signature(nullptr, old));
    with_digest->digest_algo = static_cast<uint8_t>(digest);
    old = with_digest.get();
  }
  signature* sig = nullptr;
  int rc = update_keysig_packet(&sig, old, k->main_pk, uid, subpk, k->sk.get(), cb, opaque);
  if (rc) return rc;
  // The copy carries the old signature's check result; this one is new.
  sig->sig_flags &= static_cast<uint16_t>(~(SIG_FLAG_CHECKED | SIG_FLAG_VALID));
  replace_signature(node, sig);
  if (ret_sig) *ret_sig = sig;
  return 0;
}

// Remakes a user ID's self-signature; false (logged) when that failed.
bool remake_uid_selfsig(key_node* node, edit_keys* k, user_id* uid, sig_subpacket_fn cb,
                        void* opaque) {
  if (int rc = remake(node, k, uid, nullptr, cb, opaque, nullptr)) {
    log_error("update_keysig_packet failed: %s\n", error_code_text(rc));
    return false;
  }
  return true;
}

// Several user IDs and none flagged primary: the one assumed primary may
// change with the new self-signatures.
void warn_no_primary(key_node* keyblock) {
  int count = 0;
  for (key_node* node = keyblock; node; node = node->next) {
    if (node->pkt->pkttype != PKT_USER_ID || node->pkt->pkt.user_id->attribute_data) continue;
    if (node->pkt->pkt.user_id->primary == 2) return;
    count++;
  }
  if (count > 1)
    log_info(_("WARNING: no user ID has been marked as primary.  This command may\n"
               "              cause a different user ID to become the assumed primary.\n"));
}

// Kinds of user IDs a walk takes.
enum class uid_kind { any, names, photos };

bool of_kind(const user_id* uid, uid_kind kind) {
  return kind == uid_kind::any || (uid->attribute_data != nullptr) == (kind == uid_kind::photos);
}

// The chosen self-signatures of the user IDs in scope (of `kind`; the
// selected ones, or all when none is or `all`), before the first subkey:
// *node advances to the next, *uidnode is its user ID.
bool next_scoped_selfsig(edit_keys* k, bool selected_only, uid_kind kind, key_node** node,
                         key_node** uidnode) {
  for (key_node* n = *node ? (*node)->next : k->pub; n; n = n->next) {
    if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) break;
    if (n->pkt->pkttype == PKT_USER_ID) {
      bool in = (!selected_only || (n->user_flag & MARK_SELECTED_UID)) &&
                of_kind(n->pkt->pkt.user_id, kind);
      *uidnode = in ? n : nullptr;
    } else if (n->pkt->pkttype == PKT_SIGNATURE && *uidnode &&
               is_chosen_uid_selfsig(n->pkt->pkt.signature, k->main_kid)) {
      *node = n;
      return true;
    }
  }
  return false;
}

// ---- expire ----

// A signature the expiry change remakes, with what it signs.
struct expiry_target {
  key_node* sig;
  key_node* uid;     // user-ID self-signatures
  key_node* subkey;  // subkey bindings
};

// The chosen self-signatures of the primary key (no subkey selected) or
// the first chosen binding of the selected subkey; NULL-terminated in
// `out` (room for every node of the block).
void collect_expiry_targets(edit_keys* k, bool subkey_mode, expiry_target* out) {
  key_node* uidnode = nullptr;
  key_node* pending = nullptr;
  int n = 0;
  for (key_node* node = k->pub; node; node = node->next) {
    int type = node->pkt->pkttype;
    if (type == PKT_PUBLIC_SUBKEY) {
      uidnode = nullptr;
      pending = (node->user_flag & MARK_SELECTED_KEY) ? node : nullptr;
    } else if (type == PKT_USER_ID) {
      uidnode = node;
    } else if (type == PKT_SIGNATURE) {
      signature* sig = node->pkt->pkt.signature;
      if (!issued_by(sig, k->main_kid) || !(sig->sig_flags & SIG_FLAG_CHOSEN_SELFSIG)) continue;
      if (!subkey_mode && uidnode && uidnode->pkt->pkt.user_id->created &&
          sig->sig_class >= 0x10 && sig->sig_class <= 0x13) {
        out[n++] = {node, uidnode, nullptr};
      } else if (subkey_mode && pending && sig->sig_class == 0x18) {
        out[n++] = {node, nullptr, pending};
        pending = nullptr;  // only its first chosen binding
      }
    }
  }
  out[n] = {nullptr, nullptr, nullptr};
}

// The secret block's copy of `old`: the equal signature under the same
// user ID or subkey.
key_node* secret_copy(key_node* sec_keyblock, const expiry_target& t, const signature* old) {
  bool under = false;
  for (key_node* node = sec_keyblock; node; node = node->next) {
    int type = node->pkt->pkttype;
    if (type == PKT_USER_ID)
      under = t.uid && !compare_user_ids(node->pkt->pkt.user_id, t.uid->pkt->pkt.user_id);
    else if (type == PKT_SECRET_SUBKEY)
      under = t.subkey && !compare_public_with_secret_key(t.subkey->pkt->pkt.public_key,
                                                          node->pkt->pkt.secret_key);
    else if (type == PKT_SIGNATURE && under && !compare_signatures(node->pkt->pkt.signature, old))
      return node;
  }
  return nullptr;
}

int count_nodes(key_node* keyblock) {
  int n = 0;
  for (key_node* node = keyblock; node; node = node->next) n++;
  return n;
}

// ---- notation ----

// Whether a notation command writes the new notation and the current ones
// (those it removes flagged) or leaves the self-signature as it is.
enum class notation_plan { write, skip };

notation_plan plan_notations(notation* nn, notation* current) {
  bool removing = false;
  for (notation* n = current; n; n = n->next) {
    if (std::strcmp(n->name, nn->name)) continue;
    if (nn->value) {
      if (!n->value || std::strcmp(n->value, nn->value)) continue;
      if (!(nn->notation_flags & NOTATION_IGNORE)) {
        tty_printf("Skipping notation: %s=%s\n", nn->name, nn->value);
        return notation_plan::skip;
      }
    }
    n->notation_flags |= NOTATION_IGNORE;
    removing = true;
  }
  for (notation* n = current; n; n = n->next)
    if (n->notation_flags & NOTATION_IGNORE)
      tty_printf("Removing notation: %s=%s\n", n->name, n->value ? n->value : "");
  if (!(nn->notation_flags & NOTATION_IGNORE)) {
    tty_printf("Adding notation: %s=%s\n", nn->name, nn->value ? nn->value : "");
  } else if (!removing) {
    return notation_plan::skip;  // nothing to remove
  }
  if (removing && !prompt_yes_no("keyedit.confirm_notation", _("Proceed? (y/N) ")))
    return notation_plan::skip;
  return notation_plan::write;
}

int remove_keyserver_url_cb(signature* sig, void*) {
  (void)delete_subpkt(sig->hashed, SIGSUBPKT_PREF_KS);  // absent is as good
  return 0;
}

// The text a command works on: `given`, or else the answer to `prompt`
// (held in *answer); NULL for an empty one or Control-D.
const char* command_text(const char* given, const char* keyword, const char* prompt,
                         xptr<char>* answer) {
  if (!given) {
    answer->reset(prompt_get_line_utf8(keyword, prompt));
    given = answer->get();
  }
  return given && *given && *given != '\x04' ? given : nullptr;
}

// One command's step on a chosen self-signature in scope: 1 remade, 0
// left alone, -1 the remake failed (logged).
using selfsig_step = int (*)(edit_keys* k, key_node* node, key_node* uidnode, void* arg);

// Runs `step` over the chosen self-signatures in scope (of `kind`; the
// selected user IDs, or all when none is or `all`); version 3 ones are
// skipped with a note. 1 when any was remade; 0 when none was or a remake
// failed.
int edit_selfsigs(edit_keys* k, bool all, uid_kind kind, selfsig_step step, void* arg) {
  bool selected_only = !all && keyedit_count_selected_uids(k->pub) > 0;
  int modified = 0;
  key_node* node = nullptr;
  key_node* uidnode = nullptr;
  while (next_scoped_selfsig(k, selected_only, kind, &node, &uidnode)) {
    if (skip_v3(node->pkt->pkt.signature, uidnode->pkt->pkt.user_id)) continue;
    int r = step(k, node, uidnode, arg);
    if (r < 0) return 0;
    modified |= r;
  }
  return modified;
}

int remade(bool ok) { return ok ? 1 : -1; }

int primary_step(edit_keys* k, key_node* node, key_node* uidnode, void*) {
  user_id* uid = uidnode->pkt->pkt.user_id;
  signature* sig = node->pkt->pkt.signature;
  size_t n = 0;
  const uint8_t* p = find_sig_subpkt(sig->hashed, SIGSUBPKT_PRIMARY_UID, &n);
  if (!p) p = find_sig_subpkt(sig->unhashed, SIGSUBPKT_PRIMARY_UID, &n);
  bool flagged = p && n && p[0];
  bool selected = uidnode->user_flag & MARK_SELECTED_UID;
  if (flagged == selected) return 0;
  static int set_flag = 1;
  return remade(
      remake_uid_selfsig(node, k, uid, keyedit_primary_uid_cb, selected ? &set_flag : nullptr));
}

int prefs_step(edit_keys* k, key_node* node, key_node* uidnode, void*) {
  return remade(remake_uid_selfsig(node, k, uidnode->pkt->pkt.user_id, keygen_prefs_update_cb,
                                   nullptr));
}

struct keyserver_args {
  char* uri;  // NULL: remove
};

int keyserver_step(edit_keys* k, key_node* node, key_node* uidnode, void* arg) {
  auto* a = static_cast<keyserver_args*>(arg);
  user_id* uid = uidnode->pkt->pkt.user_id;
  size_t n = 0;
  const uint8_t* p = find_sig_subpkt(node->pkt->pkt.signature->hashed, SIGSUBPKT_PREF_KS, &n);
  if (p && n) {
    tty_printf("Current preferred keyserver for user ID \"%s\": ", native_name(uid).get());
    tty_print_utf8(p, n);
    tty_printf("\n");
    if (!prompt_yes_no("keyedit.confirm_keyserver",
                       a->uri ? _("Are you sure you want to replace it? (y/N) ")
                              : _("Are you sure you want to delete it? (y/N) ")))
      return 0;
  } else if (!a->uri) {
    return 0;  // nothing to remove
  }
  // Removing takes the subpacket away whatever default URL is set.
  return remade(remake_uid_selfsig(node, k, uid,
                                   a->uri ? keygen_keyserver_url_cb : remove_keyserver_url_cb,
                                   a->uri));
}

struct notation_args {
  notation* nn;  // NULL: remove all
};

struct notation_releaser {
  void operator()(notation* n) const { notation_list_free(n); }
};
using notation_ptr = std::unique_ptr<notation, notation_releaser>;

int notation_step(edit_keys* k, key_node* node, key_node* uidnode, void* arg) {
  notation* nn = static_cast<notation_args*>(arg)->nn;
  user_id* uid = uidnode->pkt->pkt.user_id;
  signature* sig = node->pkt->pkt.signature;
  xptr<char> name = native_name(uid);
  notation_ptr current(notation_list_from_sig(sig));
  if (current) {
    tty_printf("Current notations for user ID \"%s\":\n", name.get());
    keyedit_print_notations(-9, sig);
  } else {
    tty_printf("No notations on user ID \"%s\"\n", name.get());
    if (!nn) return 0;
  }
  if (!nn) {
    tty_printf(_("Removing all notations\n"));
    if (!prompt_yes_no("keyedit.confirm_notation", _("Proceed? (y/N) "))) return 0;
    return remade(remake_uid_selfsig(node, k, uid, sig_set_notations, nullptr));
  }
  if (plan_notations(nn, current.get()) == notation_plan::skip) return 0;
  nn->next = current.get();  // written in front of the current ones
  bool ok = remake_uid_selfsig(node, k, uid, sig_set_notations, nn);
  nn->next = nullptr;
  return remade(ok);
}

}  // namespace

int keyedit_change_expiry(key_node* pub_keyblock, key_node* sec_keyblock) {
  edit_keys k{};
  if (!open_keys(&k, pub_keyblock, sec_keyblock)) return 0;
  if (keyedit_count_selected_keys(sec_keyblock)) {
    tty_printf(_("Please remove selections from the secret keys.\n"));
    return 0;
  }
  int selected = keyedit_count_selected_keys(pub_keyblock);
  if (selected > 1) {
    tty_printf(_("Please select at most one subkey.\n"));
    return 0;
  }
  if (selected) {
    tty_printf(_("Changing expiration time for a subkey.\n"));
  } else {
    tty_printf(_("Changing expiration time for the primary key.\n"));
    warn_no_primary(pub_keyblock);
  }
  uint32_t now = current_time();
  uint32_t interval = ask_expire_interval(now, 0, nullptr);
  uint32_t expires = interval ? now + interval : 0;

  xptr<expiry_target> targets(static_cast<expiry_target*>(
      xmalloc(sizeof(expiry_target) * size_t(count_nodes(pub_keyblock) + 1))));
  collect_expiry_targets(&k, selected != 0, targets.get());
  // A version 3 key keeps its expiry in the key packet; refused before any
  // record takes the new time, so the key stays as it was.
  for (expiry_target* t = targets.get(); t->sig; t++) {
    public_key* changed = t->subkey ? t->subkey->pkt->pkt.public_key : k.main_pk;
    if (changed->version <= 3) {
      log_error(_("You can't change the expiration date of a v3 key\n"));
      return 0;
    }
  }
  k.main_pk->expires = selected ? k.main_pk->expires : expires;
  for (key_node* node = pub_keyblock; node; node = node->next)
    if (node->pkt->pkttype == PKT_PUBLIC_SUBKEY && (node->user_flag & MARK_SELECTED_KEY))
      node->pkt->pkt.public_key->expires = expires;

  for (expiry_target* t = targets.get(); t->sig; t++) {
    // Looked up before the remake: the old public signature is what the
    // secret copy is recognised by.
    key_node* sec_copy = secret_copy(sec_keyblock, *t, t->sig->pkt->pkt.signature);
    if (!sec_copy) log_info(_("No corresponding signature in secret ring\n"));
    public_key* subpk = t->subkey ? t->subkey->pkt->pkt.public_key : nullptr;
    signature* sig = nullptr;
    int rc = remake(t->sig, &k, t->uid ? t->uid->pkt->pkt.user_id : nullptr, subpk,
                    keygen_expiry_cb, subpk ? subpk : k.main_pk, &sig);
    if (rc) {
      log_error("make_keysig_packet failed: %s\n", error_code_text(rc));
      return 0;
    }
    if (sec_copy) replace_signature(sec_copy, copy_signature(nullptr, sig));
  }
  keyedit_update_trust = 1;
  return 1;
}

int keyedit_primary_uid_cb(signature* sig, void* opaque) {
  (void)delete_subpkt(sig->hashed, SIGSUBPKT_PRIMARY_UID);  // none may be left over
  (void)delete_subpkt(sig->unhashed, SIGSUBPKT_PRIMARY_UID);
  if (opaque) {
    const uint8_t one = 1;
    build_sig_subpkt(sig, SIGSUBPKT_PRIMARY_UID, &one, 1);
  }
  return 0;
}

int keyedit_set_primary_uid(key_node* pub_keyblock, key_node* sec_keyblock) {
  if (keyedit_count_selected_uids(pub_keyblock) != 1) {
    tty_printf(_("Please select exactly one user ID.\n"));
    return 0;
  }
  edit_keys k{};
  if (!open_keys(&k, pub_keyblock, sec_keyblock)) return 0;
  // Names and photo IDs each have their own primary one: the other kind
  // keeps its flag.
  uid_kind kind = uid_kind::names;
  for (key_node* node = pub_keyblock; node; node = node->next)
    if (node->pkt->pkttype == PKT_USER_ID && (node->user_flag & MARK_SELECTED_UID) &&
        node->pkt->pkt.user_id->attribute_data)
      kind = uid_kind::photos;
  return edit_selfsigs(&k, true, kind, primary_step, nullptr);
}

int keyedit_set_preferences(key_node* pub_keyblock, key_node* sec_keyblock) {
  edit_keys k{};
  if (!open_keys(&k, pub_keyblock, sec_keyblock, true)) return 0;
  return edit_selfsigs(&k, false, uid_kind::any, prefs_step, nullptr);
}

int keyedit_set_keyserver_url(const char* url, key_node* pub_keyblock, key_node* sec_keyblock) {
  edit_keys k{};
  if (!open_keys(&k, pub_keyblock, sec_keyblock, true)) return 0;
  xptr<char> answer;
  url = command_text(url, "keyedit.add_keyserver", _("Enter your preferred keyserver URL: "),
                     &answer);
  if (!url) return 0;
  xptr<char> uri;
  if (ascii_strcasecmp(url, "none")) {
    keyserver_spec* spec = keyserver_spec_parse(url, 1, nullptr, 0);
    if (!spec) {
      log_error(_("could not parse keyserver URL\n"));
      return 0;
    }
    uri.reset(xstrdup(spec->uri));
    keyserver_spec_free(spec);
  }
  keyserver_args a{uri.get()};
  return edit_selfsigs(&k, false, uid_kind::any, keyserver_step, &a);
}

int keyedit_set_notation(const char* text, key_node* pub_keyblock, key_node* sec_keyblock) {
  edit_keys k{};
  if (!open_keys(&k, pub_keyblock, sec_keyblock, true)) return 0;
  xptr<char> answer;
  text = command_text(text, "keyedit.add_notation", _("Enter the notation: "), &answer);
  if (!text) return 0;
  bool remove_all = !ascii_strcasecmp(text, "none") || !ascii_strcasecmp(text, "-");
  notation_ptr nn(remove_all ? nullptr : notation_from_text(text, 0));
  if (!remove_all && !nn) return 0;  // the parser said why
  notation_args a{nn.get()};
  return edit_selfsigs(&k, false, uid_kind::any, notation_step, &a);
}
}  // namespace ovk
