// The output side of the encrypted data packets: header, prefix, body, MDC.
#include <cstring>

#include "crypto/random.h"
#include "frontend/services.h"
#include "openpgp/build-packet.h"
#include "openpgp/encrypt-data.h"
#include "platform/platform.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"

namespace ovk {

namespace {

// Compliance modes whose readers know only the old header form
// (frontend/services.h: COMPLIANCE_RFC1991, COMPLIANCE_PGP2).

// The packet header, the encrypted prefix and the cipher of the body.
// CT: the key goes to the cipher handle only.
int write_header(cipher_filter_context* cfx, iobuf* chain) {
  DEK* dek = cfx->dek;
  unsigned blocksize = cipher_algo_blocksize(dek->algo);
  if (blocksize < 8 || blocksize > 16) log_fatal("unsupported blocksize %u\n", blocksize);

  encrypted ed{};
  ed.len = cfx->datalen;
  ed.extralen = static_cast<int>(blocksize + 2);
  ed.new_format =
      !cfx->datalen && opt.compliance != COMPLIANCE_RFC1991 && opt.compliance != COMPLIANCE_PGP2;
  ed.mdc_method = dek->mdc_wanted ? DIGEST_ALGO_SHA1 : 0;
  // A header write that failed before may have left these behind.
  md_close(cfx->mdc_hash);
  cfx->mdc_hash = nullptr;
  cipher_close(cfx->cipher_hd);
  cfx->cipher_hd = nullptr;
  // The MDC digest sees the plaintext: it never gets a debug copy.
  if (ed.mdc_method) cfx->mdc_hash = md_open(DIGEST_ALGO_SHA1, 0);

  char status[50];
  std::snprintf(status, sizeof status, "%d %d", ed.mdc_method, dek->algo);
  emit_status_text(STATUS_BEGIN_ENCRYPTION, status);

  packet pkt;
  pkt.pkttype = ed.mdc_method ? PKT_ENCRYPTED_MDC : PKT_ENCRYPTED;
  pkt.pkt.encrypted = &ed;
  int rc = build_packet(chain, &pkt);
  if (rc) {
    log_error("build_packet(ENCR_DATA) failed: %s\n", error_code_text(rc));
    return ERR_FILE_WRITE;
  }

  unsigned char prefix[MAX_BLOCKSIZE + 2];
  random_fill_buffer(prefix, blocksize, RANDOM_LEVEL_STRONG);
  prefix[blocksize] = prefix[blocksize - 2];
  prefix[blocksize + 1] = prefix[blocksize - 1];

  warn_experimental_cipher(dek->algo);
  cfx->cipher_hd =
      cipher_open(dek->algo, ed.mdc_method ? CIPHER_MODE_CFB : CIPHER_MODE_AUTO_CFB, 1);
  rc = cipher_setkey(cfx->cipher_hd, dek->key, static_cast<unsigned>(dek->keylen));
  // A weak key is installed all the same; anything else leaves no key.
  if (rc && rc != ERR_WEAK_KEY) {
    log_error(_("key setup failed: %s\n"), error_code_text(rc));
    wipememory(prefix, sizeof prefix);
    return rc;
  }
  cipher_setiv(cfx->cipher_hd, nullptr, 0);
  if (cfx->mdc_hash) md_write(cfx->mdc_hash, prefix, blocksize + 2);
  cipher_encrypt(cfx->cipher_hd, prefix, prefix, blocksize + 2);
  cipher_resync(cfx->cipher_hd);
  rc = iobuf_write(chain, prefix, blocksize + 2) ? ERR_FILE_WRITE : 0;
  wipememory(prefix, sizeof prefix);
  if (!rc) cfx->header = 1;
  return rc;
}

// Appends the encrypted MDC packet of a type-18 body.
int write_mdc(cipher_filter_context* cfx, iobuf* chain) {
  if (md_algo_digest_len(DIGEST_ALGO_SHA1) != 20) log_bug_here("hashlen == 20");
  unsigned char mdc[MDC_PACKET_LENGTH];
  mdc[0] = MDC_PACKET_CTB;
  mdc[1] = MDC_PACKET_LEN;
  md_write(cfx->mdc_hash, mdc, 2);
  md_final(cfx->mdc_hash);
  std::memcpy(mdc + 2, md_read(cfx->mdc_hash, DIGEST_ALGO_SHA1), 20);
  cipher_encrypt(cfx->cipher_hd, mdc, mdc, sizeof mdc);
  int rc = 0;
  if (iobuf_write(chain, mdc, sizeof mdc)) {
    log_error(_("writing MDC packet failed\n"));
    rc = ERR_FILE_WRITE;
  }
  return rc;
}

}  // namespace

int cipher_filter(void* opaque, int control, iobuf* chain, unsigned char* buf, size_t* length) {
  auto* cfx = static_cast<cipher_filter_context*>(opaque);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW:
      return -1;
    case IOBUFCTRL_FLUSH: {
      if (!cfx->header) {
        int rc = write_header(cfx, chain);
        if (rc) return rc;
      }
      size_t n = *length;
      if (cfx->mdc_hash) md_write(cfx->mdc_hash, buf, n);
      cipher_encrypt(cfx->cipher_hd, buf, buf, n);
      if (n > UINT32_MAX || iobuf_write(chain, buf, static_cast<unsigned>(n)))
        return ERR_FILE_WRITE;
      return 0;
    }
    case IOBUFCTRL_FREE: {
      int rc = 0;
      if (cfx->header && cfx->mdc_hash) rc = write_mdc(cfx, chain);
      md_close(cfx->mdc_hash);
      cfx->mdc_hash = nullptr;
      cipher_close(cfx->cipher_hd);
      cfx->cipher_hd = nullptr;
      return rc;
    }
    case IOBUFCTRL_DESCRIBE:
      iobuf_describe_as(buf, "cipher_filter");
      return 0;
    default:
      return 0;
  }
}

}  // namespace ovk
