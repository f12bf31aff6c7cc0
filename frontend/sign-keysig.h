// Key signatures: certifications of user IDs, self-signatures, subkey and
// primary key bindings, direct key signatures and revocations, made over
// the key material they bind (RFC 4880, 5.2.4), and the renewal of an
// existing self-signature with changed subpackets.
//
// A caller adds the subpackets of its purpose through a sig_subpacket_fn,
// which sees the signature after the standard subpackets and before it is
// hashed. The signing key is unlocked here (a passphrase may be asked).
//
// Ownership: on success *ret_sig holds a new signature the caller frees
// (free_signature) or hangs on a key block; on failure nothing is handed
// back. Nothing is written to a key ring. Errors of the callback, the
// passphrase and the signing step are returned unchanged; the caller
// reports them.
#pragma once

#include <cstdint>

#include "crypto/md.h"
#include "openpgp/packet.h"

namespace ovk {

// Adds subpackets to a signature under construction; 0 goes on, any other
// code abandons the signature and is returned.
using sig_subpacket_fn = int (*)(signature* sig, void* opaque);

// Makes a key signature of class `sigclass` (0x10 to 0x13 and 0x30 with
// `uid`, 0x18, 0x19 and 0x28 with `subpk`, 0x1F and 0x20 alone) by `sk`
// over `pk`.
// `digest_algo` 0 takes cert-digest-algo, else the signing key's choice
// (keysig_digest_algo); `timestamp` 0 is now; `duration` 0 never expires.
// An unsupported class is an internal error; a missing user ID or subkey
// for its class gives ERR_INVALID_ARGUMENT.
// CT: as the signing key's public-key operation; everything else here
// depends on public data only.
[[nodiscard]] int make_keysig_packet(signature** ret_sig, public_key* pk, user_id* uid,
                                     public_key* subpk, secret_key* sk, int sigclass,
                                     int digest_algo, int sigversion, uint32_t timestamp,
                                     uint32_t duration, sig_subpacket_fn mksubpkt, void* opaque);

// Renews `orig_sig` (a user-ID certification, with `uid`, or a subkey
// binding, with `subpk`): the same digest and fields, a creation time
// strictly later than the old one (waiting for the clock when needed), the
// standard subpackets made again and the callback's changes. ERR_GENERAL
// for a missing signature, key, user ID or subkey, and for a class that is
// neither. CT: as make_keysig_packet.
[[nodiscard]] int update_keysig_packet(signature** ret_sig, signature* orig_sig, public_key* pk,
                                       user_id* uid, public_key* subpk, secret_key* sk,
                                       sig_subpacket_fn mksubpkt, void* opaque);

// Unlocks `sk` and signs the finalized digest `md` into `sig` with the
// handle's algorithm. CT: as the public-key operation.
[[nodiscard]] int finish_key_signature(signature* sig, secret_key* sk, md_handle* md);

// The digest a key signature of version `sigversion` by `sk` over `pk`
// takes when none is asked for: cert-digest-algo when set; SHA-1 for a
// key on a version 1 card, the only digest it signs whole; MD5 for RSA
// when both the signature and the primary key are version 3; DSA by the
// size of q (dsa_digest_algo_for_q); SHA-1 for everything else in the
// RFC 1991, PGP 2, PGP 6 and PGP 7 modes, which read no newer digest on
// keys, and SHA-256 otherwise.
int keysig_digest_algo(const secret_key* sk, int sigversion, const public_key* pk);

// The digest that fits a DSA q of `qbytes` bytes (bits / 8): up to 20
// SHA-1, to 28 SHA-224, to 32 SHA-256, to 48 SHA-384, to 64 SHA-512,
// above SHA-1.
int dsa_digest_algo_for_q(unsigned qbytes);

}  // namespace ovk
