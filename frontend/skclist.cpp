// Signer selection (frontend/skclist.h).
#include "frontend/skclist.h"

#include <cstring>

#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey-name.h"
#include "openpgp/getkey.h"
#include "openpgp/keyid.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// The key sits in zeroed secure memory, and the wanted usage is filled in before the lookup gets
// the object. The field is 8 bits wide, so usage bits above 0xFF would be lost.
secret_key_ptr new_secret_key(unsigned usage) {
  secret_key_ptr sk(static_cast<secret_key*>(xmalloc_secure_zeroed(sizeof(secret_key))));
  sk->wanted_usage = static_cast<uint8_t>(usage);
  return sk;
}

// With a faked random generator only keys made for testing may sign.
bool refused_by_faked_rng(secret_key* sk) {
  // The public key block is looked up only while the generator is faked; in a normal run the first
  // test already ends the check.
  if (!random_is_faked() || key_has_insecure_user_id(sk)) return false;
  log_info(_("key is not flagged as insecure - can't use it with the faked RNG!\n"));
  return true;
}

// Takes over the key and makes the new node the head of the caller's list. The zeroed allocation
// is what gives mark its starting 0.
void add_signer(signer_list** list, secret_key_ptr sk) {
  auto* s = static_cast<signer_list*>(xmalloc_zeroed(sizeof(signer_list)));
  s->sk = sk.release();
  s->next = *list;
  *list = s;
}

int default_signer(signer_list** out, int unlock, unsigned usage) {
  secret_key_ptr sk = new_secret_key(usage);
  // A null name asks for the default key. Here unlock goes straight to the lookup, while
  // build_signer_list unlocks named keys in a step of its own.
  int rc = getkey_find_seckey_by_name(sk.get(), nullptr, unlock);
  if (rc) {
    log_error(_("no default secret key: %s\n"), error_code_text(rc));
    return rc;
  }
  rc = pubkey_check_algo_usage(sk->pubkey_algo, int(usage));
  if (rc) {
    log_error(_("invalid default secret key: %s\n"), error_code_text(rc));
    return rc;
  }
  if (refused_by_faked_rng(sk.get())) {
    log_error(_("no valid signators\n"));
    return ERR_NO_SUCH_USER_ID;
  }
  add_signer(out, std::move(sk));
  return 0;
}

bool named_earlier(string_list* names, string_list* entry) {
  // The walk stops at the entry itself, compared by address, so the first occurrence is kept: in
  // "a", "b", "a" only the third is a duplicate. The entry must be a node of this list, or the
  // loop runs off its end.
  for (string_list* e = names; e != entry; e = e->next)
    if (!strcmp(e->text, entry->text)) return true;
  return false;
}

}  // namespace

void free_signer_list(signer_list* list) {
  while (list) {
    signer_list* next = list->next;
    free_secret_key(list->sk);
    xfree(list);
    list = next;
  }
}

int key_has_insecure_user_id(secret_key* sk) {
  // The search is case-sensitive, which is why one marker is listed in two spellings;
  // "(Insecure!)" would match neither.
  static const char* const markers[] = {"(insecure!)", "not secure", "do not use", "(INSECURE!)"};
  uint32_t kid[2];
  keyid_from_secret_key(sk, kid);
  kbnode_ptr kb(getkey_find_pubkeyblock(kid));
  for (key_node* n = kb.get(); n; n = n->next) {
    if (n->pkt->pkttype != PKT_USER_ID) continue;
    user_id* uid = n->pkt->pkt.user_id;
    if (uid->attribute_data) continue;
    for (const char* m : markers)
      if (memmem(uid->name, size_t(uid->len), m, strlen(m))) return 1;
  }
  return 0;
}

int build_signer_list(string_list* names, signer_list** out, int unlock, unsigned usage) {
  if (!out) return ERR_INVALID_ARGUMENT;
  signer_list_ptr list;
  signer_list* raw = nullptr;
  if (!names) {
    int rc = default_signer(&raw, unlock, usage);
    if (rc) return rc;
    *out = raw;
    return 0;
  }
  int rc = 0;
  for (string_list* e = names; e; e = e->next) {
    if (named_earlier(names, e)) {
      log_info(_("skipped \"%s\": duplicated\n"), e->text);
      // A duplicate counts as a success, so it also clears the error an earlier name left behind.
      rc = 0;
      continue;
    }
    secret_key_ptr sk = new_secret_key(usage);
    // Looked up without unlocking, so a key that is already in the list is dropped before
    // unlock_secret_key runs for it again.
    rc = getkey_find_seckey_by_name(sk.get(), e->text, 0);
    if (rc) {
      log_error(_("skipped \"%s\": %s\n"), e->text, error_code_text(rc));
      continue;
    }
    bool present = false;
    // Different names can lead to the same key, which named_earlier cannot notice, so the keys
    // themselves are compared; 0 means equal.
    for (signer_list* s = list.get(); s; s = s->next)
      if (!compare_secret_keys(s->sk, sk.get())) present = true;
    if (present) {
      log_info(_("skipped: secret key already present\n"));
      continue;
    }
    if (unlock && (rc = unlock_secret_key(sk.get(), 0)) != 0) {
      log_error(_("skipped \"%s\": %s\n"), e->text, error_code_text(rc));
      continue;
    }
    rc = pubkey_check_algo_usage(sk->pubkey_algo, int(usage));
    if (rc) {
      log_error(_("skipped \"%s\": %s\n"), e->text, error_code_text(rc));
      continue;
    }
    // A refusal leaves rc at 0; if no other key was collected, the check after the loop turns that
    // into ERR_NO_SUCH_USER_ID.
    if (refused_by_faked_rng(sk.get())) continue;
    // Ownership leaves the smart pointer while the head changes and returns with the new head, so
    // the nodes never have two owners.
    raw = list.release();
    add_signer(&raw, std::move(sk));
    list.reset(raw);
  }
  if (!list && !rc) {
    log_error(_("no valid signators\n"));
    return ERR_NO_SUCH_USER_ID;
  }
  // An error from the last name discards the keys collected before it: list frees them on return
  // and *out stays untouched.
  if (rc) return rc;
  *out = list.release();
  return 0;
}

}  // namespace ovk
