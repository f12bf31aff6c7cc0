// Revocation certificates made in advance (with the key's own secret key
// or a designated revoker's), and the revocation-reason dialogue and
// subpacket the key editor shares.
#pragma once

#include <memory>

#include "openpgp/kbnode.h"
#include "openpgp/packet.h"
#include "runtime/iobuf.h"
#include "runtime/strgutil.h"

namespace ovk {

// Reason codes of the reason subpacket.
inline constexpr int REVOKE_REASON_NONE = 0;
inline constexpr int REVOKE_REASON_SUPERSEDED = 1;
inline constexpr int REVOKE_REASON_COMPROMISED = 2;
inline constexpr int REVOKE_REASON_RETIRED = 3;
inline constexpr int REVOKE_REASON_UID_INVALID = 0x20;

struct revocation_reason {
  int code;
  char* description;  // escaped lines joined by line feeds, or NULL
};

void release_revocation_reason(revocation_reason* reason);
struct revocation_reason_releaser {
  void operator()(revocation_reason* r) const { release_revocation_reason(r); }
};
using revocation_reason_ptr = std::unique_ptr<revocation_reason, revocation_reason_releaser>;

// --gen-revoke: a key revocation made with the key's own secret key. 0 also
// when the user declined.
[[nodiscard]] int gen_revoke(const char* spec);
// --desig-revoke: a key revocation made with the secret key of one of the
// key's designated revokers (among `locusr` when given).
[[nodiscard]] int gen_desig_revoke(const char* spec, string_list* locusr);

// The reason menu (key reasons with `key_rev`, the user-ID reason with
// `uid_rev`; `suggest` the menu number an empty answer takes, 0 none). A
// new record, or NULL when cancelled.
revocation_reason* ask_revocation_reason(int key_rev, int uid_rev, int suggest);

// A subpacket builder for make_keysig_packet: the reason subpacket of
// `opaque` (a revocation_reason, NULL for none). Always 0.
int revocation_reason_subpkt_cb(signature* sig, void* opaque);

// The primary key, `revsig` and `dksig` (each when given), and one user ID
// with its self-signature. ERR_GENERAL for a block without primary key or
// user IDs.
[[nodiscard]] int export_minimal_key(iobuf* out, key_node* keyblock, signature* revsig,
                                     signature* dksig);

}  // namespace ovk
