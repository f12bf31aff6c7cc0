#include "keymgmt/photoid.h"

namespace ovk {

void photo_ids_show(user_attribute*, int, public_key*, secret_key*, user_id*) {}

}  // namespace ovk
