// The short key summary that interactive import shows before it asks
// whether to import a key.
#pragma once

#include "openpgp/kbnode.h"

namespace ovk {

// The primary key line, its fingerprint and every user ID of a public
// key block (self-signatures merged) on the console.
void keyedit_show_key_summary(key_node* keyblock);

}  // namespace ovk
