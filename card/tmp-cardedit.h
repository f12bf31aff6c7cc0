// Stand-ins for the card-key steps of key management that are not built
// yet: each fails with a clear error naming the missing step.
#pragma once

#include <cstddef>

namespace ovk {

struct key_node;
struct secret_key;

// Sends an unprotected RSA secret key to card slot `keyno`: the error code
// of the card's key write.
[[nodiscard]] int write_rsa_key_to_card(secret_key* sk, int keyno);
// Makes a key in card slot `keyno` (1-3) of the card `serialno` and adds
// it as a subkey to both blocks: 1 when one was added, else 0.
int card_subkey_generate(key_node* pub_keyblock, key_node* sec_keyblock, int keyno,
                         const char* serialno);

}  // namespace ovk
