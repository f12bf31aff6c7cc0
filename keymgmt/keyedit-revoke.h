// Revocations and removals in the key editor: revoking one's own
// certifications, user IDs, subkeys or the whole key (a revocation
// signature joins the public key block), and deleting signatures, user
// IDs and subkeys or cleaning the user IDs (nodes leave both blocks).
//
// Everything changes the key blocks in memory only; "save" writes them.
// A failed signature ends its command and keeps what was already added.
#pragma once

#include "openpgp/kbnode.h"

namespace ovk {

// "revsig": one's own certifications on the selected user IDs (all when
// none is selected), each asked for. 1 when a revocation was added.
int keyedit_revoke_certifications(key_node* keyblock);
// The whole key (class 0x20). 1 when added.
int keyedit_revoke_key(key_node* keyblock, key_node* sec_keyblock);
// The selected subkeys (class 0x28). 1 when one was added.
int keyedit_revoke_subkeys(key_node* keyblock, key_node* sec_keyblock);
// The selected user IDs (class 0x30). 1 when one was added.
int keyedit_revoke_user_ids(key_node* keyblock, key_node* sec_keyblock);
// "delsig" on the selected user IDs; the number of signatures deleted.
int keyedit_delete_certifications(key_node* keyblock);
// The selected user IDs with their signatures, from both blocks
// (`sec_keyblock` may be NULL).
void keyedit_delete_user_ids(key_node* keyblock, key_node* sec_keyblock);
// The selected subkeys with their signatures, from both blocks.
void keyedit_delete_subkeys(key_node* keyblock, key_node* sec_keyblock);
// "clean" (self_only 0) and "minimize" (1) on the selected user IDs (all
// when none is selected). 1 when anything changed.
int keyedit_clean_user_ids(key_node* keyblock, int self_only);

// The editor's questions before the operations above. Each returns 1 when
// the public block changed.
// "revkey": the whole key without a selected subkey, else the selected
// subkeys; *redisplay is set after a yes.
int keyedit_revkey_command(key_node* keyblock, key_node* sec_keyblock, int* redisplay);
// "revuid", "revphoto".
int keyedit_revuid_command(key_node* keyblock, key_node* sec_keyblock);
// "deluid", "delphoto"; the last name user ID is never deleted.
int keyedit_deluid_command(key_node* keyblock, key_node* sec_keyblock);
// "delkey".
int keyedit_delkey_command(key_node* keyblock, key_node* sec_keyblock);

}  // namespace ovk
