// The bodies of the symmetrically encrypted data packets (RFC 4880,
// sections 5.7 and 5.13): type 9, OpenPGP CFB with resynchronisation, and
// type 18, plain CFB over the data and a trailing modification detection
// code (MDC: 0xD3 0x14 and the SHA-1 digest of the prefix, the plaintext and
// those two bytes).
//
// Writing: the caller pushes cipher_filter with a cipher_filter_context on
// its output once the session key is known. The first flush writes the
// packet header and the encrypted random prefix; every flush encrypts in
// place and passes the bytes on; the release appends the MDC of a type-18
// packet. The caller owns the context and the DEK it points to; the filter
// owns the cipher handle and the digest it opens.
//
// Reading: decrypt_data pushes decode_filter (type 9) or mdc_decode_filter
// (type 18) on the packet's source and runs the front end's packet loop
// over it. The MDC filter holds back the last MDC_PACKET_LENGTH bytes, so
// the loop never sees them; decrypt_data checks them once the loop ends.
// A body of known length is read no further than that length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/cipher.h"
#include "crypto/md.h"
#include "openpgp/packet.h"
#include "openpgp/seskey.h"
#include "runtime/iobuf.h"

namespace ovk {

struct packet_context;

// The MDC packet at the end of a type-18 body: its header and the SHA-1.
inline constexpr unsigned MDC_PACKET_LENGTH = 22;
inline constexpr unsigned char MDC_PACKET_CTB = 0xD3;
inline constexpr unsigned char MDC_PACKET_LEN = 0x14;

struct cipher_filter_context {
  DEK* dek;          // the session key and its flags; not owned
  uint32_t datalen;  // plaintext bytes that will be written, 0 unknown
  cipher_handle* cipher_hd;
  int header;           // the header and prefix are written
  md_handle* mdc_hash;  // type 18 only
};

// Output filter: see above. Write failures (header, data, MDC) give
// ERR_FILE_WRITE, so that the caller cancels the output. Describes itself
// as "cipher_filter"; it does not decrypt (UNDERFLOW gives -1).
// CT: the key goes to the cipher handle only; time depends on lengths.
int cipher_filter(void* ctx, int control, iobuf* chain, unsigned char* buffer, size_t* length);

// Decrypts the body of the encrypted packet `ed` with `dek` and processes the
// packets inside through process_packets (frontend/services.h) with
// `procctx` as their parent. 0, or: the cipher check's or the key set-up's
// code; ERR_INVALID_PACKET for a packet without a source, a known length
// too short for the prefix, a prefix cut short, or a missing or malformed
// MDC; ERR_BAD_KEY when a passphrase key fails the prefix quick check (and
// nothing is processed); ERR_BAD_SIGNATURE when the MDC differs. Once the
// packets have been processed the source is consumed and `ed->source`
// cleared; before that the unread body stays for free_packet to skip.
// CT: the quick check compares two bytes of decrypted prefix; its result is
// the only secret-dependent branch, and it is reported anyway.
[[nodiscard]] int decrypt_data(packet_context* procctx, encrypted* ed, DEK* dek);

// The input filters decrypt_data pushes ("decode_filter", "mdc_decode_filter").
// CT: they decrypt and hash whole pieces; time depends only on lengths.
int decode_filter(void* ctx, int control, iobuf* chain, unsigned char* buffer, size_t* length);
int mdc_decode_filter(void* ctx, int control, iobuf* chain, unsigned char* buffer, size_t* length);

}  // namespace ovk
