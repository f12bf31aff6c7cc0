// Key deletion: whole key blocks removed from the public or secret key
// rings after the user (or the batch rules) agreed.
#pragma once

#include "runtime/strgutil.h"

namespace ovk {

// The delete commands: public keys, secret keys (`secret`), or for each
// name the secret key and then the public key (`both`). 0, or the code of
// the first failure, which ends the command.
[[nodiscard]] int delete_keys_by_names(string_list* names, int secret, int both);

// One key block named by `spec`. 0 also when the user or a batch rule
// declined (then *deleted, when given, stays 0); -1 when a public key was
// kept because its secret key exists (*sec_present is set); else an error.
[[nodiscard]] int delete_one_key(const char* spec, int secret, int force, int* sec_present,
                                 int* deleted = nullptr);

}  // namespace ovk
