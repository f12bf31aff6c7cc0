// A test-only program that writes and reads encrypted data packets with a
// known session key, so that the interop tests can hand ovk's packets to the
// peers and the peers' packets to ovk before the ovk binary has commands.
//
//   ovk_packet_tool encrypt ALGO HEXKEY MDC KNOWN IN OUT
//       OUT gets one encrypted packet (type 18 when MDC is 1, else 9) holding
//       a binary literal packet of IN; with KNOWN 1 both lengths are given,
//       else both are written in partial body chunks.
//   ovk_packet_tool decrypt ALGO HEXKEY IN OUT [raw]
//       Skips the session-key packets of IN, decrypts its encrypted packet
//       and writes the data of the literal packet inside to OUT; with "raw"
//       the whole decrypted packet stream instead (for compressed data).
//
// Exit status 0 on success, 1 on any failure (with a message on stderr).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/cipher.h"
#include "frontend/services.h"
#include "openpgp/build-packet.h"
#include "openpgp/encrypt-data.h"
#include "openpgp/free-packet.h"
#include "openpgp/parse-packet.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/secmem.h"

namespace ovk {

namespace {
iobuf* plain_out = nullptr;
int inner_rc = ERR_NO_DATA;
bool raw_out = false;

int copy_all(iobuf* a) {
  unsigned char buf[4096];
  for (;;) {
    int n = iobuf_read(a, buf, sizeof buf);
    if (n <= 0) return 0;
    if (iobuf_write(plain_out, buf, static_cast<unsigned>(n))) return ERR_FILE_WRITE;
    if (static_cast<unsigned>(n) < sizeof buf) return 0;
  }
}
}  // namespace

// The packets inside: the data of each literal packet goes to plain_out.
int process_packets(packet_context* /*parent*/, iobuf* a) {
  if (raw_out) return inner_rc = copy_all(a);
  for (;;) {
    packet pkt;
    init_packet(&pkt);
    int rc = parse_next_packet(a, &pkt);
    if (rc == -1) break;
    if (rc) {
      inner_rc = rc;
      break;
    }
    if (pkt.pkttype == PKT_PLAINTEXT) {
      plaintext* pt = pkt.pkt.plaintext;
      unsigned char buf[4096];
      for (;;) {
        unsigned want = sizeof buf;
        if (pt->len && pt->len < want) want = pt->len;
        int n = iobuf_read(pt->source, buf, want);
        if (n <= 0) break;
        if (iobuf_write(plain_out, buf, static_cast<unsigned>(n))) {
          inner_rc = ERR_FILE_WRITE;
          break;
        }
        if (pt->len) {
          pt->len -= static_cast<uint32_t>(n);
          if (!pt->len) break;
        }
      }
      if (inner_rc == ERR_NO_DATA) inner_rc = 0;
    } else if (pkt.pkttype == PKT_COMPRESSED) {
      std::fprintf(stderr, "ovk_packet_tool: compressed data is not handled here\n");
      inner_rc = ERR_NOT_SUPPORTED;
    }
    free_packet(&pkt);
  }
  return inner_rc;
}

}  // namespace ovk

namespace {

using namespace ovk;

int fail(const char* what, int rc) {
  std::fprintf(stderr, "ovk_packet_tool: %s: %s\n", what, error_code_text(rc));
  return 1;
}

bool read_key(const char* algo, const char* hex, DEK* dek) {
  dek->algo = std::atoi(algo);
  size_t n = std::strlen(hex);
  if (n % 2 || n / 2 > DEK_MAX_KEYLEN) return false;
  for (size_t i = 0; i < n / 2; i++) {
    unsigned v;
    if (std::sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
    dek->key[i] = static_cast<unsigned char>(v);
  }
  dek->keylen = static_cast<int>(n / 2);
  return cipher_check_algo(dek->algo) == 0 &&
         static_cast<unsigned>(dek->keylen) * 8 == cipher_algo_keylen(dek->algo);
}

int encrypt(DEK* dek, bool mdc, bool known, const char* in, const char* out) {
  dek->mdc_wanted = mdc;
  iobuf_ptr src(iobuf_open(in));
  if (!src) return fail(in, ERR_FILE_OPEN);
  iobuf* dst = iobuf_create(out);
  if (!dst) return fail(out, ERR_FILE_CREATE);
  uint32_t size = known ? iobuf_get_filelength(src.get(), nullptr) : 0;

  auto* pt = static_cast<plaintext*>(xcalloc(1, sizeof(plaintext)));
  pt->len = size;
  pt->new_format = 1;
  pt->mode = 'b';
  pt->source = src.get();
  packet pkt;
  pkt.pkttype = PKT_PLAINTEXT;
  pkt.pkt.plaintext = pt;

  cipher_filter_context cfx{};
  cfx.dek = dek;
  cfx.datalen = known ? calc_packet_length(&pkt) : 0;
  int rc = iobuf_push_filter(dst, cipher_filter, &cfx);
  if (!rc) rc = build_packet(dst, &pkt);
  pt->source = nullptr;
  xfree(pt);
  if (rc) {
    (void)iobuf_cancel(dst);
    return fail("writing", rc);
  }
  rc = iobuf_close(dst);
  return rc ? fail("closing", rc) : 0;
}

int decrypt(DEK* dek, const char* in, const char* out) {
  iobuf_ptr src(iobuf_open(in));
  if (!src) return fail(in, ERR_FILE_OPEN);
  plain_out = iobuf_create(out);
  if (!plain_out) return fail(out, ERR_FILE_CREATE);
  int rc = ERR_NO_DATA;
  for (;;) {
    packet pkt;
    init_packet(&pkt);
    int prc = parse_next_packet(src.get(), &pkt);
    if (prc == -1) break;
    if (!prc && (pkt.pkttype == PKT_ENCRYPTED || pkt.pkttype == PKT_ENCRYPTED_MDC)) {
      rc = decrypt_data(nullptr, pkt.pkt.encrypted, dek);
      if (!rc) rc = inner_rc;
      free_packet(&pkt);
      break;
    }
    free_packet(&pkt);
  }
  if (rc) {
    (void)iobuf_cancel(plain_out);
    return fail("decrypting", rc);
  }
  rc = iobuf_close(plain_out);
  return rc ? fail("closing", rc) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  secmem_init(32768);
  log_set_name("ovk_packet_tool");
  dek_ptr dek(dek_alloc());
  if (argc == 8 && !std::strcmp(argv[1], "encrypt") && read_key(argv[2], argv[3], dek.get()))
    return encrypt(dek.get(), argv[4][0] == '1', argv[5][0] == '1', argv[6], argv[7]);
  raw_out = argc == 7 && !std::strcmp(argv[6], "raw");
  if ((argc == 6 || raw_out) && !std::strcmp(argv[1], "decrypt") &&
      read_key(argv[2], argv[3], dek.get()))
    return decrypt(dek.get(), argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: ovk_packet_tool encrypt ALGO HEXKEY MDC KNOWN IN OUT\n"
               "       ovk_packet_tool decrypt ALGO HEXKEY IN OUT [raw]\n");
  return 2;
}
