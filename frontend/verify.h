// Signature verification for message processing: checking a signature
// node of a processing tree against the hashed data or its key block, and
// reporting the result on the log and status streams (GOODSIG, BADSIG,
// EXPSIG, EXPKEYSIG, REVKEYSIG, ERRSIG, NO_PUBKEY, VALIDSIG), followed by
// the trust warnings of the signing key.
//
// Texts taken from keys and signatures (user IDs, notations, URLs) are
// shown with their control bytes escaped, so that no key can forge a log
// or status line.
#pragma once

namespace ovk {

struct packet_context;
struct key_node;
struct signature;

// 0 good, ERR_BAD_SIGNATURE, ERR_PUBLIC_KEY_NOT_FOUND,
// ERR_UNKNOWN_DIGEST_ALGORITHM, ERR_UNKNOWN_SIGNATURE_CLASS,
// ERR_NOT_PROCESSED (a standalone revocation) or another checking code;
// the outputs may be NULL. `node` must hold a signature.
[[nodiscard]] int check_signature_node(packet_context* ctx, key_node* node, int* is_selfsig,
                                       int* key_expired, int* key_revoked);
// Checks the signature of `node` and reports it: 0 when it is good,
// unexpired and its key passes the trust check; else the failing code
// (also ERR_UNEXPECTED_DATA for a tree of an ambiguous shape, which is
// logged as an error). A nonzero result marks the run as having seen a
// bad signature and, in batch mode, ends it.
[[nodiscard]] int check_and_report_signature(packet_context* ctx, key_node* node);

// The keyserver URI of the signature's PKA address, looked up once per
// signature (the result is kept in sig->pka); NULL when there is none.
const char* signature_pka_uri(signature* sig);

// Whether `uri` may name a keyserver to fetch from: it parses as a
// keyserver URI with a scheme, and the scheme is one the keyserver
// helpers know. Anything else is logged and refused.
bool keyserver_url_acceptable(const char* uri);

}  // namespace ovk
