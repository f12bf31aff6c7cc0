/*
 * Runs data through the cipher filter and back without files or the front end. Encryption writes
 * into an in-memory sink; decryption parses one packet and collects its plaintext through
 * process_packets_hook, a global that process_packets consults. Because the hook is shared, a
 * nested or concurrent decrypt_packet would replace it.
 */
#include "tests/support/encrypted_data.h"

#include <gtest/gtest.h>

#include "crypto/cipher.h"
#include "frontend/services.h"
#include "openpgp/encrypt-data.h"
#include "openpgp/free-packet.h"
#include "openpgp/parse-packet.h"
#include "runtime/errors.h"

namespace ovk {

// The tests of the packet layer run without the front end's packet loop:
// the hook stands in. Weak, so that a test that links the real loop
// (frontend/mainproc.cpp) runs that one.
__attribute__((weak)) int process_packets(packet_context* /*parent*/, iobuf* a) {
  if (test::process_packets_hook) return test::process_packets_hook(a);
  iobuf_skip(a, 0, 1);
  return 0;
}

namespace test {

std::function<int(iobuf*)> process_packets_hook;

std::string encrypt_packet(DEK* dek, const std::string& plain, uint32_t datalen, chunker cut) {
  script_filter sink;
  iobuf* out = iobuf_temp();
  EXPECT_EQ(iobuf_push_filter(out, script_filter_fn, &sink), 0);
  cipher_filter_context cfx{};
  cfx.dek = dek;
  cfx.datalen = datalen;
  // Pushed last, so written data meets the cipher first and its output then reaches the sink.
  EXPECT_EQ(iobuf_push_filter(out, cipher_filter, &cfx), 0);
  size_t at = 0;
  while (at < plain.size()) {
    size_t n = cut.next(plain.size() - at);
    EXPECT_EQ(iobuf_write(out, plain.data() + at, static_cast<unsigned>(n)), 0);
    at += n;
  }
  // Closing flushes both filters, which use locals of this function; sink.flushed is complete
  // after this.
  EXPECT_EQ(iobuf_close(out), 0);
  return sink.flushed;
}

decrypted decrypt_packet(DEK* dek, const std::string& message, chunker cut, size_t stop_after) {
  decrypted res;
  iobuf* inp = memory_input(message);
  packet pkt;
  init_packet(&pkt);
  res.rc = parse_next_packet(inp, &pkt);
  if (!res.rc && pkt.pkttype != PKT_ENCRYPTED && pkt.pkttype != PKT_ENCRYPTED_MDC)
    res.rc = ERR_UNEXPECTED_DATA;
  if (!res.rc) {
    // The lambda holds references to res and cut, so the hook must be cleared before they go out
    // of scope.
    process_packets_hook = [&](iobuf* a) {
      res.processed = true;
      char buf[IOBUF_BUFFER_SIZE];
      for (;;) {
        size_t want = cut.next(sizeof buf);
        // With stop_after 10 and 8 bytes read, at most 2 more are asked for; once they are read,
        // the next round asks for 0 and ends.
        if (stop_after != SIZE_MAX) want = std::min(want, stop_after - res.plain.size());
        if (!want) break;
        int n = iobuf_read(a, buf, static_cast<unsigned>(want));
        if (n < 0) break;
        res.plain.append(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < want) break;
      }
      return 0;
    };
    res.rc = decrypt_data(nullptr, pkt.pkt.encrypted, dek);
    process_packets_hook = nullptr;
  }
  free_packet(&pkt);
  (void)iobuf_close(inp);
  return res;
}

dek_ptr fixed_dek(int algo, bool mdc) {
  dek_ptr dek(dek_alloc());
  dek->algo = algo;
  // The key length comes in bits: 128 gives keylen 16 and key bytes 1 to 16.
  dek->keylen = static_cast<int>(cipher_algo_keylen(algo) / 8);
  for (int i = 0; i < dek->keylen; i++) dek->key[i] = static_cast<unsigned char>(i + 1);
  dek->mdc_wanted = mdc;
  return dek;
}

}  // namespace test
}  // namespace ovk
