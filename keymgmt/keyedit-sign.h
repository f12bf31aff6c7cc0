// Certifying user IDs in the key editor ("sign", "lsign", "tsign",
// "nrsign" and their combinations): for each signer key the user IDs in
// scope are examined, the remaining ones certified after the user's
// answers, and the certifications inserted into the public key block. A
// signer certifying its own key makes self-signatures with the key's
// standard preferences.
//
// The key block is changed only in memory; replaced certifications (local
// ones promoted, expired ones renewed) are marked deleted once their
// replacements are in the block, so a failure never loses them.
#pragma once

#include <cstdint>

#include "openpgp/kbnode.h"
#include "openpgp/packet.h"
#include "runtime/strgutil.h"

namespace ovk {

struct revocation_reason;

// What keyedit_cert_subpackets_cb adds; zeroed before use.
struct cert_attributes {
  int non_exportable;          // exportable-certification subpacket with 0
  int non_revocable;           // "revocable" = 0
  revocation_reason* reason;   // for revocations; not owned
  uint8_t trust_depth;         // 0: no trust signature
  uint8_t trust_value;         // 60 marginal, 120 full
  char* trust_regexp;          // domain restriction or NULL; not owned
};

// Certifies the user IDs of `keyblock` (all when none is selected or in
// `interactive` mode, else the selected ones) with each key of `locusr`
// (NULL: the default key). `local`, `nonrevocable` and `trust` are the l,
// nr and t prefixes. *ret_modified becomes 1 when a certification was
// added. 0, or the error of the signer list or of the first signing
// failure (certifications made before it stay in the block).
[[nodiscard]] int keyedit_certify_user_ids(key_node* keyblock, string_list* locusr,
                                           int* ret_modified, int local, int nonrevocable,
                                           int trust, int interactive);

// A sig_subpacket_fn; opaque: cert_attributes*. Always 0.
int keyedit_cert_subpackets_cb(signature* sig, void* opaque);

}  // namespace ovk
