// Signature verification for message processing: checking a signature
// node of a processing tree against the hashed data or its key block, and
// reporting the result on the log and status streams.
#pragma once

namespace ovk {

struct packet_context;
struct key_node;

// 0 good, ERR_BAD_SIGNATURE, ERR_PUBLIC_KEY_NOT_FOUND, or another error
// code; the outputs may be NULL.
[[nodiscard]] int check_signature_node(packet_context* ctx, key_node* node, int* is_selfsig,
                                       int* key_expired, int* key_revoked);
// Checks the signature of `node` and reports it: 0 when it is good.
[[nodiscard]] int check_and_report_signature(packet_context* ctx, key_node* node);

}  // namespace ovk
