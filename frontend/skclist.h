// Signers: the secret keys that sign, made from the local-user names or,
// without any, the default secret key.
//
// Ownership: a signer_list owns its nodes and their secret keys (secure
// pool) and is freed with free_signer_list. build_signer_list hands a list
// out only on success.
#pragma once

#include <memory>

#include "openpgp/packet.h"
#include "runtime/strgutil.h"

namespace ovk {

struct signer_list {
  signer_list* next;
  secret_key* sk;  // owned
  int mark;        // for the caller; 0 when built
};

// Frees every node and its key; NULL allowed.
void free_signer_list(signer_list* list);
struct signer_list_deleter {
  void operator()(signer_list* list) const { free_signer_list(list); }
};
using signer_list_ptr = std::unique_ptr<signer_list, signer_list_deleter>;

// The keys for `names` (NULL: the default key) usable for `usage`
// (PUBKEY_USAGE_SIGN for signing), unlocked when `unlock` is set. Keys go
// to the head, so the list is in reverse order of the names. A failing
// name is logged and the next one tried; the outcome is that of the last
// name: its error code (no list), or 0 with the keys collected, or
// ERR_NO_SUCH_USER_ID when none was.
[[nodiscard]] int build_signer_list(string_list* names, signer_list** out, int unlock,
                                    unsigned usage);

// 1 when a user ID (not an attribute) of the key's public block contains
// one of the insecure markers; 0 else, also when there is no block.
int key_has_insecure_user_id(secret_key* sk);

}  // namespace ovk
