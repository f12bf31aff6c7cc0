// What the human and the colon layouts of the key listings share; not for
// use outside the listing module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "openpgp/kbnode.h"
#include "openpgp/packet.h"

namespace ovk {

// The node of the block's primary key (secret or public); when it is
// missing, the error is logged with a dump of the block and NULL returned.
key_node* keylist_find_key(key_node* keyblock, int secret);
// The fingerprint of pk, else of sk, into `fpr` (MAX_FINGERPRINT_LEN
// bytes); its length.
size_t keylist_key_fingerprint(public_key* pk, secret_key* sk, uint8_t* fpr);
// "rev" for the revocation classes, "sig" for the certification, binding
// and direct-key classes, NULL for a class a key block should not hold.
const char* keylist_sig_record_type(int cls);
// The check mark of a signature check result: '!' good, '-' bad, '?' no
// key, '%' any other error.
int keylist_check_mark(int rc);
// Field 10 of a user ID in colon records: the escaped text, or the count
// and length of an attribute's subpackets.
void keylist_colon_uid_text(FILE* out, const user_id* uid);
// The "fpr" record.
void keylist_colon_fingerprint(const uint8_t* fpr, size_t n);
// The "tru" record ahead of a public colon listing.
void keylist_tru_record();

}  // namespace ovk
