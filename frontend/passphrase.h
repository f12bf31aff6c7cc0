// Passphrases and the string-to-key step (RFC 4880, 3.7): where a
// passphrase comes from (the run's passphrase, one queued for the next
// request, the console or the command descriptor; nothing in batch mode),
// the status lines that announce the request, and the session key (DEK)
// the S2K specifier makes of it.
//
// The three slots (the run's passphrase, the next one and the last one
// used) are process-wide. Every passphrase lives in the secure pool only:
// a slot's text is wiped whenever it is replaced or freed, and no log or
// debug line ever shows one (only its length).
//
// Failures: a mismatched repetition gives no DEK; in batch mode nothing is
// asked, "can't query passphrase in batch mode" is logged as an error and
// an empty passphrase is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "openpgp/packet.h"
#include "openpgp/seskey.h"

namespace ovk {

// Modes of dek_from_passphrase.
inline constexpr int PASSPHRASE_ASK = 0;
inline constexpr int PASSPHRASE_ASK_NO_HEADER = 1;
inline constexpr int PASSPHRASE_CREATE = 2;

// The coded count of a new iterated S2K without opt.s2k_count: 65536 bytes.
inline constexpr uint32_t DEFAULT_S2K_COUNT = 0x60;

// A new DEK in the secure pool for `cipher_algo`, its key made from a
// passphrase by `s2k` (NULL: simple S2K over opt.s2k_digest_algo, else
// SHA-1). `keyid` is NULL (no key) or four words: the key's ID and that of
// its primary key (0/0 for a primary key). In PASSPHRASE_CREATE mode the
// salt and count are filled anew, the question is repeated, and an empty
// passphrase gives a key of length 0. NULL when a repetition differed.
// `canceled` (may be NULL) is always set to 0; `tryagain_text` is unused.
// CT: the key depends on the passphrase only through the digest; lengths
// leak through timing.
DEK* dek_from_passphrase(const uint32_t* keyid, int pubkey_algo, int cipher_algo, s2k_params* s2k,
                         int mode, const char* tryagain_text, int* canceled);

// A passphrase for a question that is no key's (card PINs): the run's
// passphrase when set, else asked (none in batch mode). The answer is in
// the secure pool; the caller frees it. `cacheid` is ignored.
char* prompt_passphrase(const char* description, const char* tryagain_text, const char* keyword,
                        const char* prompt, const char* cacheid, int* canceled);

// The run's passphrase: a secure copy of `text` replaces (and wipes) the
// one before.
void store_static_passphrase(const char* text);
// Reads the run's passphrase from descriptor `fd`, up to a line feed or the
// end of the input; a carriage return stays part of it.
void load_passphrase_from_fd(int fd);
int static_passphrase_set();
// The run's passphrase (owned by its slot) or NULL; for checks of where it
// lives.
const char* static_passphrase_text();
// Queues a secure copy of `text` (NULL: nothing) for the next request.
void store_next_passphrase(const char* text);
// The passphrase of the latest request, handed over (caller frees), or NULL.
char* take_last_passphrase();
// A queued passphrase becomes the last one.
void promote_next_passphrase();
// There is no passphrase cache: nothing to forget.
void forget_cached_passphrase(const char* cacheid);

// The S2K of RFC 4880, 3.7.1, into `out` (`outlen` bytes, any length):
// mode 0 hashes the passphrase, mode 1 the salt and the passphrase, mode 3
// the salt and passphrase repeated to `count` bytes (at least once); each
// further digest pass starts with one more zero byte. 0, or the digest's
// ERR_UNKNOWN_DIGEST_ALGORITHM.
// CT: time depends on the lengths and the count only.
[[nodiscard]] int s2k_derive(int digest_algo, int mode, const uint8_t* salt, size_t saltlen,
                             uint32_t count, const char* passphrase, size_t passlen, uint8_t* out,
                             size_t outlen);

// Test hook: empties the three slots.
void passphrase_test_reset();

}  // namespace ovk
