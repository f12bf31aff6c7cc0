// Keys on the OpenPGP card: keys made by the card for a new key pair or as
// a new subkey, the encryption key made in software with a protected
// backup file and a copy stored on the card, and the key-transfer
// S-expression in which an RSA secret key goes to the card.
//
// The key rings only ever receive the public key and a stub that names
// the card (mode 1002, the serial number's bytes in the IV). Every card
// failure is logged here and returned; the callers' blocks keep whatever
// was appended, and the driver stores nothing after a failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keymgmt/keygen.h"
#include "openpgp/kbnode.h"
#include "openpgp/packet.h"

namespace ovk {

// Makes the key of card slot `keyno` (1-3) and appends its public packet
// and stub to the blocks (primary packets when `is_primary`). *timestamp
// is the suggested creation time and receives the card's. `ret_sk`, when
// given, receives the stub itself (the block owns it). The serial number
// comes from PARA_SERIALNO of `para`.
[[nodiscard]] int keygen_card_key(int keyno, int is_primary, key_node* pub_root,
                                  key_node* sec_root, secret_key** ret_sk, uint32_t* timestamp,
                                  uint32_t expireval, keygen_param* para);

// Makes the encryption key in software (of the size of the card's
// encryption slot; 1024 bits for a card without key attributes), writes
// it, protected with a passphrase asked here, to "sk_<keyid>.ovk" in
// `backup_dir` (owner-only), stores it on card slot `keyno` and appends
// the public subkey and its stub to the blocks.
// CT: the unprotected copy lives in the secure pool and is freed as soon
// as the card has it.
[[nodiscard]] int keygen_card_key_with_backup(int keyno, key_node* pub_root, key_node* sec_root,
                                              uint32_t timestamp, uint32_t expireval,
                                              keygen_param* para, const char* backup_dir);

// Makes `sk` the stub of a key on the card `serialno` (NULL: no serial
// number): its secret integers are freed, the first secret slot holds the
// placeholder "dummydata", and the protection says "on card" (mode 1002)
// with the serial number's bytes as the IV.
// CT: the secret values are freed (wiped by the MPI release) unread.
void keygen_make_card_stub(secret_key* sk, const char* serialno);

// The key-transfer S-expression of an unprotected RSA key, in the secure
// pool (the caller frees it), its length in *len; NULL when one of n, e,
// p and q is missing.
// CT: the secret integers are copied whole; their lengths show.
unsigned char* card_key_transfer_sexp(const secret_key* sk, size_t* len);

// Sends the unprotected RSA secret key `sk` to card slot `keyno`: the
// card's error code, ERR_INVALID_ARGUMENT when an integer is missing.
// CT: as card_key_transfer_sexp.
[[nodiscard]] int write_rsa_key_to_card(secret_key* sk, int keyno);

// The key editor's new card key in slot `keyno` (1-3) of the card
// `serialno`, bound to the primary key of the blocks: 1 when the subkey
// was added, else 0 (failures are logged).
int card_subkey_generate(key_node* pub_keyblock, key_node* sec_keyblock, int keyno,
                         const char* serialno);

}  // namespace ovk
