// The packet parser: reads one OpenPGP packet at a time from an iobuf
// (RFC 4880, section 4 headers; section 5 bodies), and either skips it,
// copies it verbatim to another iobuf, or decodes its body into a `packet`
// with a freshly allocated payload. Data packets (literal, compressed,
// encrypted) are not read to their end: their records keep the source so
// that the consumer reads the body (free_packet drains what is left).
//
// In list mode every parsed packet is described on the list stream; that
// is the listing of the list-packets command.
//
// Failures: malformed bodies are logged (log_error) and skipped, so the
// stream stays in step and the next packet is still read; the payload read
// so far stays in the packet for the caller to free. Nothing is allocated
// from a length field before that many bytes have arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "openpgp/packet.h"
#include "runtime/iobuf.h"

namespace ovk {

// Request kinds of parse_packet.
inline constexpr int PARSE_ALL = 0;
inline constexpr int PARSE_KEYS_ONLY = 1;
inline constexpr int PARSE_KEYS_AND_UIDS = 2;

// Limits on outside input.
// A user ID is a name and a mail address; nothing legitimate comes near.
inline constexpr uint32_t MAX_USER_ID_LENGTH = 2048;
// Comment packets are free text of no meaning to the program.
inline constexpr uint32_t MAX_COMMENT_LENGTH = 65536;
// Bytes after the version byte of a symmetric-key session packet: the
// specifier and an encrypted session key of at most 32 bytes need far less.
inline constexpr uint32_t MAX_SYMKEY_ENC_LENGTH = 200;
// The opaque value of a signature of an unknown algorithm.
inline constexpr uint32_t MAX_UNKNOWN_SIG_LENGTH = 10240;
// A control packet's data (session markers carry a few bytes).
inline constexpr uint32_t MAX_CONTROL_DATA = 4096;
// The largest encrypted secret MPI of a version 2/3 key.
inline constexpr unsigned MAX_SECRET_MPI_BITS = 16384;
// Shortest body of an encrypted data packet: an IV and its check bytes.
inline constexpr uint32_t MIN_ENCRYPTED_LENGTH = 10;
// Pieces in which a packet body is copied.
inline constexpr unsigned COPY_CHUNK = 100;

// Who frames the body of a packet of indeterminate length. With `ask` 0 it
// is called when such a header has been read, before the body: 1 when it
// pushed a reader that frames the body, 0 when the body runs to the end of
// the data (OpenPGP's meaning). With `ask` 1, when a body is dropped unread:
// 1 when `inp` is past a body it framed, so that nothing is left to drop.
// Only pipe mode sets one, for the signed text it frames itself; NULL
// removes it.
using indeterminate_body_fn = int (*)(iobuf* inp, int ask);
void set_indeterminate_body_hook(indeterminate_body_fn fn);
// Whether the hook says `inp` is past a body it framed.
bool indeterminate_body_ended(iobuf* inp);

// 0 success; -1 at the end of input before a header; ERR_INVALID_PACKET,
// ERR_UNKNOWN_PACKET_TYPE, ERR_FILE_READ or ERR_FILE_WRITE; a successful
// parse on an input whose error flag is set gives ERR_INVALID_KEYRING.
// `pkt` must have no payload. With `copy_out` every packet of a nonzero
// type is copied instead of decoded; `skip_all` skips every packet.
[[nodiscard]] int parse_packet(iobuf* inp, packet* pkt, int reqtype, uint32_t* retpos,
                               int* skipped, iobuf* copy_out, int skip_all, const char* dbg_w,
                               const char* dbg_f, int dbg_l);

// The wrappers; each passes its name and the caller's location to the
// packet debug line.
[[nodiscard]] int parse_next_packet_at(iobuf* inp, packet* pkt, const char* file, int line);
[[nodiscard]] int search_key_packet_at(iobuf* inp, packet* pkt, uint32_t* retpos, int with_uid,
                                       const char* file, int line);
[[nodiscard]] int skip_packets_at(iobuf* inp, int n, const char* file, int line);
[[nodiscard]] int copy_packets_until_at(iobuf* inp, iobuf* out, uint32_t stopoff,
                                        const char* file, int line);
[[nodiscard]] int copy_packets_to_end_at(iobuf* inp, iobuf* out, const char* file, int line);

#define parse_next_packet(a, b) ::ovk::parse_next_packet_at((a), (b), __FILE__, __LINE__)
#define search_key_packet(a, b, c, d) \
  ::ovk::search_key_packet_at((a), (b), (c), (d), __FILE__, __LINE__)
#define skip_packets(a, b) ::ovk::skip_packets_at((a), (b), __FILE__, __LINE__)
#define copy_packets_until(a, b, c) ::ovk::copy_packets_until_at((a), (b), (c), __FILE__, __LINE__)
#define copy_packets_to_end(a, b) ::ovk::copy_packets_to_end_at((a), (b), __FILE__, __LINE__)

// Sets list mode and returns the previous one; takes the MPI print mode
// from opt.packet_debug; the first call picks the list stream (standard
// output when opt.list_packets is 2, else standard error).
int set_packet_list_mode(int mode);
int packet_list_mode();
FILE* packet_list_stream();
int packet_mpi_print_mode();
// Test and fuzzing hook: sends the listing to `fp` (NULL: pick again).
void set_packet_list_stream(FILE* fp);

// Fuzzing hook: a garbled length (all 32 bits set) calls `fn` and fails
// the parse with ERR_INVALID_PACKET instead of ending the program.
void set_packet_garbled_handler(void (*fn)());

// A new packet record of type 63 (held by packet_ptr).
packet* new_control_packet(int control, const void* data, size_t len);

// Reports an unknown public-key algorithm once per run (verbose only).
void note_unknown_pubkey_algo(int algo);

uint32_t stream_read_be32(iobuf* inp);
uint16_t stream_read_be16(iobuf* inp);
// A new buffer of the next n bytes.
uint8_t* stream_read_bytes(iobuf* inp, size_t n);

// The body decoders of key and signature packets; the input stands after
// the header and `pktlen` is the body length.
[[nodiscard]] int parse_key_body(iobuf* inp, int pkttype, uint32_t pktlen, const uint8_t* hdr,
                                 int hdrlen, packet* pkt);
[[nodiscard]] int parse_signature_body(iobuf* inp, int pkttype, uint32_t pktlen, signature* sig);

// Prints a body byte of a quoted string in the listing: 32 to 122 as
// itself, anything else as "\x%02x".
void list_quoted_byte(FILE* fp, int c);

}  // namespace ovk
