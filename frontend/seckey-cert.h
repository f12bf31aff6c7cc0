// Secret-key protection (RFC 4880, 5.5.3): how a secret key's secret MPIs
// are protected, protecting an unprotected key under a passphrase key, and
// unlocking a protected key in place for use.
//
// Decrypted secret values live only in the secure pool: the MPIs read back
// are secure, and every buffer that held decrypted bytes is a secure block,
// wiped when it is freed. A damaged protected part of a stored key is input,
// not an internal fault: it gives ERR_INVALID_PACKET (or a bad passphrase,
// where the damage cannot be told from a wrong key), never an abort.
#pragma once

#include <memory>

#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/packet.h"
#include "openpgp/seskey.h"

namespace ovk {

// 0 not protected, -2 secret parts on a smartcard (S2K mode 1002), -3 no
// secret parts (S2K mode 1001), otherwise the protection cipher id.
int secret_key_protection(const secret_key* sk);

// Encrypts the secret MPIs of an unprotected key under `dek` with the
// cipher and S2K the caller has set in sk->protect (the DEK comes from
// dek_from_passphrase in PASSPHRASE_CREATE mode). A fresh IV is drawn;
// version 4 keys get the SHA-1 check unless opt.simple_sk_checksum asks for
// the 16-bit sum. No DEK, or a key already protected: 0, nothing done.
// 0 or ERR_UNKNOWN_CIPHER_ALGORITHM.
// CT: the MPIs are serialised and encrypted without branches on their
// bytes; their lengths show.
[[nodiscard]] int protect_secret_key(secret_key* sk, DEK* dek);

// unlock_secret_key, the third function of this module, is declared in
// frontend/services.h, through which the key lookup calls it.

}  // namespace ovk
