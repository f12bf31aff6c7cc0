// Least forms of the certification and self-signature edits that the key
// editor's loop calls; each logs that it is missing and changes nothing.
#pragma once

#include "openpgp/kbnode.h"
#include "runtime/strgutil.h"

namespace ovk {

[[nodiscard]] int keyedit_certify_user_ids(key_node* keyblock, string_list* locusr,
                                           int* ret_modified, int local, int nonrevocable,
                                           int trust, int interactive);
int keyedit_change_expiry(key_node* pub_keyblock, key_node* sec_keyblock);
int keyedit_set_primary_uid(key_node* pub_keyblock, key_node* sec_keyblock);
// The remaking step of "setpref"/"updpref"; the loop has set the default
// list, shown it and asked already.
int keyedit_set_preferences(key_node* pub_keyblock, key_node* sec_keyblock);
int keyedit_set_keyserver_url(const char* url, key_node* pub_keyblock, key_node* sec_keyblock);
int keyedit_set_notation(const char* text, key_node* pub_keyblock, key_node* sec_keyblock);

}  // namespace ovk
