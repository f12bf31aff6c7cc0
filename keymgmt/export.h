// Export: key blocks from the key rings as an OpenPGP packet stream, with
// the parts that must not leave the system filtered out on the way (local
// signatures, sensitive revocation keys, attribute user IDs, trust and
// comment packets, as the export options say).
#pragma once

#include <cstdint>

#include "openpgp/kbnode.h"
#include "openpgp/keydesc.h"
#include "runtime/iobuf.h"
#include "runtime/strgutil.h"

namespace ovk {

// Export option bits.
inline constexpr uint32_t EXPORT_LOCAL_SIGS = 0x01;
inline constexpr uint32_t EXPORT_ATTRIBUTES = 0x02;
inline constexpr uint32_t EXPORT_SENSITIVE_REVKEYS = 0x04;
inline constexpr uint32_t EXPORT_RESET_SUBKEY_PASSWD = 0x08;
inline constexpr uint32_t EXPORT_MINIMAL = 0x10;
inline constexpr uint32_t EXPORT_CLEAN = 0x20;

// Export modes.
inline constexpr int EXPORT_MODE_PUBLIC = 0;
inline constexpr int EXPORT_MODE_SECRET = 1;
inline constexpr int EXPORT_MODE_SECRET_SUBKEYS = 2;

// Nonzero when every name of `text` was known; "no-" clears a bit.
int export_options_parse(char* text, uint32_t* options, int noisy);

// To standard output or the --output file; nothing exported cancels the
// output. No names: every key of the rings.
[[nodiscard]] int export_public_keys(string_list* names, uint32_t options);
[[nodiscard]] int export_secret_keys(string_list* names);
[[nodiscard]] int export_secret_subkeys(string_list* names);

// The first public block the names find, written to `out` and handed to
// *ret_block; -1 when nothing was exported.
[[nodiscard]] int export_to_memory(iobuf* out, string_list* names, key_node** ret_block,
                                   uint32_t options);

// Nonzero when the subkey node is the one the description names exactly.
int subkey_matches_exact_desc(const key_search_desc* desc, key_node* node);

}  // namespace ovk
