// Encrypted data packets for the tests: a body written through the cipher
// filter into memory, and a packet read back through decrypt_data with the
// front end's packet loop replaced by a collector of the decrypted bytes.
#pragma once

#include <functional>
#include <string>

#include "openpgp/seskey.h"
#include "tests/support/script_filter.h"

namespace ovk::test {

// The whole encrypted packet of `plain` under `dek` (type 18 when
// dek->mdc_wanted); `datalen` is given to the filter (0: partial lengths).
// Written in pieces cut by `cut`. Fails the test on a write error.
std::string encrypt_packet(DEK* dek, const std::string& plain, uint32_t datalen,
                           chunker cut = chunker());

struct decrypted {
  int rc = 0;              // decrypt_data's result, or the parser's when not 0
  std::string plain;       // what the packet loop read
  bool processed = false;  // the packet loop ran
};

// Parses the first packet of `message` (an encrypted one) and decrypts it
// with `dek`; the stand-in packet loop reads everything in pieces cut by
// `cut`, or stops after `stop_after` bytes when that is not SIZE_MAX.
decrypted decrypt_packet(DEK* dek, const std::string& message, chunker cut = chunker(),
                         size_t stop_after = SIZE_MAX);

// A DEK of `algo` with a fixed key (bytes 1, 2, 3, ...).
dek_ptr fixed_dek(int algo, bool mdc);

// The stand-in for process_packets while set (decrypt_packet sets its
// own); unset, process_packets reads its stream to the end.
extern std::function<int(iobuf*)> process_packets_hook;

}  // namespace ovk::test
