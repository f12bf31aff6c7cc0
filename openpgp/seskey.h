// Session keys and the integer frames the public-key algorithms work on
// (RFC 4880, sections 5.1 and 5.2.2).
//
// A DEK holds the session key of one encrypted message. It is always
// allocated in the secure pool (xmalloc_secure_zeroed) and freed with xfree,
// which wipes it; a `dek_ptr` owns one.
//
// The frames are unsigned big-endian integers of (nbits + 7) / 8 bytes,
// nbits being the bit length of the key's modulus. Both PKCS#1 v1.5 frames
// carry at least MIN_FRAME_PADDING padding bytes; a key too small for that
// is refused with a logged error and no frame. Frames that hold a session
// key, and the buffers they are built in, live in the secure pool.
#pragma once

#include <cstdint>

#include "crypto/md.h"
#include "crypto/mpi/mpiutil.h"
#include "openpgp/packet.h"
#include "runtime/memory.h"

namespace ovk {

// The longest session key of any cipher, in bytes.
inline constexpr int DEK_MAX_KEYLEN = 32;

struct DEK {
  int algo;             // cipher id
  int keylen;           // bytes of `key` in use, at most DEK_MAX_KEYLEN
  int algo_noted;       // the verbose cipher note was given for this key
  int mdc_wanted;       // encrypt as type 18 with a modification detection code
  int from_passphrase;  // derived from a passphrase: the prefix is quick-checked
  unsigned char key[DEK_MAX_KEYLEN];
};
using dek_ptr = xptr<DEK>;

// The fewest padding bytes PKCS#1 v1.5 allows in either frame; fewer would
// leave the frame open to the known padding attacks.
inline constexpr unsigned MIN_FRAME_PADDING = 8;
// Tries before a random key that the cipher rejects as weak ends the run.
inline constexpr int MAX_WEAK_KEY_TRIES = 16;

// A new zeroed DEK in the secure pool.
DEK* dek_alloc();

// Sets `keylen` from the cipher `dek->algo` and fills `key` with strong
// random bytes that the cipher accepts; weak keys are drawn again, and the
// 16th weak key in a row ends the program.
// CT: the key is drawn and loaded without branching on its bytes beyond
// the cipher's own weak-key test.
void make_random_session_key(DEK* dek);

// The encryption frame 00 02 <non-zero random> 00 <algo> <key> <sum16> for
// a modulus of `nbits` bits, as a new secure MPI in *frame. A frame with
// fewer than MIN_FRAME_PADDING random bytes is refused: logged, *frame
// NULL, ERR_BAD_PUBLIC_KEY.
// CT: the key bytes are copied and summed without branches; the padding
// loop depends only on the random bytes.
[[nodiscard]] int encode_session_key_frame(const DEK* dek, unsigned nbits, mpi** frame);

// The signature frame 00 01 FF.. 00 <DER prefix> <digest of `algo` read
// from `md`> for a modulus of `nbits` bits, as a new MPI in *frame (secure
// when the digest handle is). Fewer than MIN_FRAME_PADDING 0xFF bytes are
// refused: logged, *frame NULL, ERR_BAD_PUBLIC_KEY.
[[nodiscard]] int encode_digest_pkcs1_frame(md_handle* md, int algo, int digest_len, unsigned nbits,
                                            const unsigned char* asn, int asnlen, mpi** frame);

// The value a signature of `hash_algo` over `md` signs or verifies with the
// key: the public key when given, else the secret key (one must be given,
// and hash_algo must not be 0). DSA takes the leading digest bytes of the
// size of its subgroup order; a digest that does not suit the key is logged
// and gives ERR_GENERAL. Every other algorithm takes the PKCS#1 frame of the
// length of its first public value. On failure *result is NULL.
[[nodiscard]] int encode_digest_for_signature(public_key* pk, secret_key* sk, md_handle* md,
                                              int hash_algo, mpi** result);

}  // namespace ovk
