// Data signatures and the signing commands: signed messages with the data
// inside, detached signatures (also over many files), signed and encrypted
// messages, signed and passphrase-encrypted messages, and clear-signed
// text. Key signatures (frontend/sign-keysig.h) share the signing step.
//
// Every command opens its input and output itself; once the output is
// open, any failure cancels it, so that no partial file is left (only a
// regular file this run created is removed). Errors are logged where they
// are understood and returned; the dispatcher adds the command's message.
//
// Ownership: the signer list, the recipient list and every digest handle
// are the command's and freed before it returns; emit_signature_packets
// leaves the caller's digest handle unchanged.
#pragma once

#include <cstdint>

#include "crypto/md.h"
#include "frontend/skclist.h"
#include "openpgp/packet.h"
#include "runtime/iobuf.h"
#include "runtime/strgutil.h"

namespace ovk {

// Letters of the SIG_CREATED status line.
inline constexpr int SIG_CREATED_INLINE = 'S';
inline constexpr int SIG_CREATED_DETACHED = 'D';
inline constexpr int SIG_CREATED_CLEARTEXT = 'C';

// Modes of sign_files' encryption.
inline constexpr int SIGN_ENCRYPT_NONE = 0;
inline constexpr int SIGN_ENCRYPT_PUBKEY = 1;
inline constexpr int SIGN_ENCRYPT_PUBKEY_AND_PASSPHRASE = 2;

// Reads of the literal data's input when no literal packet is written.
inline constexpr unsigned NO_LITERAL_COPY_BLOCK = 4096;

// Signs the files of `filenames` (NULL: standard input) by the `locusr`
// keys (NULL: the default key). Several files only with `detached` and no
// encryption; `encryptflag` a SIGN_ENCRYPT_* mode with the `remusr`
// recipients.
// CT: the secret keys go to their public-key operations only, the session
// and passphrase keys to the encryption.
[[nodiscard]] int sign_files(string_list* filenames, int detached, string_list* locusr,
                             int encryptflag, string_list* remusr);

// Signs `fname` (NULL: standard input) and encrypts it with a passphrase.
// CT: as sign_files.
[[nodiscard]] int sign_and_symmetric_encrypt_file(const char* fname, string_list* locusr);

// Clear-signs the text of `fname` (NULL: standard input).
// CT: as the signing keys' public-key operations.
[[nodiscard]] int make_cleartext_signature(const char* fname, string_list* locusr);

// Writes one signature packet per signer, in list order, over the data
// hashed into `hash` (copied for each signer), with SIG_CREATED lines of
// `status_letter`. `timestamp` 0 is now; `duration` 0 never expires.
// CT: as the signing keys' public-key operations.
[[nodiscard]] int emit_signature_packets(signer_list* signers, iobuf* out, md_handle* hash,
                                         int sigclass, uint32_t timestamp, uint32_t duration,
                                         int status_letter);

// One one-pass packet per signer, last signer first, the first signer's
// marked last. Nothing for an empty list.
[[nodiscard]] int write_onepass_packets(signer_list* signers, iobuf* out, int sigclass);

// Writes the data of `inp` as a literal packet of `mode` ('b' or 't')
// named after `fname`, or, with no-literal, as it is.
[[nodiscard]] int write_literal_packet(iobuf* out, iobuf* inp, const char* fname, int mode,
                                       uint32_t timestamp);

// Signs the finalized digest `md` with `sk` into `sig`: its digest
// algorithm (0: the first one enabled in the handle), the first two bytes
// of the digest and the signature MPIs, then checks the new signature
// against the public key unless no-sig-create-check is set.
// ERR_TIMESTAMP_CONFLICT for a key newer than the signature (unless
// ignore-time-conflict), ERR_PUBLIC_KEY_NOT_FOUND for a check without a
// public key, else the code of the public-key or card operation.
// CT: as the public-key operation it calls.
[[nodiscard]] int sign_digest(secret_key* sk, signature* sig, md_handle* md, int digest_algo);

// The digest a data signature by `sk` takes: digest-algo, the recipients'
// choice during a sign+encrypt command, DSA by the size of q, a version 1
// card's SHA-1 or RIPEMD-160, MD5 for version 3 RSA keys in PGP 2 mode,
// the first personal digest preference, else the mode's default
// (default_digest_algo_for_mode).
int digest_algo_for_key(secret_key* sk);

// A key on an OpenPGP card of version 1, which signs only SHA-1 and
// RIPEMD-160 digests.
bool on_v1_card(const secret_key* sk);

// The digest of a signature when nothing else decides: SHA-1 in the
// RFC 1991, PGP 2, PGP 6 and PGP 7 modes, whose readers know nothing
// newer, SHA-256 otherwise.
int default_digest_algo_for_mode();

// Adds the %-expanded notations, policy URLs and (data signatures only)
// preferred keyserver URLs of the options to a version 4 signature: the
// certification ones for certification classes, the signature ones
// otherwise. A signature of an older version is an internal error.
void add_notations_and_urls(signature* sig, public_key* pk, secret_key* sk);

// The signers of a command: the keys of `locusr` (NULL: the default key)
// that can sign, unlocked. 0 with the list, or build_signer_list's code.
[[nodiscard]] int signing_keys(string_list* locusr, signer_list_ptr* signers);

// Opens the input of a signing command (NULL: standard input), refusing a
// protected descriptor: 0, or ERR_FILE_OPEN, logged.
[[nodiscard]] int open_signing_input(const char* fname, iobuf** inp);


// The expiry duration of a new data signature: 0 with force-v3-sigs or in
// the RFC 1991 and PGP 2 modes, else asked (ask-sig-expire outside batch
// mode) or taken from default-sig-expire.
uint32_t signature_duration(uint32_t now);

// Test hooks: the recipient digest of a running sign+encrypt command.
void sign_test_set_recipient_digest(int algo);

}  // namespace ovk
