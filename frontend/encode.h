// Outgoing encrypted messages: to public keys ("encrypt", also for many
// files), with a passphrase only ("symmetric"), to both at once, and plain
// literal data ("store"); the encryption filter that the sign-and-encrypt
// commands push onto their output; the choice of integrity protection
// (MDC) for a session key; and the session-key packets.
//
// A message is made by pushing filters onto the output (armor, then the
// encryption, then compression) and writing one literal packet through
// them. Packet order, outermost first: public-key session-key packets in
// recipient-list order, the passphrase session-key packet, the encrypted
// data (type 18 with MDC, else type 9) holding the compressed packet that
// holds the literal packet.
//
// Ownership: session keys and passphrase keys are DEKs in the secure pool;
// whoever allocates one frees it (xfree wipes it). An encrypt_filter_context
// is the caller's zeroed record; the filter frees the S2K specifier and the
// passphrase key it holds, and the session key it made itself.
//
// Failures: every failure after the output was opened cancels it, so that
// no partial file is left (only a regular file this run created is
// removed), and the code is returned.
#pragma once

#include <cstddef>

#include "openpgp/encrypt-data.h"
#include "openpgp/packet.h"
#include "openpgp/seskey.h"
#include "runtime/iobuf.h"
#include "runtime/strgutil.h"

namespace ovk {

struct recipient_list;

// The cipher of a message to public keys when no preference is common to
// every recipient: 3DES is what every OpenPGP reader must accept.
inline constexpr int ENCRYPT_FALLBACK_CIPHER = 2;
// The same for the encryption filter of the sign-and-encrypt commands.
inline constexpr int ENCRYPT_FILTER_FALLBACK_CIPHER = 3;
// A file of this size or more is written without a known length: the
// literal packet's length field and the cipher's need room for the headers.
inline constexpr uint32_t ENCRYPT_MAX_KNOWN_FILESIZE = 0xFFFEFFFFu;
// Blocks in which --no-literal copies its input.
inline constexpr unsigned ENCRYPT_COPY_BLOCK = 4096;

// Modes of encrypt_simple.
inline constexpr int ENCRYPT_SIMPLE_STORE = 0;
inline constexpr int ENCRYPT_SIMPLE_SYMMETRIC = 1;

struct encrypt_filter_context {
  int header_okay;          // the session-key packets are written, cfx pushed
  recipient_list* pk_list;  // not owned; NULL for none
  s2k_params* symkey_s2k;   // owned by the filter; with symkey_dek: also a passphrase
  DEK* symkey_dek;          // owned by the filter, secure
  cipher_filter_context cfx;  // cfx.dek: the session key, made and freed by the filter
};

// Output filter: on its first flush it chooses the cipher (cipher-algo
// option, else the recipients' preferences, else CAST5), makes the session
// key, writes the session-key packets to the record below and pushes the
// cipher filter there; every flush then passes the bytes on. Describes
// itself as "encrypt_filter"; reading through it is an internal error.
// CT: the session key goes to the public-key encryption and the cipher
// handle only.
int encrypt_filter(void* ctx, int control, iobuf* chain, unsigned char* buffer, size_t* length);

// Whether a session key of `cipher_algo` for `list` (NULL: none) is used
// with an MDC: 1 or 0. Never in the RFC 2440, RFC 1991 and PGP 2 modes;
// then force-mdc says yes and disable-mdc no; otherwise yes, except in
// PGP 6 mode, where the recipients' MDC feature, their AES or Twofish
// preferences or a block size other than 8 bytes decide.
int session_key_wants_mdc(recipient_list* list, int cipher_algo);

// One public-key session-key packet per recipient of `list`, in list
// order, each holding `dek` encrypted to the recipient's key; throw-keyids
// or the node's hidden flag writes a zero key ID. 0, or the code of the
// encryption or the write (logged).
// CT: the session key enters the frame and the public-key encryption only.
[[nodiscard]] int write_pubkey_enc_packets(recipient_list* list, DEK* dek, iobuf* out);

// The passphrase session-key packet: `dek` (the session key) wrapped with
// `symkey_dek` (the passphrase key made by `s2k`). 0 or the write's code
// (logged).
// CT: the keys go to the cipher handle only.
[[nodiscard]] int write_symkey_enc_packet(const s2k_params* s2k, DEK* symkey_dek, DEK* dek,
                                          iobuf* out);

// `dek`'s cipher id followed by its key (keylen + 1 bytes) encrypted with
// `symkey_dek` in plain CFB with a zero IV, into `out` (dek->keylen + 1
// bytes). Either key longer than DEK_MAX_KEYLEN is an internal error.
// CT: the keys go to the cipher handle only; the work buffer is wiped.
void wrap_session_key(DEK* symkey_dek, DEK* dek, unsigned char* out);

// A new S2K specifier (opt.s2k_mode, opt.s2k_digest_algo or SHA-1) and a
// new passphrase key for opt.s2k_cipher_algo, asked as a new passphrase.
// 0 with both set (the caller frees them), or ERR_INVALID_PASSPHRASE with
// neither (no passphrase, or an empty one), without a message.
[[nodiscard]] int setup_passphrase_key(s2k_params** symkey_s2k, DEK** symkey_dek);

// The command bodies. `filename` NULL (or "-") is standard input.
// To the keys of `remusr` (recipient names, RECIPIENT_NAME_* flags); with
// `use_symkey` also openable with a new passphrase.
[[nodiscard]] int encrypt_file(const char* filename, string_list* remusr, int use_symkey);
// Passphrase only.
[[nodiscard]] int symmetric_encrypt_file(const char* filename);
// A literal packet (compressed when asked), not encrypted.
[[nodiscard]] int store_file(const char* filename);
// The body of the two above (ENCRYPT_SIMPLE_*).
[[nodiscard]] int encrypt_simple(const char* filename, int mode);
// encrypt_file for each name (count 0: each line of standard input), each
// to its own output file; FILE_START and FILE_DONE around each. Refused
// with the output option.
void encrypt_files(int count, char** files, string_list* remusr);

}  // namespace ovk
