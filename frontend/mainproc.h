// Message processing: the packet loop that reads an OpenPGP packet stream
// (de-armored already) and does what its packets call for. Session-key,
// encrypted, compressed and literal packets are handled as they arrive;
// signatures, one-pass signatures, keys, user IDs and control packets are
// collected into a node tree that proc_tree checks (signatures) or lists
// (keys) when the next tree begins and at the end of the stream.
//
// Encrypted and compressed packets run a nested loop over their contents
// (through decrypt_data and process_compressed_packet, which call
// process_packets with the outer context as parent), so one message is a
// stack of loops. At most MAX_NESTING_DEPTH such levels nest.
//
// Ownership: a packet_context lives for one call of an entry point and
// frees its tree, session key and digests when the loop ends.
//
// Failures: packet errors are logged by the parser and the loop goes on;
// handler failures are logged and counted (exit code 2) and the loop goes
// on. Only an invalid packet (outside list mode 2) and an unexpected
// packet in a restricted mode end the loop early.
#pragma once

#include <cstdint>

#include "openpgp/compress.h"
#include "openpgp/filters.h"
#include "openpgp/kbnode.h"
#include "openpgp/seskey.h"
#include "runtime/iobuf.h"
#include "runtime/strgutil.h"

namespace ovk {

// Compressed and encrypted packets inside each other: every level is a
// packet loop on the stack and a filter on the stream, and no sender needs
// more than a few; the limit of compressed packets alone applies to both.
inline constexpr int MAX_NESTING_DEPTH = COMPRESS_MAX_NESTING;

// Codes of the internal control packets the loop reads (CTRLPKT_CLEARSIGN_START
// comes with openpgp/armor.h).
inline constexpr int CTRLPKT_PIPEMODE = 2;
inline constexpr int CTRLPKT_PLAINTEXT_MARK = 3;

// One public-key session-key packet seen.
struct recipient_result {
  recipient_result* next;
  uint32_t keyid[2];
  int pubkey_algo;
  int result;  // 0: this packet gave the session key
};

struct packet_context {
  packet_context* parent;
  md_filter_context digests;  // the digests of the signed data
  int sigs_only;
  int encrypt_only;
  string_list* signed_data;   // data files of a detached signature (not owned)
  const char* sig_filename;   // (not owned)
  DEK* dek;                   // owned
  // 0 none, 1 a public-key, 2 a symmetric session-key packet since the last
  // encrypted, compressed or literal packet.
  int session_key_state;
  key_node* list;             // owned
  int have_data;
  iobuf* input;
  int trust_letter;
  unsigned symkey_count;
  recipient_result* recipients;  // owned
  struct {
    int op;
    int stop;
  } pipemode;
  int signature_seen;
};

// The loop over `a` with a fresh context under `parent` (none at top
// level) is declared with the services (frontend/services.h):
// process_packets. The result: 0, -1 for an input without any packet
// (after NODATA "2"), ERR_UNEXPECTED_DATA, or another code of the loop.

// As process_packets in signatures-only mode over the data files (none:
// the file guessed from `sig_filename`). ERR_NO_DATA after NODATA "4"
// when no signature was found.
[[nodiscard]] int process_signatures_only(packet_context* parent, iobuf* a, string_list* signed_data,
                                          const char* sig_filename);
// As process_packets in encryption-only mode (the decrypt command).
[[nodiscard]] int process_encryption_only(packet_context* parent, iobuf* a);
// The nested-stream callbacks of the two restricted modes; `ctx` is the
// packet_context of the level around the compressed packet.
[[nodiscard]] int signatures_only_callback(iobuf* a, void* ctx);
[[nodiscard]] int encryption_only_callback(iobuf* a, void* ctx);

// Literal packets seen in this run (not reset between nesting levels);
// the many-files commands reset it before each file.
void reset_literal_count();

// Writes the key node `node` (and, for a primary key, what follows it) in
// the human or colon listing form to standard output.
void print_node_listing(packet_context* ctx, key_node* node);

}  // namespace ovk
