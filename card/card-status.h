// The card status listing (card_status, declared with the card glue's
// services for the front end in frontend/card-services.h) and the
// manufacturer names it prints.
#pragma once

#include "frontend/card-services.h"

namespace ovk {

// The name of an OpenPGP card's manufacturer id (digits 17 to 20 of its
// serial number), untranslated.
const char* card_manufacturer_name(unsigned id);

}  // namespace ovk
