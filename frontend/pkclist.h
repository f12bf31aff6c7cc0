// Recipients of a message and the trust decisions made before a key is
// used: the recipient list built from names, groups, always-encrypt-to
// keys, the default recipient or names typed at a prompt; the algorithm
// all recipients accept (preference intersection); whether an algorithm may
// be used in the compliance mode; whether every recipient reads MDC data;
// and whether a key of limited validity may be encrypted to.
//
// Ownership: a recipient_list owns its nodes and their public keys and is
// freed with free_recipient_list. build_recipient_list hands a list out
// only on success; on failure it has freed everything it collected.
#pragma once

#include <cstdint>
#include <memory>

#include "openpgp/kbnode.h"
#include "openpgp/packet.h"
#include "runtime/strgutil.h"

namespace ovk {

// Flags of a recipient name (string_list flags word).
inline constexpr unsigned RECIPIENT_NAME_ENCRYPT_TO = 1;  // encrypt-to, hidden-encrypt-to
inline constexpr unsigned RECIPIENT_NAME_HIDDEN = 2;      // hidden-recipient, hidden-encrypt-to

// Flag of a recipient_list node: the session-key packet names no key ID.
inline constexpr unsigned RECIPIENT_HIDDEN = 0x01;

struct recipient_list {
  recipient_list* next;
  public_key* pk;  // owned
  unsigned flags;  // RECIPIENT_HIDDEN
};

// Frees every node and its key; NULL allowed.
void free_recipient_list(recipient_list* list);
struct recipient_list_deleter {
  void operator()(recipient_list* list) const { free_recipient_list(list); }
};
using recipient_list_ptr = std::unique_ptr<recipient_list, recipient_list_deleter>;

// Turns `names` (flags RECIPIENT_NAME_*) into usable keys of `usage`
// (PUBKEY_USAGE_ENCRYPT). New nodes go to the head, so the list is in
// reverse order of addition. 0 with *out set, or the error code of the
// first recipient that could not be used (ERR_UNUSABLE_PUBLIC_KEY for a
// disabled or untrusted one), or ERR_NO_SUCH_USER_ID when nobody was
// accepted. Without explicit recipients and outside batch mode the user
// is asked for names.
[[nodiscard]] int build_recipient_list(string_list* names, recipient_list** out, unsigned usage);

// The algorithm of `preftype` (PREFTYPE_SYM, _HASH, _ZIP) that every key
// in `list` accepts: `request` when it is acceptable (-1 for none), else
// the first acceptable personal preference, else the one with the lowest
// preference score (lowest id on a tie). `hint` is the minimum digest
// length in bytes a DSA signer needs, or 0. -1 when nothing is acceptable
// or the list is empty.
int choose_algo_from_prefs(recipient_list* list, int preftype, int request, unsigned hint);

// 1 when the compliance mode allows the algorithm and it is available; for
// digests also when it meets the length hint. Else 0.
int pref_algo_allowed(int preftype, int algo, unsigned hint);

// 1 when every key of a non-empty list announces the MDC feature.
int recipients_support_mdc(recipient_list* list);

// A new copy of the default-recipient option, or with
// default-recipient-self "0x" and the default secret key's fingerprint;
// NULL when neither applies (or that key is not found).
char* default_recipient_name();

// ---- trust decisions before use ----

// Whether `pk`, of validity word `validity` (trustdb_key_validity), may be
// encrypted to: 1 yes, 0 no. Below marginal the user is asked, except in
// batch mode, which refuses. A revoked or expired validity is refused
// with an error: key lookup should not offer such keys, but a key ring
// can still hold them.
int confirm_recipient_trust(public_key* pk, unsigned validity);

// Bits of opt.verify_options read here.
inline constexpr uint32_t VERIFY_SHOW_PHOTOS = 0x01;
inline constexpr uint32_t VERIFY_PKA_TRUST_INCREASE = 0x100;

// After a signature was verified: warns how far its key can be trusted
// (status lines TRUST_*, KEYREVOKED, PKA_TRUST_*). 0, ERR_BAD_SIGNATURE
// when the key is explicitly not trusted, ERR_PUBLIC_KEY_NOT_FOUND when
// the key cannot be found again.
[[nodiscard]] int check_signature_key_trust(signature* sig);

// Logs the reasons of the revocation of `pk` (mode 0, a key or subkey;
// a subkey without one of its own shows the whole key's) or of its whole
// key (mode 1). Missing data ends it quietly.
void print_revocation_reason(public_key* pk, int mode);
// The same over a key block at hand (the key ring's block of `pk`).
void show_block_revocation_reason(key_node* keyblock, public_key* pk, int mode);

}  // namespace ovk
