// The input side of the encrypted data packets: prefix, quick check, the
// decrypting filters and the MDC check.
#include <cstring>

#include "frontend/services.h"
#include "openpgp/encrypt-data.h"
#include "platform/platform.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"

namespace ovk {

namespace {

// A decryption in progress: one reference for decrypt_data, one while a
// filter is on the stream, so that the held-back tail outlives the filter.
struct decrypt_filter_context {
  cipher_handle* cipher_hd;
  md_handle* mdc_hash;                    // type 18 only
  unsigned char tail[MDC_PACKET_LENGTH];  // the last bytes seen so far
  int tail_filled;
  int eof_seen;  // 0 reading; 1 ended with the tail complete; 2 ended short
  int refcount;
  int input_ended;  // a short read: the body is used up
  int known;        // the body has a known length
  uint32_t left;    // body bytes not read yet when known
};

decrypt_filter_context* dfx_new() {
  auto* dfx =
      static_cast<decrypt_filter_context*>(xmalloc_secure_zeroed(sizeof(decrypt_filter_context)));
  dfx->refcount = 1;
  return dfx;
}

void dfx_release(decrypt_filter_context* dfx) {
  if (!dfx) return;
  if (!dfx->refcount) log_bug_here("dfx->refcount");
  if (--dfx->refcount) return;
  cipher_close(dfx->cipher_hd);
  md_close(dfx->mdc_hash);
  xfree(dfx);
}

// Reads up to n body bytes from the stream below; fewer only at the end of
// the body, after which nothing more is read (the bytes below a body that
// ended belong to the stream around the packet).
size_t read_body(decrypt_filter_context* dfx, iobuf* chain, unsigned char* p, size_t n) {
  if (dfx->input_ended) return 0;
  if (dfx->known && n > dfx->left) n = dfx->left;
  int got = n ? iobuf_read(chain, p, static_cast<unsigned>(n)) : -1;
  size_t g = got < 0 ? 0 : static_cast<size_t>(got);
  if (dfx->known) dfx->left -= static_cast<uint32_t>(g);
  if (g < n || !n) dfx->input_ended = 1;
  return g;
}

// One refill of the MDC filter: the bytes it may deliver (all but the
// last MDC_PACKET_LENGTH seen) into buf, their number; sets eof_seen at the
// end of the body.
size_t mdc_refill(decrypt_filter_context* dfx, iobuf* chain, unsigned char* buf, size_t size) {
  constexpr size_t T = MDC_PACKET_LENGTH;
  size_t got = read_body(dfx, chain, buf + T, T);
  size_t n;
  if (got == T) {
    if (dfx->tail_filled) {
      std::memcpy(buf, dfx->tail, T);
      n = 2 * T;
    } else {
      std::memmove(buf, buf + T, T);
      n = T;
    }
    n += read_body(dfx, chain, buf + n, size - n);
    n -= T;
    std::memcpy(dfx->tail, buf + n, T);
    dfx->tail_filled = 1;
  } else if (dfx->tail_filled) {
    std::memcpy(buf, dfx->tail, T);
    n = got;
    std::memcpy(dfx->tail, buf + n, T);
    dfx->eof_seen = 1;
  } else {
    // Fewer bytes than an MDC packet in the whole body.
    std::memmove(buf, buf + T, got);
    n = got;
    dfx->eof_seen = 2;
  }
  return n;
}

}  // namespace

int mdc_decode_filter(void* opaque, int control, iobuf* chain, unsigned char* buf, size_t* length) {
  auto* dfx = static_cast<decrypt_filter_context*>(opaque);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW: {
      size_t size = *length;
      if (size <= 2 * MDC_PACKET_LENGTH) log_bug_here("size > 44");
      *length = 0;
      size_t n = 0;
      // A refill may deliver nothing before the end: the first one that
      // only fills the tail.
      while (!dfx->eof_seen && !n) n = mdc_refill(dfx, chain, buf, size);
      if (!n) return -1;
      cipher_decrypt(dfx->cipher_hd, buf, buf, n);
      md_write(dfx->mdc_hash, buf, n);
      *length = n;
      return 0;
    }
    case IOBUFCTRL_FREE:
      dfx_release(dfx);
      return 0;
    case IOBUFCTRL_DESCRIBE:
      iobuf_describe_as(buf, "mdc_decode_filter");
      return 0;
    default:
      return 0;
  }
}

int decode_filter(void* opaque, int control, iobuf* chain, unsigned char* buf, size_t* length) {
  auto* dfx = static_cast<decrypt_filter_context*>(opaque);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW: {
      size_t n = read_body(dfx, chain, buf, *length);
      *length = n;
      if (!n) {
        dfx->eof_seen = 1;
        return -1;
      }
      cipher_decrypt(dfx->cipher_hd, buf, buf, n);
      return 0;
    }
    case IOBUFCTRL_FREE:
      dfx_release(dfx);
      return 0;
    case IOBUFCTRL_DESCRIBE:
      iobuf_describe_as(buf, "decode_filter");
      return 0;
    default:
      return 0;
  }
}

namespace {

struct dfx_closer {
  void operator()(decrypt_filter_context* dfx) const { dfx_release(dfx); }
};
using dfx_ptr = std::unique_ptr<decrypt_filter_context, dfx_closer>;

// Reads what the packet loop left of the body through the pushed filter,
// so that the MDC covers all of it and no plaintext is left on the stream
// for the loop around the packet.
void drain_filter(decrypt_filter_context* dfx, iobuf* a) {
  // Each end of data pops one filter; the ones above ours end first.
  for (int ends = 0; !dfx->eof_seen && ends < 64;)
    if (iobuf_read(a, nullptr, IOBUF_BUFFER_SIZE) < static_cast<int>(IOBUF_BUFFER_SIZE)) ends++;
}

// The verdict on the held-back MDC packet.
int check_mdc(decrypt_filter_context* dfx) {
  if (dfx->eof_seen != 1) return ERR_INVALID_PACKET;
  if (!dfx->cipher_hd) log_bug_here("dfx->cipher_hd");
  if (!dfx->mdc_hash) log_bug_here("dfx->mdc_hash");
  unsigned char* t = dfx->tail;
  cipher_decrypt(dfx->cipher_hd, t, t, MDC_PACKET_LENGTH);
  md_write(dfx->mdc_hash, t, 2);
  md_final(dfx->mdc_hash);
  if (t[0] != MDC_PACKET_CTB || t[1] != MDC_PACKET_LEN) {
    log_error("mdc_packet with invalid encoding\n");
    return ERR_INVALID_PACKET;
  }
  int dlen = md_algo_digest_len(md_get_algo(dfx->mdc_hash));
  if (dlen != 20) return ERR_BAD_SIGNATURE;
  const unsigned char* digest = md_read(dfx->mdc_hash, 0);
  unsigned char diff = 0;
  for (int i = 0; i < 20; i++) diff |= static_cast<unsigned char>(digest[i] ^ t[2 + i]);
  return diff ? ERR_BAD_SIGNATURE : 0;
}

}  // namespace

int decrypt_data(packet_context* procctx, encrypted* ed, DEK* dek) {
  dfx_ptr dfx(dfx_new());

  if (opt.verbose && !dek->algo_noted) {
    const char* name = cipher_algo_name(dek->algo);
    if (name)
      log_info(_("%s encrypted data\n"), name);
    else
      log_info(_("encrypted with unknown algorithm %d\n"), dek->algo);
    dek->algo_noted = 1;
  }
  if (int rc = cipher_check_algo(dek->algo)) return rc;
  unsigned blocksize = cipher_algo_blocksize(dek->algo);
  if (!blocksize || blocksize > 16) log_fatal("unsupported blocksize %u\n", blocksize);
  unsigned nprefix = blocksize + 2;

  if (!ed->source) {
    log_error(_("problem handling encrypted packet\n"));
    return ERR_INVALID_PACKET;
  }
  // The length of a type-18 body counts the version byte, read already.
  dfx->known = ed->len != 0;
  if (dfx->known) {
    dfx->left = ed->len - (ed->mdc_method ? 1 : 0);
    if (ed->len < (ed->mdc_method ? 1u : 0u) + nprefix) {
      log_error(_("encrypted packet too short for its prefix\n"));
      return ERR_INVALID_PACKET;
    }
  }

  if (ed->mdc_method) dfx->mdc_hash = md_open(ed->mdc_method, 0);
  dfx->cipher_hd =
      cipher_open(dek->algo, ed->mdc_method ? CIPHER_MODE_CFB : CIPHER_MODE_AUTO_CFB, 1);
  int rc = cipher_setkey(dfx->cipher_hd, dek->key, static_cast<unsigned>(dek->keylen));
  if (rc == ERR_WEAK_KEY) {
    log_info(_("WARNING: message was encrypted with a weak key in the symmetric cipher.\n"));
  } else if (rc) {
    log_error(_("key setup failed: %s\n"), error_code_text(rc));
    return rc;
  }
  cipher_setiv(dfx->cipher_hd, nullptr, 0);

  unsigned char prefix[MAX_BLOCKSIZE + 2];
  unsigned got = 0;
  while (got < nprefix) {
    int c = iobuf_get(ed->source);
    if (c == -1) break;
    prefix[got++] = static_cast<unsigned char>(c);
  }
  if (dfx->known) {
    dfx->left -= got;
    ed->len -= got;
  }
  if (got < nprefix) {
    log_error(_("encrypted packet too short for its prefix\n"));
    wipememory(prefix, sizeof prefix);
    return ERR_INVALID_PACKET;
  }
  cipher_decrypt(dfx->cipher_hd, prefix, prefix, nprefix);
  cipher_resync(dfx->cipher_hd);
  if (dek->from_passphrase && (prefix[blocksize - 2] != prefix[blocksize] ||
                               prefix[blocksize - 1] != prefix[blocksize + 1])) {
    wipememory(prefix, sizeof prefix);
    return ERR_BAD_KEY;
  }
  if (dfx->mdc_hash) md_write(dfx->mdc_hash, prefix, nprefix);
  wipememory(prefix, sizeof prefix);

  iobuf* source = ed->source;
  dfx->refcount++;
  rc = iobuf_push_filter(source, ed->mdc_method ? mdc_decode_filter : decode_filter, dfx.get());
  if (rc) {
    dfx->refcount--;
    return rc;
  }
  ed->source = nullptr;
  ed->len = 0;
  // What the nested packets held is reported by the loop itself.
  (void)process_packets(procctx, source);
  drain_filter(dfx.get(), source);
  return ed->mdc_method ? check_mdc(dfx.get()) : 0;
}

}  // namespace ovk
