// The packet writer.
#include "openpgp/build-packet.h"

#include <bit>
#include <cstring>

#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

void (*freed_watcher)(const unsigned char*, size_t) = nullptr;

mpi_limb_t limb_to_big_endian(mpi_limb_t v) {
  if constexpr (std::endian::native == std::endian::big) return v;
  if constexpr (sizeof v == 8) return static_cast<mpi_limb_t>(__builtin_bswap64(v));
  return static_cast<mpi_limb_t>(__builtin_bswap32(static_cast<uint32_t>(v)));
}

[[noreturn]] void assertion_failed(const char* expr) {
  log_bug("Assertion \"%s\" failed\n", expr);
}

// A packet body assembled in memory, grown by doubling. A secret body lives
// in the secure pool, and each buffer it leaves behind is wiped first. A
// counting body stores nothing and only counts, so that a secret body can
// take one block of its exact size: the pool reuses freed blocks whole and
// never merges them, and a chain of doubled blocks per key would use it up.
class body_buffer {
 public:
  enum kind_t { plain, secure, counting };
  explicit body_buffer(kind_t kind, size_t capacity = 0)
      : secure_(kind == secure), counting_(kind == counting) {
    if (capacity && !counting_) grow_to(capacity);
  }
  ~body_buffer() { release(data_, size_); }
  body_buffer(const body_buffer&) = delete;
  body_buffer& operator=(const body_buffer&) = delete;

  const unsigned char* data() const { return data_; }
  uint32_t length() const { return static_cast<uint32_t>(len_); }

  void put(unsigned c) {
    if (counting_) {
      len_++;
      return;
    }
    reserve(1);
    data_[len_++] = static_cast<unsigned char>(c);
  }
  void put(const void* bytes, size_t n) {
    if (!n) return;
    if (counting_) {
      len_ += n;
      return;
    }
    reserve(n);
    std::memcpy(data_ + len_, bytes, n);
    len_ += n;
  }
  void be16(unsigned v) {
    put(v >> 8);
    put(v);
  }
  void be32(uint32_t v) {
    be16(v >> 16);
    be16(v & 0xFFFF);
  }
  void keyid(const uint32_t kid[2]) {
    be32(kid[0]);
    be32(kid[1]);
  }
  // An integer in wire form: the real bit count, then the magnitude, taken
  // straight from the limbs, so that a secret value goes nowhere but into
  // this body. CT: the work depends only on the value's length.
  void wire_mpi(const mpi* a) {
    if (!a || (mpi_get_flags(a) & MPI_FLAG_OPAQUE)) log_bug_here();
    int n = a->nlimbs;
    while (n > 0 && !a->d[n - 1]) n--;
    unsigned nbits =
        n ? static_cast<unsigned>(n * BITS_PER_LIMB - std::countl_zero(a->d[n - 1])) : 0;
    if (nbits > MPI_MAX_WIRE_BITS) log_bug("mpi_encode: mpi too large (%u bits)\n", nbits);
    be16(nbits);
    unsigned nbytes = (nbits + 7) / 8;
    if (!nbytes) return;
    if (counting_) {
      len_ += nbytes;
      return;
    }
    reserve(nbytes);
    // The top limb's bytes without its leading zero bytes, then whole limbs
    // most significant first.
    unsigned top = nbytes - static_cast<unsigned>(n - 1) * BYTES_PER_LIMB;
    for (unsigned k = top; k-- > 0;)
      data_[len_++] = static_cast<unsigned char>(a->d[n - 1] >> (8 * k));
    for (int i = n - 2; i >= 0; i--) {
      mpi_limb_t be = limb_to_big_endian(a->d[i]);
      std::memcpy(data_ + len_, &be, sizeof be);
      len_ += sizeof be;
    }
  }
  // The bytes of an opaque value as they stand.
  void opaque(const mpi* a) {
    unsigned n = 0;
    const void* p = mpi_get_opaque(a, &n);
    put(p, n);
  }
  // The MPIs of an algorithm with `count` known ones, or the opaque slot 0
  // (when present) of one without.
  void mpis(mpi* const* v, int count) {
    if (!count) {
      if (v[0]) opaque(v[0]);
      return;
    }
    for (int i = 0; i < count; i++) wire_mpi(v[i]);
  }
  // A length-prefixed subpacket area; two zero bytes for none.
  void area(const subpkt_area* a) {
    if (!a) {
      be16(0);
      return;
    }
    if (a->len > 0xFFFF) log_bug_here();
    be16(a->len);
    put(a->data, a->len);
  }

 private:
  void reserve(size_t n) {
    if (size_ - len_ >= n) return;
    size_t size = size_ ? size_ * 2 : 256;
    while (size - len_ < n) size *= 2;
    grow_to(size);
  }
  void grow_to(size_t size) {
    auto* data = static_cast<unsigned char*>(secure_ ? xmalloc_secure(size) : xmalloc(size));
    if (len_) std::memcpy(data, data_, len_);
    release(data_, size_);
    data_ = data;
    size_ = size;
  }
  void release(unsigned char* data, size_t size) {
    if (!data) return;
    if (secure_) {
      wipememory(data, size);
      if (freed_watcher) freed_watcher(data, size);
    }
    xfree(data);
  }

  bool secure_;
  bool counting_;
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t len_ = 0;
};

bool is_rsa(int algo) { return algo >= 1 && algo <= 3; }

// The validity field of a v2/v3 key: whole days, clamped to the field.
unsigned v3_validity_days(uint32_t created, uint32_t expires) {
  if (!expires) return 0;
  uint32_t days = (expires - created) / 86400;
  return days > MAX_V3_VALIDITY_DAYS ? MAX_V3_VALIDITY_DAYS : days;
}

// Version, creation time, a v2/v3 validity and the algorithm: the start of
// every key body.
void key_prefix(body_buffer& b, int version, uint32_t created, uint32_t expires, int algo) {
  if (!version) version = 3;
  b.put(version);
  b.be32(created);
  if (version < 4) b.be16(v3_validity_days(created, expires));
  b.put(algo);
}

// Header and body: 0 or ERR_FILE_WRITE.
int write_body(iobuf* out, int ctb, int hdrlen, const body_buffer& b) {
  if (write_packet_header(out, ctb, b.length(), hdrlen) ||
      iobuf_write(out, b.data(), b.length()))
    return ERR_FILE_WRITE;
  return 0;
}

int do_pubkey_enc(iobuf* out, int ctb, const pubkey_enc* enc) {
  body_buffer b(body_buffer::plain);
  b.put(3);
  if (enc->throw_keyid) {
    b.be32(0);
    b.be32(0);
  } else {
    b.keyid(enc->keyid);
  }
  b.put(enc->pubkey_algo);
  b.mpis(enc->enc_mpis, pubkey_enc_mpi_count(enc->pubkey_algo));
  return write_body(out, ctb, 0, b);
}

int do_symkey_enc(iobuf* out, int ctb, const symkey_enc* enc) {
  if (enc->version != 4) assertion_failed("enc->version == 4");
  int mode = enc->s2k.mode;
  if (mode != S2K_MODE_SIMPLE && mode != S2K_MODE_SALTED && mode != S2K_MODE_ITERATED)
    log_bug("do_symkey_enc: s2k=%d\n", mode);
  // The encrypted session key is not secret, but the body is small.
  body_buffer b(body_buffer::plain);
  b.put(4);
  b.put(enc->cipher_algo);
  b.put(mode);
  b.put(enc->s2k.hash_algo);
  if (mode != S2K_MODE_SIMPLE) b.put(enc->s2k.salt, 8);
  if (mode == S2K_MODE_ITERATED) b.put(enc->s2k.count);
  b.put(enc->seskey, enc->seskey_len);
  return write_body(out, ctb, 0, b);
}

int do_onepass_sig(iobuf* out, int ctb, const onepass_sig* ops) {
  body_buffer b(body_buffer::plain);
  b.put(3);
  b.put(ops->sig_class);
  b.put(ops->digest_algo);
  b.put(ops->pubkey_algo);
  b.keyid(ops->keyid);
  b.put(ops->last);
  return write_body(out, ctb, 0, b);
}

int do_public_key(iobuf* out, int ctb, const public_key* pk) {
  body_buffer b(body_buffer::plain);
  key_prefix(b, pk->version, pk->created, pk->expires, pk->pubkey_algo);
  b.mpis(pk->public_mpis, pubkey_public_mpi_count(pk->pubkey_algo));
  return write_body(out, ctb, pk->header_len, b);
}

// Whether a protected key is written in the legacy form of v2/v3 RSA keys,
// where the first byte is the cipher and the key the MD5 digest of the
// passphrase. Only what that form can say is written in it: a simple S2K
// of MD5 without the SHA-1 check and a cipher byte that is not one of the
// markers 0, 254 and 255. Anything else in it would read back as another
// protection, or as none.
bool legacy_protection(const secret_key* sk, int version) {
  const protect_info& pr = sk->protect;
  return is_rsa(sk->pubkey_algo) && version < 4 && pr.s2k.mode == S2K_MODE_SIMPLE &&
         pr.s2k.hash_algo == 1 && !pr.sha1_check && pr.algo != 0 && pr.algo != 254 &&
         pr.algo != 255;
}

// The string-to-key usage, cipher, specifier and IV of a protected key.
void protection(body_buffer& b, const secret_key* sk, int version) {
  const protect_info& pr = sk->protect;
  int mode = pr.s2k.mode;
  if (!sk->is_protected) {
    b.put(0);
    return;
  }
  if (!legacy_protection(sk, version)) {
    b.put(pr.sha1_check ? 254 : 255);
    b.put(pr.algo);
    if (mode < 1000) {
      b.put(mode);
      b.put(pr.s2k.hash_algo);
    } else {
      b.put(101);
      b.put(pr.s2k.hash_algo);
      b.put("ZEV", 3);
      b.put(mode - 1000);
    }
    if (mode == S2K_MODE_SALTED || mode == S2K_MODE_ITERATED) b.put(pr.s2k.salt, 8);
    if (mode == S2K_MODE_ITERATED) b.put(pr.s2k.count);
    if (mode != S2K_MODE_DUMMY && mode != S2K_MODE_DIVERT_TO_CARD) b.put(pr.iv, pr.ivlen);
  } else {
    // The legacy form of a v2/v3 RSA key.
    b.put(pr.algo);
    b.put(pr.iv, pr.ivlen);
  }
}

// The body of a secret key. CT: what is done depends on the record's
// algorithm, protection and the lengths of its values, never on the secret
// bytes themselves.
void secret_key_body(body_buffer& b, const secret_key* sk) {
  int version = sk->version ? sk->version : 3;
  key_prefix(b, version, sk->created, sk->expires, sk->pubkey_algo);
  int npkey = pubkey_public_mpi_count(sk->pubkey_algo);
  int nskey = pubkey_secret_mpi_count(sk->pubkey_algo);
  if (!npkey) {
    b.mpis(sk->skey, 0);
    return;
  }
  if (npkey >= nskey) assertion_failed("npkey < nskey");
  b.mpis(sk->skey, npkey);
  protection(b, sk, version);
  int mode = sk->protect.s2k.mode;
  if (mode == S2K_MODE_DIVERT_TO_CARD) {
    // The card's serial number stands where the IV would.
    b.put(sk->protect.ivlen);
    b.put(sk->protect.iv, sk->protect.ivlen);
  } else if (mode != S2K_MODE_DUMMY) {
    if (sk->is_protected && version >= 4) {
      // All the encrypted secret part, its check value included.
      const mpi* m = sk->skey[npkey];
      if (!m || !(mpi_get_flags(m) & MPI_FLAG_OPAQUE))
        assertion_failed("mpi_is_opaque( sk->skey[npkey] )");
      b.opaque(m);
    } else {
      for (int i = npkey; i < nskey; i++) {
        const mpi* m = sk->skey[i];
        if (sk->is_protected) {
          // Bit count and encrypted magnitude, as read.
          if (!m || !(mpi_get_flags(m) & MPI_FLAG_OPAQUE))
            assertion_failed("mpi_is_opaque (sk->skey[i])");
          b.opaque(m);
        } else {
          b.wire_mpi(m);
        }
      }
      b.be16(sk->checksum);
    }
  }
}

int do_secret_key(iobuf* out, int ctb, const secret_key* sk) {
  body_buffer size(body_buffer::counting);
  secret_key_body(size, sk);
  body_buffer b(body_buffer::secure, size.length());
  secret_key_body(b, sk);
  return write_body(out, ctb, sk->header_len, b);
}

int do_user_id(iobuf* out, const user_id* uid) {
  if (uid->attribute_data) {
    // An empty attribute keeps a zero length: partial-body mode here would
    // swallow every packet written after it.
    if (!uid->attribute_len)
      return iobuf_writebyte(out, 0xC0 | PKT_ATTRIBUTE) || iobuf_writebyte(out, 0)
                 ? ERR_FILE_WRITE
                 : 0;
    if (write_packet_header(out, 0xC0 | PKT_ATTRIBUTE, uid->attribute_len, 0) ||
        iobuf_write(out, uid->attribute_data, uid->attribute_len))
      return ERR_FILE_WRITE;
    return 0;
  }
  if (write_packet_header(out, 0x80 | (PKT_USER_ID << 2), static_cast<uint32_t>(uid->len), 2) ||
      iobuf_write(out, uid->name, static_cast<unsigned>(uid->len)))
    return ERR_FILE_WRITE;
  return 0;
}

int do_compressed(iobuf* out, int ctb, const compressed* cd) {
  if (write_packet_header(out, ctb, 0, 0) || iobuf_writebyte(out, cd->algorithm))
    return ERR_FILE_WRITE;
  return 0;
}

int do_encrypted(iobuf* out, int ctb, const encrypted* ed) {
  uint32_t len = ed->len ? ed->len + static_cast<uint32_t>(ed->extralen) : 0;
  return write_packet_header(out, ctb, len, 0) ? ERR_FILE_WRITE : 0;
}

int do_encrypted_mdc(iobuf* out, int ctb, const encrypted* ed) {
  if (!ed->mdc_method) assertion_failed("ed->mdc_method");
  // The version byte and the 22-byte MDC packet the cipher filter appends.
  uint32_t len = ed->len ? ed->len + static_cast<uint32_t>(ed->extralen) + 23 : 0;
  if (write_packet_header(out, ctb, len, 0) || iobuf_writebyte(out, 1)) return ERR_FILE_WRITE;
  return 0;
}

// Whether a packet of this type is written in the new form.
bool uses_new_format(const packet* pkt) {
  switch (pkt->pkttype) {
    case PKT_COMPRESSED:
      return pkt->pkt.compressed->new_format;
    case PKT_ENCRYPTED:
      return pkt->pkt.encrypted->new_format;
    case PKT_PLAINTEXT:
      return pkt->pkt.plaintext->new_format;
    default:
      return pkt->pkttype > 15;
  }
}

}  // namespace

void build_packet_test_watch_freed(void (*fn)(const unsigned char*, size_t)) {
  freed_watcher = fn;
}

int write_packet_header(iobuf* out, int ctb, uint32_t len, int hdrlen) {
  if (ctb & CTB_NEW_FORMAT) {
    if (hdrlen) log_bug("can't cope with hdrlen yet\n");
    if (iobuf_writebyte(out, static_cast<unsigned>(ctb))) return -1;
    if (!len) return set_partial_block_mode(out, OP_MIN_PARTIAL_CHUNK) ? -1 : 0;
    unsigned char head[5];
    return iobuf_write(out, head, new_format_length(len, head)) ? -1 : 0;
  }
  int lentype;
  if (!hdrlen) {
    lentype = !len ? 3 : len < 256 ? 0 : len < 65536 ? 1 : 2;
  } else {
    lentype = hdrlen == 2 && len < 256 ? 0 : hdrlen == 3 && len < 65536 ? 1 : 2;
  }
  unsigned char head[5] = {static_cast<unsigned char>(ctb | lentype)};
  unsigned k = 1;
  if (lentype == 2) {
    head[k++] = static_cast<unsigned char>(len >> 24);
    head[k++] = static_cast<unsigned char>(len >> 16);
  }
  if (lentype == 1 || lentype == 2) head[k++] = static_cast<unsigned char>(len >> 8);
  if (lentype != 3) head[k++] = static_cast<unsigned char>(len);
  return iobuf_write(out, head, k) ? -1 : 0;
}

int write_signature_packet(iobuf* out, int ctb, const signature* sig) {
  body_buffer b(body_buffer::plain);
  int version = sig->version ? sig->version : 3;
  b.put(version);
  if (version < 4) {
    b.put(5);
    b.put(sig->sig_class);
    b.be32(sig->created);
    b.keyid(sig->keyid);
  } else {
    b.put(sig->sig_class);
  }
  b.put(sig->pubkey_algo);
  b.put(sig->digest_algo);
  if (version >= 4) {
    b.area(sig->hashed);
    b.area(sig->unhashed);
  }
  b.put(sig->digest_start, 2);
  b.mpis(sig->sig_mpis, pubkey_sig_mpi_count(sig->pubkey_algo));
  // Version 3 RSA signatures keep the header that readers of that time expect.
  if (is_rsa(sig->pubkey_algo) && version < 4) return write_body(out, 0x88, 3, b);
  return write_body(out, ctb, 0, b);
}

int do_plaintext(iobuf* out, int ctb, plaintext* pt) {
  if (pt->namelen > 255) pt->namelen = 255;
  if (pt->namelen < 0) log_bug_here();
  uint32_t hlen = pt->len ? static_cast<uint32_t>(pt->namelen) + pt->len + 6 : 0;
  if (write_packet_header(out, ctb, hlen, 0) || iobuf_writebyte(out, pt->mode & 0xFF) ||
      iobuf_writebyte(out, static_cast<unsigned>(pt->namelen)) ||
      iobuf_write(out, pt->name, static_cast<unsigned>(pt->namelen)))
    return ERR_FILE_WRITE;
  unsigned char created[4] = {
      static_cast<unsigned char>(pt->created >> 24), static_cast<unsigned char>(pt->created >> 16),
      static_cast<unsigned char>(pt->created >> 8), static_cast<unsigned char>(pt->created)};
  if (iobuf_write(out, created, 4)) return ERR_FILE_WRITE;

  int rc = 0;
  uint64_t copied = 0;
  if (pt->source) {
    unsigned char buf[PLAINTEXT_COPY_CHUNK];
    for (;;) {
      unsigned want = PLAINTEXT_COPY_CHUNK;
      // A known length is all the header promised: never copy more.
      if (pt->len && pt->len - copied < want) want = static_cast<unsigned>(pt->len - copied);
      if (!want) break;
      int n = iobuf_read(pt->source, buf, want);
      if (n <= 0) break;
      if (iobuf_write(out, buf, static_cast<unsigned>(n))) {
        rc = ERR_FILE_WRITE;
        break;
      }
      copied += static_cast<unsigned>(n);
    }
    wipememory(buf, sizeof buf);
  }
  if (!pt->len && (ctb & CTB_NEW_FORMAT) && set_partial_block_mode(out, 0) && !rc)
    rc = ERR_FILE_WRITE;
  if (pt->len && !rc && copied != pt->len) {
    log_error("do_plaintext(): wrote %lu bytes but expected %lu bytes\n",
              static_cast<unsigned long>(copied), static_cast<unsigned long>(pt->len));
    rc = ERR_FILE_WRITE;
  }
  // `len` counts the bytes still to read from the source: freeing the
  // record must not drain the copied ones a second time, which would take
  // in the packets after them.
  if (pt->len) pt->len -= static_cast<uint32_t>(copied);
  return rc;
}

uint32_t calc_packet_length(const packet* pkt) {
  if (pkt->pkttype != PKT_PLAINTEXT) log_bug("invalid packet type in calc_packet_length()\n");
  const plaintext* pt = pkt->pkt.plaintext;
  if (!pt->len) return 1;
  uint32_t namelen = pt->namelen > 255 ? 255 : static_cast<uint32_t>(pt->namelen);
  uint32_t body = namelen + pt->len + 6;
  if (pt->new_format) return body + (body < 192 ? 2 : body < 8384 ? 3 : 6);
  return body + (body < 256 ? 2 : body < 65536 ? 3 : 5);
}

int build_packet(iobuf* out, packet* pkt) {
  if (opt.debug & DBG_PACKET_VALUE) log_debug("build_packet() type=%d\n", pkt->pkttype);
  if (!pkt->pkt.generic) assertion_failed("pkt->pkt.generic");
  int type = pkt->pkttype;
  int ctb = uses_new_format(pkt) ? 0xC0 | type : 0x80 | ((type & 15) << 2);
  switch (type) {
    case PKT_PUBKEY_ENC:
      return do_pubkey_enc(out, ctb, pkt->pkt.pubkey_enc);
    case PKT_SIGNATURE:
      return write_signature_packet(out, ctb, pkt->pkt.signature);
    case PKT_SYMKEY_ENC:
      return do_symkey_enc(out, ctb, pkt->pkt.symkey_enc);
    case PKT_ONEPASS_SIG:
      return do_onepass_sig(out, ctb, pkt->pkt.onepass_sig);
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY:
      return do_secret_key(out, ctb, pkt->pkt.secret_key);
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY:
      return do_public_key(out, ctb, pkt->pkt.public_key);
    case PKT_COMPRESSED:
      return do_compressed(out, ctb, pkt->pkt.compressed);
    case PKT_ENCRYPTED:
      return do_encrypted(out, ctb, pkt->pkt.encrypted);
    case PKT_ENCRYPTED_MDC:
      return do_encrypted_mdc(out, ctb, pkt->pkt.encrypted);
    case PKT_PLAINTEXT:
      return do_plaintext(out, ctb, pkt->pkt.plaintext);
    case PKT_TRUST:
    case PKT_OLD_COMMENT:
    case PKT_COMMENT:
      // Trust packets belong to the key-ring code; comments are never written.
      return 0;
    case PKT_USER_ID:
    case PKT_ATTRIBUTE:
      return do_user_id(out, pkt->pkt.user_id);
    default:
      log_bug("invalid packet type in build_packet()\n");
  }
}

}  // namespace ovk
