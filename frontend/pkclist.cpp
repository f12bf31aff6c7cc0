// Recipient selection and algorithm preferences (frontend/pkclist.h).
#include "frontend/pkclist.h"

#include <bitset>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/md.h"
#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "frontend/misc.h"
#include "frontend/status.h"
#include "keymgmt/photoid.h"
#include "openpgp/keylist.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey-name.h"
#include "openpgp/getkey.h"
#include "openpgp/keyid.h"
#include "openpgp/trustdb.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// Under the modes tested here hidden recipients are refused; in any other mode refuse_hidden
// returns without a message and the compliance setting stays as it is.
bool compliance_cannot_hide() {
  return opt.compliance == COMPLIANCE_PGP2 || opt.compliance == COMPLIANCE_PGP6 ||
         opt.compliance == COMPLIANCE_PGP7 || opt.compliance == COMPLIANCE_PGP8;
}

// The PGP 2.x modes cannot hide key IDs: say so and fall back.
void refuse_hidden(const char* option) {
  if (!compliance_cannot_hide()) return;
  log_info(_("you may not use %s while in %s mode\n"), option, compliance_option_name());
  compliance_fallback();
}

// The group named `name` when it has members.
const group_entry* find_group(const char* name) {
  // Names compare without regard to ASCII case and the first match decides. A group without
  // members yields NULL, so its name is then looked up like an ordinary user ID.
  for (const group_entry* g = opt.groups; g; g = g->next)
    if (!ascii_strcasecmp(g->name, name)) return g->members ? g : nullptr;
  return nullptr;
}

// Every entry, or the members of the group it names, with its flags; in
// reverse order, as the entries are put at the head.
string_list* expand_groups(string_list* names) {
  // Each member takes the flags of the entry that named the group, so a hidden group name hides
  // all its members. Members are not expanded again here. With entries a, g and g = x, y the
  // result is y, x, a; add_recipient reverses once more, which brings the recipients back to the
  // order given.
  string_list* out = nullptr;
  for (string_list* e = names; e; e = e->next) {
    const group_entry* g = find_group(e->text);
    if (g) {
      for (string_list* m = g->members; m; m = m->next)
        string_list_prepend(&out, m->text)->flags = e->flags;
    } else {
      string_list_prepend(&out, e->text)->flags = e->flags;
    }
  }
  return out;
}

// `reason` carries its own trailing space because it is used as the prefix of the name: "10 " and
// "alice" make "10 alice".
void inv_recp(const char* reason, const char* name) {
  emit_status_escaped_with_prefix(STATUS_INV_RECP, reason, name, strlen(name), 0);
}

// A named recipient that was not found or cannot be used ends the call.
int skipped(const char* name, int rc) {
  log_error(_("%s: skipped: %s\n"), name, error_code_text(rc));
  inv_recp("0 ", name);
  return rc;
}

// The key for `name`, checked for `usage`. *found tells a usage failure
// from a failed lookup.
int lookup_recipient(const char* name, unsigned usage, int include_unusable, public_key_ptr* out,
                     bool* found) {
  public_key_ptr pk(static_cast<public_key*>(xmalloc_zeroed(sizeof(public_key))));
  // The usage has to be in the key before the lookup, as no argument of the lookup call carries
  // it.
  pk->wanted_usage = static_cast<uint8_t>(usage);
  *found = false;
  int rc = getkey_find_pubkey_by_name(pk.get(), name, nullptr, nullptr, include_unusable);
  if (rc) return rc;
  *found = true;
  // The key exists by now, so *found is already true when this check fails. On either failure *out
  // stays untouched and `pk` frees the key.
  rc = pubkey_check_algo_usage(pk->pubkey_algo, int(usage));
  if (rc) return rc;
  *out = std::move(pk);
  return 0;
}

// Compares the keys themselves (0 means equal), not the names, so two user IDs of one key lead to
// a single recipient.
bool already_listed(recipient_list* list, const public_key* pk) {
  for (recipient_list* r = list; r; r = r->next)
    if (!compare_public_keys(r->pk, pk)) return true;
  return false;
}

// Takes over the key: after release() the new node is its only owner, until free_recipient_list
// frees both. The node becomes the head, so the list runs from the newest to the oldest.
void add_recipient(recipient_list** list, public_key_ptr pk, unsigned flags) {
  auto* r = static_cast<recipient_list*>(xmalloc_zeroed(sizeof(recipient_list)));
  r->pk = pk.release();
  r->flags = flags;
  r->next = *list;
  *list = r;
}

void show_current_recipients(recipient_list* list) {
  tty_printf("\n");
  tty_printf(_("Current recipients:\n"));
  for (recipient_list* r = list; r; r = r->next) {
    public_key* pk = r->pk;
    uint32_t kid[2];
    keyid_from_public_key(pk, kid);
    tty_printf("%4u%c/%s %s \"", public_key_nbits(pk), pubkey_algo_letter(pk->pubkey_algo),
               keystr(kid), date_string_from_public_key(pk));
    // The user ID the lookup matched is preferred. Without one the name comes from the user ID
    // cache, or from its "not found" text, so something is always printed between the quotes.
    // Names are passed with their length.
    if (pk->lookup_uid) {
      tty_print_utf8(pk->lookup_uid->name, size_t(pk->lookup_uid->len));
    } else {
      size_t n = 0;
      const char* uid = getkey_user_id_cache_find(kid, &n);
      if (!uid) uid = getkey_user_id_not_found(&n);
      tty_print_utf8(uid, n);
    }
    tty_printf("\"\n");
  }
}

// Without explicit recipients and outside batch mode: names are asked
// for until an empty answer. Returns whether any recipient was accepted.
bool ask_for_recipients(recipient_list** list, unsigned usage) {
  xptr<char> def(default_recipient_name());
  bool use_default = def != nullptr;
  if (!def) tty_printf(_("You did not specify a user ID. (you may use \"-r\")\n"));
  // Encrypt-to keys collected before the questions count as recipients, so an empty first answer
  // is accepted when there are some.
  bool any = *list != nullptr;
  string_list_ptr backlog;
  for (;;) {
    xptr<char> answer;
    bool from_default = false;
    // While use_default stays true after an accepted default, the next round moves out an already
    // empty `def`, gets no answer and ends the loop without a prompt. A default that is a group or
    // fails its lookup clears the flag, and the user is asked instead.
    if (use_default) {
      // Offered once; afterwards the loop ends.
      answer = std::move(def);
      from_default = answer != nullptr;
    } else if (backlog) {
      // string_list_pop changes the head pointer, so ownership is taken out of `backlog` for the
      // call and the new head is put back afterwards.
      string_list* head = backlog.release();
      answer.reset(string_list_pop(&head));
      backlog.reset(head);
    } else {
      show_current_recipients(*list);
      answer.reset(prompt_get_line_utf8("pklist.user_id.enter",
                                        _("\nEnter the user ID.  End with an empty line: ")));
      if (answer) trim_whitespace(answer.get());
      prompt_erase("pklist.user_id.enter");
    }
    if (!answer || !*answer) break;

    // Names from the backlog pass through here too, so a member that is itself a group is replaced
    // by its own members, unlike in expand_groups.
    if (const group_entry* g = find_group(answer.get())) {
      string_list* head = backlog.release();
      for (string_list* m = g->members; m; m = m->next) string_list_prepend(&head, m->text);
      backlog.reset(head);
      // The members are asked about next, also when the group came from
      // the default recipient.
      use_default = false;
      continue;
    }

    public_key_ptr pk;
    bool found;
    if (lookup_recipient(answer.get(), usage, 0, &pk, &found)) {
      if (!found) tty_printf(_("No such user ID.\n"));
      use_default = false;
      continue;
    }
    // The default recipient is the user's own setting and is added without the validity check and
    // the trust question that typed names go through.
    if (from_default) {
      if (already_listed(*list, pk.get()))
        log_info(_("skipped: public key already set as default recipient\n"));
      else
        add_recipient(list, std::move(pk), 0);
      any = true;
      continue;
    }
    // The validity word holds flag bits beside the trust level, so the disabled bit is tested by
    // mask before confirm_recipient_trust judges the rest.
    unsigned validity = trustdb_key_validity(pk.get(), pk->lookup_uid);
    if (validity & OWNERTRUST_FLAG_DISABLED) {
      tty_printf(_("Public key is disabled.\n"));
      use_default = false;
      continue;
    }
    if (!confirm_recipient_trust(pk.get(), validity)) {
      use_default = false;
      continue;
    }
    if (already_listed(*list, pk.get()))
      log_info(_("skipped: public key already set\n"));
    else
      add_recipient(list, std::move(pk), 0);
    // A key that was already listed counts as accepted as well.
    any = true;
  }
  return any;
}

// The explicit recipients, in list order; the first that cannot be used
// fails the call.
int add_explicit_recipients(string_list* names, recipient_list** list, unsigned usage, bool* any) {
  for (string_list* e = names; e; e = e->next) {
    // build_list has handled these entries already, by rules of their own.
    if (unsigned(e->flags) & RECIPIENT_NAME_ENCRYPT_TO) continue;
    public_key_ptr pk;
    bool found;
    int rc = lookup_recipient(e->text, usage, 0, &pk, &found);
    if (rc) return skipped(e->text, rc);
    // Trust is judged for the user ID that matched the name, not for the key as a whole.
    unsigned validity = trustdb_key_validity(pk.get(), pk->lookup_uid);
    if (validity & OWNERTRUST_FLAG_DISABLED) {
      log_info(_("%s: skipped: public key is disabled\n"), e->text);
      inv_recp("0 ", e->text);
      return ERR_UNUSABLE_PUBLIC_KEY;
    }
    // The status line tells the two refusals apart, "0 " for a disabled key and "10 " for an
    // untrusted one, while both return the same error code.
    if (!confirm_recipient_trust(pk.get(), validity)) {
      inv_recp("10 ", e->text);
      return ERR_UNUSABLE_PUBLIC_KEY;
    }
    // The first node of a key wins: if it is listed openly as an encrypt-to key, naming it again
    // as a hidden recipient does not hide it.
    if (already_listed(*list, pk.get()))
      log_info(_("%s: skipped: public key already present\n"), e->text);
    else
      add_recipient(list, std::move(pk), (e->flags & RECIPIENT_NAME_HIDDEN) ? RECIPIENT_HIDDEN : 0);
    *any = true;
  }
  return 0;
}

// Collects in two steps: first the encrypt-to keys, then either the explicit names, the default
// recipient (batch mode) or the names typed by the user. On failure *list may already hold nodes,
// which the caller has to free.
int build_list(string_list* names, recipient_list** list, unsigned usage) {
  bool explicit_given = false;
  for (string_list* e = names; e; e = e->next) {
    if (!(e->flags & RECIPIENT_NAME_ENCRYPT_TO)) {
      explicit_given = true;
      if (e->flags & RECIPIENT_NAME_HIDDEN) refuse_hidden("--hidden-recipient");
      continue;
    }
    // Encrypt-to keys make sense only when encrypting, and the option can switch them off; they
    // are then passed over before any lookup, so a missing one causes no error.
    if (!(usage & PUBKEY_USAGE_ENCRYPT) || opt.no_encrypt_to) continue;
    public_key_ptr pk;
    bool found;
    // include_unusable is 1 here and no validity or trust question follows: these keys come from
    // the user's configuration. A failed lookup still ends the call.
    int rc = lookup_recipient(e->text, usage, 1, &pk, &found);
    if (rc) return skipped(e->text, rc);
    if (already_listed(*list, pk.get())) {
      log_info(_("%s: skipped: public key already present\n"), e->text);
      continue;
    }
    bool hidden = e->flags & RECIPIENT_NAME_HIDDEN;
    add_recipient(list, std::move(pk), hidden ? RECIPIENT_HIDDEN : 0);
    if (hidden) refuse_hidden("--hidden-encrypt-to");
  }

  // Encrypt-to keys alone do not set this. In batch mode, with no explicit name and no default
  // recipient, the call therefore fails even if *list is not empty; only ask_for_recipients lets
  // them suffice.
  bool any = false;
  if (explicit_given) {
    int rc = add_explicit_recipients(names, list, usage, &any);
    if (rc) return rc;
  } else if (opt.batch) {
    // The string is a fresh copy owned by `def`. No default leaves `any` false and leads to the
    // "no valid addressees" error below.
    xptr<char> def(default_recipient_name());
    if (def) {
      public_key_ptr pk;
      bool found;
      int rc = lookup_recipient(def.get(), usage, 1, &pk, &found);
      if (rc) {
        if (!found) log_error(_("unknown default recipient \"%s\"\n"), def.get());
        return rc;
      }
      if (already_listed(*list, pk.get()))
        log_info(_("skipped: public key already set as default recipient\n"));
      else
        add_recipient(list, std::move(pk), 0);
      any = true;
    }
  } else {
    any = ask_for_recipients(list, usage);
  }
  if (!any) {
    log_error(_("no valid addressees\n"));
    emit_status_text(STATUS_NO_RECP, "0");
    return ERR_NO_SUCH_USER_ID;
  }
  return 0;
}

}  // namespace

// The successor is read before the node is freed, as the node's memory may not be touched
// afterwards.
void free_recipient_list(recipient_list* list) {
  while (list) {
    recipient_list* next = list->next;
    free_public_key(list->pk);
    xfree(list);
    list = next;
  }
}

int build_recipient_list(string_list* names, recipient_list** out, unsigned usage) {
  if (!out) return ERR_INVALID_ARGUMENT;
  // `expanded` lives until the end of the function, so build_list can read it throughout. It stays
  // NULL without groups or names, and then `names` itself is used.
  string_list_ptr expanded(opt.groups ? expand_groups(names) : nullptr);
  recipient_list_ptr list;
  recipient_list* raw = nullptr;
  int rc = build_list(expanded ? expanded.get() : names, &raw, usage);
  // Ownership is taken before rc is looked at, so the return on failure frees every node collected
  // so far and *out keeps its old value.
  list.reset(raw);
  if (rc) return rc;
  *out = list.release();
  return 0;
}

int pref_algo_allowed(int preftype, int algo, unsigned hint) {
  // Preference values are single bytes; anything outside that range is refused before the tables
  // of algorithms are asked.
  if (algo < 0 || algo > 255) return 0;
  switch (preftype) {
    case PREFTYPE_SYM:
      if (opt.compliance == COMPLIANCE_PGP6 && (algo < 1 || algo > 3)) return 0;
      // Leaves the ids 1 to 3 and 7 to 10; 4, 5 and 6 fall in the gap.
      if (opt.compliance == COMPLIANCE_PGP7 && (algo < 1 || (algo > 3 && algo < 7) || algo > 10))
        return 0;
      return algo != 0 && cipher_check_algo(algo) == 0;
    case PREFTYPE_HASH: {
      if (hint) {
        unsigned len = unsigned(md_algo_digest_len(algo));
        // A hint of 20 without the DSA2 flag demands a digest of exactly 20 bytes, so a 32-byte
        // one is refused. With the flag, or with a larger hint, longer digests pass: hint 32
        // refuses 20 bytes and accepts 32 or 64.
        if (hint == 20 && !(opt.flags & OPT_FLAG_DSA2) ? len != 20 : len < hint) return 0;
      }
      if ((opt.compliance == COMPLIANCE_PGP6 || opt.compliance == COMPLIANCE_PGP7) &&
          (algo < 1 || algo > 3))
        return 0;
      if (opt.compliance == COMPLIANCE_PGP8 && (algo < 1 || algo > 3) && algo != 8) return 0;
      return algo != 0 && md_check_algo(algo) == 0;
    }
    // Unlike the ciphers and digests, id 0 is a valid choice here: it means uncompressed.
    case PREFTYPE_ZIP:
      if ((opt.compliance == COMPLIANCE_PGP6 || opt.compliance == COMPLIANCE_PGP7) && algo > 1)
        return 0;
      return compress_algo_test(algo) == 0;
    default:
      return 0;
  }
}

int choose_algo_from_prefs(recipient_list* list, int preftype, int request, unsigned hint) {
  if (!list) return -1;
  // 32-bit scores: a few thousand recipients with full lists stay far
  // from wrapping.
  uint32_t scores[256] = {};
  // Starts with every id set and is cut down by each key's mask, so a bit survives only if all
  // recipients accept that algorithm. The scores are kept apart, because an id liked by one key
  // may be missing from another's list.
  std::bitset<256> acceptable;
  acceptable.set();
  for (recipient_list* r = list; r; r = r->next) {
    public_key* pk = r->pk;
    std::bitset<256> mask;
    bool pgp2_key = opt.compliance == COMPLIANCE_PGP2 && pk->version <= 3 &&
                    pk->selfsig_version <= 3;
    // The algorithm an OpenPGP implementation must support counts as accepted even when the key
    // does not list it; -1 means there is none left to add.
    int implicit = -1;
    if (preftype == PREFTYPE_SYM) implicit = pgp2_key ? CIPHER_ALGO_IDEA : CIPHER_ALGO_3DES;
    if (preftype == PREFTYPE_HASH) implicit = pgp2_key ? DIGEST_ALGO_MD5 : DIGEST_ALGO_SHA1;
    if (preftype == PREFTYPE_ZIP) implicit = 0;
    const pref_item* prefs = pk->lookup_uid ? pk->lookup_uid->preferences : pk->preferences;
    uint32_t w = 1;
    for (const pref_item* p = prefs; p && p->type; p++) {
      if (p->type != preftype) continue;
      // The score is the rank in the key's own list, summed over the keys; low is good. If one key
      // lists ciphers 9, 7 and another 7, 9, both ids score 3, and the lower id 7 is chosen.
      scores[p->value] += w;
      mask.set(p->value);
      w++;
      if (p->value == implicit) implicit = -1;
    }
    if (w == 1 && preftype == PREFTYPE_ZIP) {
      // Nothing said: ZIP first, then uncompressed.
      scores[1] = 1;
      scores[0] = 2;
      mask.set(0);
      mask.set(1);
    }
    // An unlisted implicit algorithm ranks behind everything listed: after two entries w is 3, so
    // it adds 3.
    if (implicit >= 0) {
      scores[implicit] += w;
      mask.set(size_t(implicit));
    }
    acceptable &= mask;
  }

  // The range test comes first because indexing the bitset outside 0 to 255 is undefined; it also
  // lets the "none" value -1 fall through.
  if (request >= 0 && request < 256 && acceptable[size_t(request)] &&
      pref_algo_allowed(preftype, request, hint))
    return request;

  const pref_item* personal = preftype == PREFTYPE_SYM    ? opt.personal_cipher_prefs
                              : preftype == PREFTYPE_HASH ? opt.personal_digest_prefs
                              : preftype == PREFTYPE_ZIP  ? opt.personal_compress_prefs
                                                          : nullptr;
  // The sender's own order decides here and the scores are ignored: the first entry all recipients
  // accept wins.
  for (const pref_item* p = personal; p && p->type; p++)
    if (acceptable[p->value] && pref_algo_allowed(preftype, p->value, hint)) return p->value;

  int best = -1;
  for (int a = 0; a < 256; a++) {
    if (!scores[a] || !acceptable[size_t(a)] || !pref_algo_allowed(preftype, a, hint)) continue;
    // The strict comparison keeps the earlier, lower id on a tie.
    if (best < 0 || scores[a] < scores[best]) best = a;
  }
  // SHA-1 is no worse for anyone who also accepts MD5.
  if (preftype == PREFTYPE_HASH && best == DIGEST_ALGO_MD5 && acceptable[DIGEST_ALGO_SHA1])
    best = DIGEST_ALGO_SHA1;
  return best;
}

int recipients_support_mdc(recipient_list* list) {
  if (!list) return 0;
  for (recipient_list* r = list; r; r = r->next) {
    public_key* pk = r->pk;
    // The features of the matched user ID take precedence; the key's own flag is read only when no
    // user ID was matched. One key without the feature settles the answer.
    bool mdc = pk->lookup_uid ? (pk->lookup_uid->uid_flags & UID_FLAG_MDC) != 0 : pk->mdc != 0;
    if (!mdc) return 0;
  }
  return 1;
}

char* default_recipient_name() {
  if (opt.def_recipient) return xstrdup(opt.def_recipient);
  if (!opt.def_recipient_self) return nullptr;
  // The structure may come to hold secret key material, hence secure memory. It is freed on both
  // paths; only the public fingerprint leaves the function.
  auto* sk = static_cast<secret_key*>(xmalloc_secure_zeroed(sizeof(secret_key)));
  int rc = getkey_find_seckey_by_name(sk, nullptr, 0);
  char* name = nullptr;
  if (!rc) {
    uint8_t fpr[MAX_FINGERPRINT_LEN];
    size_t n = 0;
    fingerprint_from_secret_key(sk, fpr, &n);
    // Two characters for "0x", two per fingerprint byte and the final NUL: a 20-byte fingerprint
    // takes 43 bytes.
    name = static_cast<char*>(xmalloc(2 + 2 * n + 1));
    memcpy(name, "0x", 2);
    bin2hex(fpr, n, name + 2);
  }
  free_secret_key(sk);
  return name;
}

}  // namespace ovk
