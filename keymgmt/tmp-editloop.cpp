/*
 * Logs an error for each key edit and leaves its keyblocks untouched.
 */
#include "keymgmt/tmp-editloop.h"

#include "runtime/errors.h"
#include "runtime/logger.h"

namespace ovk {

namespace {

void missing(const char* what) { log_error("%s is not available in this build\n", what); }

}  // namespace

// This edit alone returns an error code, and it does not write ret_modified. A 0 from the others
// means only that the call ended, not that anything was changed.
int keyedit_certify_user_ids(key_node*, string_list*, int*, int, int, int, int) {
  missing("certifying user IDs");
  return ERR_NOT_SUPPORTED;
}

int keyedit_change_expiry(key_node*, key_node*) {
  missing("changing the expiration date");
  return 0;
}

int keyedit_set_primary_uid(key_node*, key_node*) {
  missing("setting the primary user ID");
  return 0;
}

int keyedit_set_preferences(key_node*, key_node*) {
  missing("updating the preferences");
  return 0;
}

int keyedit_set_keyserver_url(const char*, key_node*, key_node*) {
  missing("setting the preferred keyserver");
  return 0;
}

int keyedit_set_notation(const char*, key_node*, key_node*) {
  missing("setting a notation");
  return 0;
}

}  // namespace ovk
