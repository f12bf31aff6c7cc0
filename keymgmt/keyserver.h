// Keyserver access: the keyserver option list and the operations the
// commands and the automatic key location call. Every operation builds its
// list of names or search descriptions and runs one helper action
// (keymgmt/keyserver-helper.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "keymgmt/services.h"
#include "runtime/strgutil.h"

namespace ovk {

struct signature;

// Bits of opt.keyserver_options.
inline constexpr uint32_t KEYSERVER_ADD_FAKE_V3 = 0x04;
inline constexpr uint32_t KEYSERVER_AUTO_KEY_RETRIEVE = 0x08;
inline constexpr uint32_t KEYSERVER_HONOR_KEYSERVER_URL = 0x10;
inline constexpr uint32_t KEYSERVER_HONOR_PKA_RECORD = 0x20;

// Largest key a DNS CERT answer may bring unless max-cert-size says.
inline constexpr size_t DEFAULT_MAX_CERT_SIZE = 16384;
// The size in force (max-cert-size).
size_t keyserver_max_cert_size();

// --keyserver-options: each token sets a keyserver, keyserver-import or
// keyserver-export option, or is kept for the helper program. Always 1.
int keyserver_options_parse(char* text);

// The first preferred-keyserver subpacket of the signature's hashed area,
// parsed with a scheme required; NULL when none or not a keyserver.
keyserver_spec* preferred_keyserver_from_sig(const signature* sig);

// The commands: --search-keys, --recv-keys, --send-keys, --refresh-keys
// (NULL: every key), --fetch-keys (always 0).
[[nodiscard]] int keyserver_search_keys(string_list* words);
[[nodiscard]] int keyserver_receive_keys(string_list* specs);
[[nodiscard]] int keyserver_send_keys(string_list* specs);
[[nodiscard]] int keyserver_refresh_keys(string_list* specs);
int keyserver_fetch_uris(string_list* uris);

// The key with a fingerprint of 16 or 20 bytes, fetched from `keyserver`
// and imported; -1 for any other length.
[[nodiscard]] int keyserver_fetch_fingerprint(const unsigned char* fprint, size_t fprint_len,
                                              keyserver_spec* keyserver);

}  // namespace ovk
