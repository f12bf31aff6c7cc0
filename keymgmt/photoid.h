// Photo IDs: attribute user IDs that hold a JPEG image, shown through an
// external viewer and made from a JPEG file.
#pragma once

#include "keymgmt/services.h"

namespace ovk {

// The viewer used when none is set: desktop openers return before they
// read the file, so the image's directory is kept ("%I").
inline constexpr const char* DEFAULT_PHOTO_VIEWER = "xdg-open %I";
// Images larger than this ask before they go into a key.
inline constexpr long PHOTO_SIZE_WARNING = 6144;

// A new photo ID from a JPEG file (`filename`, else asked for), with one
// reference; NULL when the user cancelled.
user_id* photo_id_create(public_key* pk, const char* filename);

}  // namespace ovk
