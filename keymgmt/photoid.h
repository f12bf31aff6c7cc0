// Photo IDs: attribute user IDs that hold a JPEG image, shown through an
// external viewer.
#pragma once

namespace ovk {

struct public_key;
struct secret_key;
struct user_attribute;
struct user_id;

// Shows the image attributes of a user ID with the photo viewer. Until the
// viewer is run, nothing is shown.
void photo_ids_show(user_attribute* attrs, int count, public_key* pk, secret_key* sk, user_id* uid);

}  // namespace ovk
