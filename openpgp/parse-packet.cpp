/*
 * Reads OpenPGP packets from a stream one at a time: it decodes the header, then copies the
 * packet, skips it or parses its body into a newly allocated record. Control runs from the small
 * entry points at the end into parse_packet, which wraps the stream in a packet_body and hands it
 * to one function per packet type. That reader keeps count of the bytes left, so a parser may stop
 * early and the rest is still dropped up to the next header. Data packets are the exception: on
 * success their body stays in the stream and the record points at it. Listing settings, the
 * garbled-data handler and the note of unknown algorithms are shared by the whole process, and the
 * packet passed in must be empty before each parse.
 */
#include "openpgp/parse-packet.h"

#include <cstring>

#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/parse-body.h"
#include "openpgp/sig-subpkt.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {
// Who frames the body of a packet of indeterminate length; NULL: nobody.
indeterminate_body_fn indeterminate_body_hook;
}  // namespace

// There is one hook for the whole process; passing NULL removes it.
void set_indeterminate_body_hook(indeterminate_body_fn fn) { indeterminate_body_hook = fn; }

// The hook has two uses told apart by its second argument: parse_packet calls it with 0 to frame a
// body, and here it is asked with 1 whether that body has ended. Without a hook the answer is
// false.
bool indeterminate_body_ended(iobuf* inp) {
  return indeterminate_body_hook && indeterminate_body_hook(inp, 1);
}

namespace {

int list_mode = 0;
// NULL until a stream is chosen; packet_list_stream then falls back to stderr.
FILE* list_fp = nullptr;
int mpi_print_mode = 0;
// One flag per algorithm number, so that each is complained about once in the life of the process.
unsigned char unknown_pubkey_algos[256];
// Called when a length of all one bits shows up; without it the process exits.
void (*garbled_handler)() = nullptr;

// The name every header message shows in place of a source name.
constexpr const char NO_NAME[] = "[don't know]";

// The first size the buffer of a body read to its end gets.
constexpr uint32_t READ_REST_START = 4096;

bool listing() { return list_mode != 0; }

// The unknown-packet dump: " %02x" per byte, a space between groups of 8
// and a new indexed line every 24 bytes.
void dump_bytes(FILE* fp, packet_body& body) {
  std::fputs("dump:", fp);
  for (uint32_t i = 0;; i++) {
    // A body of known length ends here without a read. An end met by get() below is therefore an
    // early one and is marked as EOF, unless the length was unknown.
    if (!body.partial && !body.left) break;
    int c = body.get();
    if (c == -1) {
      if (!body.partial) std::fputs(" EOF", fp);
      break;
    }
    // The test for 24 lies inside the one for 8: byte 8 and byte 16 get an extra space, byte 24
    // starts a new line with its index.
    if (i && !(i % 8)) {
      if (!(i % 24))
        std::fprintf(fp, "\n%4u:", i);
      else
        std::fputc(' ', fp);
    }
    std::fprintf(fp, " %02x", c);
  }
  std::fputc('\n', fp);
}

void list_quoted(FILE* fp, const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < n; i++) list_quoted_byte(fp, p[i]);
}

// ---- bodies of the simple packet types ----

int parse_pubkeyenc(packet_body& b, int pkttype, packet* pkt) {
  // The record is attached to pkt before any check, so that after an error it can still be freed
  // through pkt. Several of the parsers below do the same.
  auto* k = static_cast<pubkey_enc*>(xcalloc(1, sizeof(pubkey_enc)));
  pkt->pkt.pubkey_enc = k;
  // The fixed part takes 10 bytes: version, key ID and algorithm. The other two are room for the
  // bit count of a first value.
  if (!b.has(12)) return packet_too_short(pkttype);
  k->version = static_cast<uint8_t>(b.byte());
  if (k->version != 2 && k->version != 3) {
    log_error("packet(%d) with unknown version %d\n", pkttype, k->version);
    return ERR_INVALID_PACKET;
  }
  k->keyid[0] = b.be32();
  k->keyid[1] = b.be32();
  k->pubkey_algo = static_cast<uint8_t>(b.byte());
  k->throw_keyid = 0;
  FILE* fp = packet_list_stream();
  if (listing())
    std::fprintf(fp, ":pubkey enc packet: version %d, algo %d, keyid %08lX%08lX\n", k->version,
                 k->pubkey_algo, static_cast<unsigned long>(k->keyid[0]),
                 static_cast<unsigned long>(k->keyid[1]));
  int ndata = pubkey_enc_mpi_count(k->pubkey_algo);
  if (!ndata) {
    if (listing()) std::fprintf(fp, "\tunsupported algorithm %d\n", k->pubkey_algo);
    note_unknown_pubkey_algo(k->pubkey_algo);
    // The key ID stays usable for a session key of an unknown algorithm; its values stay NULL and
    // the unread bytes are dropped by parse_packet.
    return 0;
  }
  int rc = 0;
  for (int i = 0; i < ndata && i < PUBKEY_MAX_NENC; i++) {
    k->enc_mpis[i] = b.read_mpi(false);
    if (listing()) {
      std::fputs("\tdata: ", fp);
      mpi_print_hex(fp, k->enc_mpis[i], mpi_print_mode);
      std::fputc('\n', fp);
    }
    // A bad value does not stop the loop, so the error code is kept until the end.
    if (!k->enc_mpis[i]) rc = ERR_INVALID_PACKET;
  }
  return rc;
}

int parse_symkeyenc(packet_body& b, int pkttype, packet* pkt) {
  // These four bytes are version, cipher, S2K mode and hash. The record is allocated late here,
  // because its size depends on what the S2K mode leaves for the session key.
  if (!b.has(4)) return packet_too_short(pkttype);
  int version = b.get();
  if (version != 4) {
    log_error("packet(%d) with unknown version %d\n", pkttype, version);
    return ERR_INVALID_PACKET;
  }
  if (b.left > MAX_SYMKEY_ENC_LENGTH) {
    log_error("packet(%d) too large\n", pkttype);
    return ERR_INVALID_PACKET;
  }
  int cipher_algo = b.get();
  int s2kmode = b.get();
  int hash_algo = b.get();
  // The bytes the specifier still needs after the hash: none, a salt of 8, or the salt and a count
  // byte.
  uint32_t minlen;
  switch (s2kmode) {
    case S2K_MODE_SIMPLE:
      minlen = 0;
      break;
    case S2K_MODE_SALTED:
      minlen = 8;
      break;
    case S2K_MODE_ITERATED:
      minlen = 9;
      break;
    default:
      log_error("unknown S2K %d\n", s2kmode);
      return 0;
  }
  if (b.left < minlen) {
    log_error("packet with S2K %d too short\n", s2kmode);
    return ERR_INVALID_PACKET;
  }
  // What the specifier does not use is the encrypted session key. A body of 46 bytes in iterated
  // mode leaves 46 - 4 - 9 = 33 bytes; one of 13 bytes leaves 0, and then the packet carries no
  // session key.
  uint32_t seskeylen = b.left - minlen;
  auto* k = static_cast<symkey_enc*>(xcalloc(1, sizeof(symkey_enc) + seskeylen));
  pkt->pkt.symkey_enc = k;
  k->version = static_cast<uint8_t>(version);
  k->cipher_algo = static_cast<uint8_t>(cipher_algo);
  k->s2k.mode = s2kmode;
  k->s2k.hash_algo = static_cast<uint8_t>(hash_algo);
  if (s2kmode == S2K_MODE_SALTED || s2kmode == S2K_MODE_ITERATED) b.read(k->s2k.salt, 8);
  if (s2kmode == S2K_MODE_ITERATED) k->s2k.count = b.byte();
  k->seskey_len = static_cast<uint8_t>(seskeylen);
  b.read(k->seskey, seskeylen);
  // Simple S2K has no salt, so the same passphrase gives the same key each time.
  if (seskeylen && s2kmode == S2K_MODE_SIMPLE)
    log_info(_("WARNING: potentially insecure symmetrically encrypted session key\n"));
  if (listing()) {
    FILE* fp = packet_list_stream();
    std::fprintf(fp, ":symkey enc packet: version %d, cipher %d, s2k %d, hash %d", k->version,
                 k->cipher_algo, s2kmode, k->s2k.hash_algo);
    // One byte is taken off for the cipher number that leads the encrypted session key: 33 bytes
    // are shown as 256 bits.
    if (seskeylen) std::fprintf(fp, ", seskey %d bits", (static_cast<int>(seskeylen) - 1) * 8);
    std::fputc('\n', fp);
    if (s2kmode == S2K_MODE_SALTED || s2kmode == S2K_MODE_ITERATED) {
      std::fputs("\tsalt ", fp);
      for (uint8_t c : k->s2k.salt) std::fprintf(fp, "%02x", c);
      if (s2kmode == S2K_MODE_ITERATED)
        std::fprintf(fp, ", count %lu (%lu)",
                     static_cast<unsigned long>(s2k_decode_count(k->s2k.count)),
                     static_cast<unsigned long>(k->s2k.count));
      std::fputc('\n', fp);
    }
  }
  return 0;
}

int parse_onepass_sig(packet_body& b, int pkttype, packet* pkt) {
  auto* ops = static_cast<onepass_sig*>(xcalloc(1, sizeof(onepass_sig)));
  pkt->pkt.onepass_sig = ops;
  // 13 bytes are the whole packet: four single bytes, the 8-byte key ID and the last flag.
  if (!b.has(13)) return packet_too_short(pkttype);
  int version = b.get();
  if (version != 3) {
    log_error("onepass_sig with unknown version %d\n", version);
    return ERR_INVALID_PACKET;
  }
  ops->sig_class = static_cast<uint8_t>(b.byte());
  ops->digest_algo = static_cast<uint8_t>(b.byte());
  ops->pubkey_algo = static_cast<uint8_t>(b.byte());
  ops->keyid[0] = b.be32();
  ops->keyid[1] = b.be32();
  ops->last = static_cast<uint8_t>(b.byte());
  if (listing())
    std::fprintf(packet_list_stream(),
                 ":onepass_sig packet: keyid %08lX%08lX\n"
                 "\tversion %d, sigclass 0x%02x, digest %d, pubkey %d, last=%d\n",
                 static_cast<unsigned long>(ops->keyid[0]),
                 static_cast<unsigned long>(ops->keyid[1]), version, ops->sig_class,
                 ops->digest_algo, ops->pubkey_algo, ops->last);
  return 0;
}

int parse_compressed(packet_body& b, packet* pkt, int new_ctb) {
  auto* zd = static_cast<compressed*>(xcalloc(1, sizeof(compressed)));
  pkt->pkt.compressed = zd;
  if (!b.has(1)) return packet_too_short(PKT_COMPRESSED);
  // A known length is kept (with the algorithm byte), so that reading the
  // body stops at its end.
  zd->len = b.partial ? 0 : b.left;
  zd->algorithm = static_cast<uint8_t>(b.byte());
  zd->new_format = static_cast<uint8_t>(new_ctb);
  // The compressed data stays in the stream; the record keeps only the source from which its
  // consumer reads on.
  zd->source = b.inp;
  if (listing()) std::fprintf(packet_list_stream(), ":compressed packet: algo=%d\n", zd->algorithm);
  return 0;
}

int parse_encrypted(packet_body& b, int pkttype, uint32_t pktlen, packet* pkt, int new_ctb) {
  auto* ed = static_cast<encrypted*>(xcalloc(1, sizeof(encrypted)));
  pkt->pkt.encrypted = ed;
  // A length of 0 stands for unknown. For a known length this is the full stated one, with the
  // version byte of an MDC packet still counted.
  ed->len = b.partial ? 0 : pktlen;
  ed->extralen = 0;
  ed->new_format = static_cast<uint8_t>(new_ctb);
  ed->partial = b.partial;
  ed->mdc_method = 0;
  if (pkttype == PKT_ENCRYPTED_MDC) {
    int version = b.get();
    if (version != 1) {
      log_error("encrypted_mdc packet with unknown version %d\n", version);
      return ERR_INVALID_PACKET;
    }
    ed->mdc_method = 2;
  }
  // The test comes after the version byte was taken, so it counts just the encrypted bytes.
  if (!b.partial && b.left < MIN_ENCRYPTED_LENGTH) return packet_too_short(pkttype);
  if (listing()) {
    FILE* fp = packet_list_stream();
    if (!b.partial)
      std::fprintf(fp, ":encrypted data packet:\n\tlength: %lu\n",
                   static_cast<unsigned long>(pktlen));
    else
      std::fputs(":encrypted data packet:\n\tlength: unknown\n", fp);
    if (ed->mdc_method) std::fprintf(fp, "\tmdc_method: %d\n", ed->mdc_method);
  }
  ed->source = b.inp;
  return 0;
}

int parse_marker(packet_body& b) {
  static constexpr char body[] = "PGP";
  // The packet is good only with exactly these three letters. get() is not called again after a
  // mismatch, and parse_packet drops what is left.
  if (b.left == 3) {
    int i = 0;
    while (i < 3 && b.get() == body[i]) i++;
    if (i == 3) {
      if (listing()) std::fputs(":marker packet: PGP\n", packet_list_stream());
      return 0;
    }
  }
  log_error("invalid marker packet\n");
  return ERR_INVALID_PACKET;
}

int parse_plaintext(packet_body& b, int pkttype, uint32_t pktlen, packet* pkt, int new_ctb) {
  // Six bytes is the least a literal packet can have: mode, name length and a 4-byte date, with an
  // empty name.
  if (!b.partial && pktlen < 6) {
    log_error("packet(%d) too short (%lu)\n", pkttype, static_cast<unsigned long>(pktlen));
    return ERR_INVALID_PACKET;
  }
  int mode = b.get();
  int namelen = b.get();
  // At the end of the input get() gives -1, which must not reach the size of the allocation.
  if (namelen < 0) namelen = 0;
  auto* pt = static_cast<plaintext*>(xcalloc(1, sizeof(plaintext) + static_cast<size_t>(namelen)));
  pkt->pkt.plaintext = pt;
  pt->mode = mode;
  int got = 0;
  // Four bytes are held back for the date when the length is known. With a body of 10 bytes that
  // claims a name of 20, the name gets 4 bytes, the date the last 4, and no data remains.
  while (got < namelen && (b.partial || b.left > 4)) {
    int c = b.get();
    if (c == -1) break;
    pt->name[got++] = static_cast<char>(c);
  }
  pt->namelen = got;
  pt->created = b.be32();
  // The record is left with the length of the data alone, since name and date are already counted
  // off.
  pt->len = b.partial ? 0 : b.left;
  pt->new_format = static_cast<uint8_t>(new_ctb);
  pt->partial = b.partial;
  pt->source = b.inp;
  if (listing()) {
    FILE* fp = packet_list_stream();
    std::fprintf(fp, ":literal data packet:\n\tmode %c (%X), created %lu, name=\"",
                 mode >= ' ' && mode < 'z' ? mode : '?', static_cast<unsigned>(mode),
                 static_cast<unsigned long>(pt->created));
    list_quoted(fp, pt->name, static_cast<size_t>(got));
    std::fputs("\",\n\traw data: ", fp);
    if (b.partial)
      std::fputs("unknown length\n", fp);
    else
      std::fprintf(fp, "%lu bytes\n", static_cast<unsigned long>(pt->len));
  }
  return 0;
}

int parse_trust(packet_body& b, uint32_t pktlen, packet* pkt) {
  // An empty trust packet succeeds without a record, so pkt->pkt.trust stays as it was.
  if (!pktlen) {
    if (listing()) std::fputs(":trust packet: empty\n", packet_list_stream());
    return 0;
  }
  auto* t = static_cast<trust_packet*>(xcalloc(1, sizeof(trust_packet)));
  pkt->pkt.trust = t;
  t->trust_flag = static_cast<int>(b.byte());
  t->sigcache = 0;
  // The second byte is a signature cache value only when the first is zero. With its high bit set
  // it is ignored: 0x03 is kept, 0x83 gives 0.
  if (!t->trust_flag && pktlen == 2) {
    int c = static_cast<int>(b.byte());
    if (!(c & 0x80)) t->sigcache = c;
  }
  if (listing())
    std::fprintf(packet_list_stream(), ":trust packet: flag=%02x sigcache=%02x\n", t->trust_flag,
                 t->sigcache);
  return 0;
}

int parse_user_id(packet_body& b, int pkttype, uint32_t pktlen, packet* pkt) {
  // This bound protects the stack buffer below, which is filled before anything is allocated.
  if (pktlen > MAX_USER_ID_LENGTH) {
    log_error("packet(%d) too large\n", pkttype);
    return ERR_INVALID_PACKET;
  }
  uint8_t name[MAX_USER_ID_LENGTH];
  size_t n = b.read(name, pktlen);
  if (n != pktlen) return packet_too_short(pkttype);
  // The extra byte holds the closing zero. The name may contain zero bytes of its own, so uid->len
  // is the true length.
  auto* uid = static_cast<user_id*>(xcalloc(1, sizeof(user_id) + n + 1));
  pkt->pkt.user_id = uid;
  uid->ref = 1;
  uid->len = static_cast<int>(n);
  std::memcpy(uid->name, name, n);
  uid->name[n] = 0;
  if (listing()) {
    FILE* fp = packet_list_stream();
    std::fputs(":user ID packet: \"", fp);
    list_quoted(fp, uid->name, n);
    std::fputs("\"\n", fp);
  }
  return 0;
}

int parse_attribute(packet_body& b, int pkttype, uint32_t pktlen, packet* pkt) {
  // An attribute has no name of its own; the room behind the record takes the display name made up
  // for it below.
  auto* uid = static_cast<user_id*>(xcalloc(1, sizeof(user_id) + ATTRIBUTE_NAME_ROOM));
  pkt->pkt.user_id = uid;
  uid->ref = 1;
  uint32_t n = 0;
  uid->attribute_data = b.read_rest(&n, false, UINT32_MAX, nullptr);
  uid->attribute_len = n;
  // read_rest gives what actually arrived, so a difference means that the input ended inside the
  // packet.
  if (n != pktlen) return packet_too_short(pkttype);
  (void)split_attribute_subpkts(uid);
  set_attribute_display_name(uid, ATTRIBUTE_NAME_ROOM);
  if (listing()) std::fprintf(packet_list_stream(), ":attribute packet: %s\n", uid->name);
  return 0;
}

int parse_comment(packet_body& b, int pkttype, uint32_t pktlen, packet* pkt) {
  if (pktlen > MAX_COMMENT_LENGTH) {
    log_error("packet(%d) too large\n", pkttype);
    return ERR_INVALID_PACKET;
  }
  uint32_t n = 0;
  // Held by an owning pointer, so the bytes are freed on the error path as well as after the copy.
  xptr<uint8_t> bytes(b.read_rest(&n, false, MAX_COMMENT_LENGTH, nullptr));
  if (n != pktlen) return packet_too_short(pkttype);
  auto* c = static_cast<comment_packet*>(xcalloc(1, sizeof(comment_packet) + n));
  pkt->pkt.comment = c;
  c->len = n;
  if (n) std::memcpy(c->data, bytes.get(), n);
  if (listing()) {
    FILE* fp = packet_list_stream();
    std::fprintf(fp, ":%scomment packet: \"", pkttype == PKT_OLD_COMMENT ? "OpenPGP draft " : "Orvik ");
    list_quoted(fp, c->data, n);
    std::fputs("\"\n", fp);
  }
  return 0;
}

int parse_mdc(packet_body& b, uint32_t pktlen, packet* pkt, int new_ctb) {
  auto* mdc = static_cast<mdc_packet*>(xcalloc(1, sizeof(mdc_packet)));
  pkt->pkt.mdc = mdc;
  if (listing())
    std::fprintf(packet_list_stream(), ":mdc packet: length=%lu\n",
                 static_cast<unsigned long>(pktlen));
  // An MDC packet must have a new-format header and exactly 20 bytes, the size of a SHA-1 digest.
  if (!new_ctb || pktlen != 20 || b.read(mdc->hash, 20) != 20) {
    log_error("mdc_packet with invalid encoding\n");
    return ERR_INVALID_PACKET;
  }
  return 0;
}

int parse_control(packet_body& b, uint32_t pktlen, packet* pkt) {
  FILE* fp = packet_list_stream();
  if (listing()) std::fprintf(fp, ":packet 63: length %lu ", static_cast<unsigned long>(pktlen));
  size_t idlen = 0;
  const unsigned char* id = process_session_id(&idlen);
  // A control packet starts with the session ID of this process, which tells its own packets from
  // foreign ones of the same type. More than idlen bytes are needed, as the control byte follows
  // the ID.
  bool ok = b.left > idlen;
  for (size_t i = 0; ok && i < idlen; i++)
    if (b.get() != id[i]) ok = false;
  if (ok && b.left <= MAX_CONTROL_DATA) {
    // The control byte is taken off: with 8 bytes left after the ID, 7 are data.
    uint32_t datalen = b.left - 1;
    auto* c = static_cast<control_packet*>(xcalloc(1, sizeof(control_packet) + datalen));
    pkt->pkt.control = c;
    c->control = b.get();
    c->datalen = datalen;
    b.read(c->data, datalen);
    if (listing()) std::fputs("- ovk control packet\n", stdout);
    return 0;
  }
  if (listing()) {
    std::fprintf(fp, "- private (rest length %lu)\n", static_cast<unsigned long>(b.left));
    dump_bytes(fp, b);
  }
  return ERR_INVALID_PACKET;
}

// The packet is consumed but still reported as an error, so that the caller can decide whether to
// go on.
int parse_unknown(packet_body& b, int pkttype, uint32_t pktlen) {
  if (listing()) {
    FILE* fp = packet_list_stream();
    std::fprintf(fp, ":unknown packet: type %2d, length %lu\n", pkttype,
                 static_cast<unsigned long>(pktlen));
    dump_bytes(fp, b);
  }
  b.skip_rest();
  return ERR_UNKNOWN_PACKET_TYPE;
}

// These are the types whose body is left in the stream for a consumer, so parse_packet neither
// skips it nor tests it for an early end.
bool is_data_packet(int pkttype) {
  return pkttype == PKT_COMPRESSED || pkttype == PKT_ENCRYPTED ||
         pkttype == PKT_ENCRYPTED_MDC || pkttype == PKT_PLAINTEXT;
}

// Copies the body of a packet whose header is already written.
int copy_body(iobuf* inp, iobuf* out, int pkttype, uint32_t pktlen, bool partial) {
  uint8_t buf[COPY_CHUNK];
  // Covers bodies whose end is found by reading. A stated length of 0 has nothing to copy, except
  // for a compressed packet, which is copied up to the end of the input.
  if (partial || !pktlen) {
    if (!partial && pkttype == PKT_COMPRESSED) log_debug("copy_packet: compressed!\n");
    if (!partial && pkttype != PKT_COMPRESSED) return 0;
    // A short read is the end: a further read would go on below the body.
    for (;;) {
      int n = iobuf_read(inp, buf, sizeof buf);
      if (n == -1) break;
      if (iobuf_write(out, buf, static_cast<unsigned>(n))) return ERR_FILE_WRITE;
      if (n < static_cast<int>(sizeof buf)) break;
    }
    return 0;
  }
  while (pktlen) {
    unsigned want = pktlen < sizeof buf ? pktlen : static_cast<unsigned>(sizeof buf);
    int n = iobuf_read(inp, buf, want);
    // With a known length an end inside the body is an error, unlike in the loop above.
    if (n == -1) return ERR_FILE_READ;
    if (iobuf_write(out, buf, static_cast<unsigned>(n))) return ERR_FILE_WRITE;
    pktlen -= static_cast<uint32_t>(n);
  }
  return 0;
}

}  // namespace

// ---- the body reader ----

int packet_body::get() {
  // The ended flag is tested first, so that a filter which has reported its end is not read again.
  // After an end left keeps its value, which shows how much is missing.
  if (ended || (!partial && !left)) return -1;
  int c = iobuf_get(inp);
  if (c == -1)
    ended = true;
  else if (!partial)
    left--;
  return c;
}

// Four bytes, highest first: 00 00 01 02 gives 258. Past the end byte() turns -1 into 0xff, so the
// callers check has() beforehand or rely on the test for an early end in parse_packet.
uint32_t packet_body::be32() {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | byte();
  return v;
}

unsigned packet_body::be16() {
  unsigned v = byte() << 8;
  return v | byte();
}

size_t packet_body::read(void* out, size_t n) {
  // A known length caps the request, so a read cannot run into the next packet.
  if (!partial && n > left) n = left;
  size_t got = 0;
  auto* p = static_cast<uint8_t*>(out);
  while (got < n && !ended) {
    // iobuf_read returns an int, so a large request is cut into pieces of at most 1 GiB.
    unsigned want = n - got > 0x40000000 ? 0x40000000u : static_cast<unsigned>(n - got);
    int r = iobuf_read(inp, p + got, want);
    // A short count already is the end; it is noted now because another read could go on below the
    // packet.
    if (r < static_cast<int>(want)) ended = true;
    if (r > 0) got += static_cast<size_t>(r);
  }
  if (!partial) left -= static_cast<uint32_t>(got);
  return got;
}

void packet_body::skip_rest() {
  if (ended) return;
  if (partial) {
    // For an unknown length the skip is left to the stream, which runs to the end of the body.
    iobuf_skip(inp, 0, 1);
    ended = true;
    return;
  }
  while (left) {
    unsigned want = left > 0x40000000 ? 0x40000000u : left;
    int r = iobuf_read(inp, nullptr, want);
    if (r < static_cast<int>(want)) {
      ended = true;
      // The input ended early: left is cleared so that has() promises nothing more.
      left = 0;
      break;
    }
    left -= static_cast<uint32_t>(r);
  }
}

// The buffer starts at 4096 bytes, or at the stated length if that is smaller, and doubles when it
// is full: a body of 10000 bytes goes through 4096, 8192 and 16384. A packet that claims a huge
// length thus costs no more memory than its real bytes call for.
uint8_t* packet_body::read_rest(uint32_t* n, bool secure, uint32_t max, bool* too_long) {
  uint8_t* buf = nullptr;
  size_t size = 0, used = 0;
  if (too_long) *too_long = false;
  for (;;) {
    // As this comes before the limit test, a body of known length with exactly max bytes is
    // accepted.
    if (!partial && !left) break;
    if (used == size) {
      if (used >= max) {
        if (too_long) *too_long = true;
        // The rest is dropped but the first max bytes are still returned, so the caller has to
        // free them even when too_long is set.
        skip_rest();
        break;
      }
      size_t grow = size ? size * 2 : READ_REST_START;
      if (!size && !partial && left < grow) grow = left;
      if (grow > max) grow = max;
      uint8_t* nb = static_cast<uint8_t*>(secure ? xmalloc_secure(grow) : xmalloc(grow));
      if (used) std::memcpy(nb, buf, used);
      if (buf) {
        // The old buffer can hold secret key bytes, so it is cleared before it is given back.
        std::memset(buf, 0, used);
        xfree(buf);
      }
      buf = nb;
      size = grow;
    }
    used += read(buf + used, size - used);
    if (ended) break;
  }
  // An empty body gives NULL and 0, also when a buffer was allocated before the end showed.
  if (!used) {
    xfree(buf);
    buf = nullptr;
  }
  *n = static_cast<uint32_t>(used);
  return buf;
}

mpi* packet_body::read_mpi(bool secure) {
  // nread goes in as the most bytes the decoder may take and comes back as the number it took. The
  // subtraction is capped so that left cannot wrap below zero.
  unsigned nread = partial ? UINT32_MAX : left;
  mpi* m = mpi_decode(inp, &nread, secure);
  if (!partial) left -= nread < left ? nread : left;
  return m;
}

int packet_too_short(int pkttype) {
  log_error("packet(%d) too short\n", pkttype);
  return ERR_INVALID_PACKET;
}

mpi* read_opaque_rest(packet_body& body, bool secure) {
  uint32_t n = 0;
  uint8_t* data = body.read_rest(&n, secure, UINT32_MAX, nullptr);
  return mpi_set_opaque(nullptr, data, n);
}

// ---- list mode and small services ----

int set_packet_list_mode(int mode) {
  int old = list_mode;
  list_mode = mode;
  mpi_print_mode = opt.packet_debug;
  // The stream is chosen the first time only; one set earlier by set_packet_list_stream is kept.
  if (!list_fp) list_fp = opt.list_packets == 2 ? stdout : stderr;
  return old;
}

int packet_list_mode() { return list_mode; }
FILE* packet_list_stream() { return list_fp ? list_fp : stderr; }
int packet_mpi_print_mode() { return mpi_print_mode; }
void set_packet_list_stream(FILE* fp) { list_fp = fp; }
void set_packet_garbled_handler(void (*fn)()) { garbled_handler = fn; }

// Codes 32 to 122, space to 'z', are written as they are and the others in hex: a newline becomes
// \x0a and '{' becomes \x7b.
void list_quoted_byte(FILE* fp, int c) {
  if (c >= 32 && c <= 122)
    std::fputc(c, fp);
  else
    std::fprintf(fp, "\\x%02x", c & 0xff);
}

void note_unknown_pubkey_algo(int algo) {
  // Numbers outside the table share slot 0, so the index stays in range.
  if (algo < 0 || algo > 255) algo = 0;
  if (unknown_pubkey_algos[algo]) return;
  unknown_pubkey_algos[algo] = 1;
  if (opt.verbose) log_info(_("can't handle public key algorithm %d\n"), algo);
}

// Builds a control packet in memory without any input. The caller owns both the packet and the
// record in it; the data is copied.
packet* new_control_packet(int control, const void* data, size_t len) {
  auto* p = static_cast<packet*>(xmalloc(sizeof(packet)));
  p->pkttype = PKT_CONTROL;
  auto* c = static_cast<control_packet*>(xcalloc(1, sizeof(control_packet) + len));
  c->control = control;
  c->datalen = static_cast<uint32_t>(len);
  if (len) std::memcpy(c->data, data, len);
  p->pkt.control = c;
  return p;
}

// Reads straight from the stream without a body count. An end of input is not reported: each
// missing byte comes out as 0xff.
uint32_t stream_read_be32(iobuf* inp) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | (static_cast<unsigned>(iobuf_get(inp)) & 0xff);
  return v;
}

uint16_t stream_read_be16(iobuf* inp) {
  unsigned v = (static_cast<unsigned>(iobuf_get(inp)) & 0xff) << 8;
  return static_cast<uint16_t>(v | (static_cast<unsigned>(iobuf_get(inp)) & 0xff));
}

uint8_t* stream_read_bytes(iobuf* inp, size_t n) {
  // At least one byte is allocated, so a length of 0 also gives a buffer to free.
  auto* buf = static_cast<uint8_t*>(xmalloc(n ? n : 1));
  for (size_t i = 0; i < n; i++) buf[i] = static_cast<uint8_t>(iobuf_get(inp));
  return buf;
}

// ---- the header and the dispatch ----

int parse_packet(iobuf* inp, packet* pkt, int reqtype, uint32_t* retpos, int* skipped,
                 iobuf* copy_out, int skip_all, const char* dbg_w, const char* dbg_f, int dbg_l) {
  // The packet must be empty on entry, as a record still in it would be overwritten and lost.
  if (pkt->pkt.generic) log_bug_here();
  if (skipped) *skipped = 0;
  // Taken before the first header byte, so the caller can seek back to the start of this packet.
  if (retpos) *retpos = iobuf_tell(inp);

  uint8_t hdr[8];
  int hdrlen = 0;
  int ctb = iobuf_get(inp);
  // ERR_EOF at this point is the normal end of the stream, between two packets.
  if (ctb == -1) return ERR_EOF;
  hdr[hdrlen++] = static_cast<uint8_t>(ctb);
  // Every OpenPGP header byte has its high bit set; a byte without it means the stream is not at a
  // packet start.
  if (!(ctb & 0x80)) {
    log_error("%s: invalid packet (ctb=%02x)\n", NO_NAME, ctb);
    return ERR_INVALID_PACKET;
  }

  int pkttype;
  uint32_t pktlen = 0;
  bool partial = false;
  bool new_ctb = ctb & 0x40;
  if (new_ctb) {
    pkttype = ctb & 0x3f;
    int c = iobuf_get(inp);
    if (c == -1) {
      log_error("%s: 1st length byte missing\n", NO_NAME);
      return ERR_INVALID_PACKET;
    }
    hdr[hdrlen++] = static_cast<uint8_t>(c);
    if (c < 192) {
      pktlen = static_cast<uint32_t>(c);
    } else if (c < 224) {
      // Two-byte lengths start where one-byte lengths stop: 192 and 0 give 192, 193 and 10 give
      // 256 + 10 + 192 = 458, and 223 and 255 give the largest, 8383.
      pktlen = static_cast<uint32_t>(c - 192) << 8;
      c = iobuf_get(inp);
      if (c == -1) {
        log_error("%s: 2nd length byte missing\n", NO_NAME);
        return ERR_INVALID_PACKET;
      }
      hdr[hdrlen++] = static_cast<uint8_t>(c);
      pktlen += static_cast<uint32_t>(c) + 192;
    } else if (c == 255) {
      for (int i = 0; i < 4; i++) {
        c = iobuf_get(inp);
        if (c == -1 && i == 3) {
          log_error("%s: 4 byte length invalid\n", NO_NAME);
          return ERR_INVALID_PACKET;
        }
        hdr[hdrlen++] = static_cast<uint8_t>(c);
        pktlen = (pktlen << 8) | (static_cast<unsigned>(c) & 0xff);
      }
    } else {
      // First bytes 224 to 254 announce a partial chunk, which is allowed for data packets only.
      if (pkttype != PKT_COMPRESSED && pkttype != PKT_ENCRYPTED && pkttype != PKT_PLAINTEXT &&
          pkttype != PKT_ENCRYPTED_MDC) {
        log_error("%s: partial length for invalid packet type %d\n", NO_NAME, pkttype);
        return ERR_INVALID_PACKET;
      }
      // A memory record that is being read is input to the block filter.
      if (inp->use == IOBUF_USE_TEMP) inp->use = IOBUF_USE_INPUT;
      // In copy mode the body is framed anew on output.
      if (!copy_out && set_partial_block_mode(inp, c)) return ERR_FILE_READ;
      partial = true;
    }
  } else {
    // In the old format the type sits in bits 2 to 5 and the low two bits give the size of the
    // length field. 0x99 is type 6 with 1 << 1 = 2 length bytes; low bits of 3 mean no length at
    // all.
    pkttype = (ctb >> 2) & 0xf;
    int lenbytes = (ctb & 3) == 3 ? 0 : 1 << (ctb & 3);
    if (!lenbytes) {
      if (pkttype != PKT_COMPRESSED && pkttype != PKT_ENCRYPTED && pkttype != PKT_PLAINTEXT) {
        log_error("%s: indeterminate length for invalid packet type %d\n", NO_NAME, pkttype);
        return ERR_INVALID_PACKET;
      }
      if (indeterminate_body_hook && !copy_out) (void)indeterminate_body_hook(inp, 0);  // 0: to the end
      partial = true;
    } else {
      for (int i = 0; i < lenbytes; i++) {
        int c = iobuf_get(inp);
        hdr[hdrlen++] = static_cast<uint8_t>(c);
        pktlen = (pktlen << 8) | (static_cast<unsigned>(c) & 0xff);
      }
    }
  }

  if (pktlen == 0xffffffff) {
    // A stream of 0xFF bytes, as a broken decompression layer produces.
    log_error("%s: garbled packet detected\n", NO_NAME);
    if (!garbled_handler) cleanup_and_exit(2);
    garbled_handler();
    return ERR_INVALID_PACKET;
  }

  // Copy mode ends in this block, and pkt stays empty. Packets of type 0 are not copied; they fall
  // through to the skip below.
  if (copy_out && pkttype) {
    int rc;
    if (partial && new_ctb && copy_out->use == IOBUF_USE_TEMP) {
      // A memory record takes no block filter: the body, in memory anyway,
      // gets a length of its own.
      if (set_partial_block_mode(inp, hdr[1])) return ERR_FILE_READ;
      packet_body body{inp, 0, true};
      uint32_t n = 0;
      xptr<uint8_t> data(body.read_rest(&n, false, UINT32_MAX, nullptr));
      // The new header is the old tag, 0xff and a 4-byte length: 300 bytes give 0xff 00 00 01 2c.
      uint8_t len[6] = {hdr[0], 0xff, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      if (iobuf_write(copy_out, len, sizeof len) || iobuf_write(copy_out, data.get(), n))
        return ERR_FILE_WRITE;
      rc = 0;
    } else if (partial && new_ctb) {
      // The chunks are read through the block filter and cut afresh, so
      // that the copy carries valid partial lengths of its own.
      if (iobuf_write(copy_out, hdr, 1)) return ERR_FILE_WRITE;
      if (set_partial_block_mode(inp, hdr[1])) return ERR_FILE_READ;
      if (set_partial_block_mode(copy_out, OP_MIN_PARTIAL_CHUNK)) return ERR_FILE_WRITE;
      rc = copy_body(inp, copy_out, pkttype, 0, true);
      // Ending partial mode closes the last chunk, so it is done even when the copy failed; the
      // earlier error wins.
      int rc2 = set_partial_block_mode(copy_out, 0);
      if (!rc && rc2) rc = ERR_FILE_WRITE;
    } else {
      // With a known length, or an old-format header without one, the header bytes are repeated
      // unchanged.
      if (iobuf_write(copy_out, hdr, static_cast<unsigned>(hdrlen))) return ERR_FILE_WRITE;
      rc = copy_body(inp, copy_out, pkttype, pktlen, partial);
    }
    if (rc) return rc;
    return inp->error ? ERR_INVALID_KEYRING : 0;
  }

  packet_body body{inp, partial ? 0 : pktlen, partial};
  bool decode_uid = pkttype == PKT_USER_ID && reqtype == PARSE_KEYS_AND_UIDS;
  bool is_key = pkttype == PKT_SECRET_KEY || pkttype == PKT_PUBLIC_KEY ||
                pkttype == PKT_SECRET_SUBKEY || pkttype == PKT_PUBLIC_SUBKEY;
  // Skips packets of type 0, everything when skip_all is set, and whatever the request does not
  // ask for. User IDs pass only when keys and user IDs were requested. pkt stays empty, so callers
  // can loop with the same one.
  if (!decode_uid && (!pkttype || skip_all || (reqtype != PARSE_ALL && !is_key))) {
    body.skip_rest();
    if (skipped) *skipped = 1;
    return inp->error ? ERR_INVALID_KEYRING : 0;
  }

  if (opt.debug & DBG_PACKET_VALUE)
    log_debug("parse_packet(iob=%d): type=%d length=%lu%s (%s.%s.%d)\n", inp->serial, pkttype,
              static_cast<unsigned long>(pktlen), new_ctb ? " (new_ctb)" : "", dbg_w, dbg_f,
              dbg_l);

  pkt->pkttype = pkttype;
  int rc;
  switch (pkttype) {
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY:
      // The key and signature parsers take a record that is already there, so it is allocated
      // here, zeroed.
      pkt->pkt.public_key = static_cast<public_key*>(xcalloc(1, sizeof(public_key)));
      rc = parse_key_body_in(body, pkttype, hdr, hdrlen, pkt);
      break;
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY:
      pkt->pkt.secret_key = static_cast<secret_key*>(xcalloc(1, sizeof(secret_key)));
      rc = parse_key_body_in(body, pkttype, hdr, hdrlen, pkt);
      break;
    case PKT_SIGNATURE:
      pkt->pkt.signature = static_cast<signature*>(xcalloc(1, sizeof(signature)));
      rc = parse_signature_body_in(body, pkttype, pkt->pkt.signature);
      break;
    case PKT_PUBKEY_ENC:
      rc = parse_pubkeyenc(body, pkttype, pkt);
      break;
    case PKT_SYMKEY_ENC:
      rc = parse_symkeyenc(body, pkttype, pkt);
      break;
    case PKT_ONEPASS_SIG:
      rc = parse_onepass_sig(body, pkttype, pkt);
      break;
    case PKT_USER_ID:
      rc = parse_user_id(body, pkttype, pktlen, pkt);
      break;
    case PKT_ATTRIBUTE:
      // Attributes are kept in a user ID record, so the type must name that member for whoever
      // uses or frees the packet. The parser still gets the real type for its messages.
      pkt->pkttype = PKT_USER_ID;
      rc = parse_attribute(body, pkttype, pktlen, pkt);
      break;
    case PKT_OLD_COMMENT:
    case PKT_COMMENT:
      rc = parse_comment(body, pkttype, pktlen, pkt);
      break;
    case PKT_TRUST:
      rc = parse_trust(body, pktlen, pkt);
      break;
    case PKT_PLAINTEXT:
      rc = parse_plaintext(body, pkttype, pktlen, pkt, new_ctb);
      break;
    case PKT_COMPRESSED:
      rc = parse_compressed(body, pkt, new_ctb);
      break;
    case PKT_ENCRYPTED:
    case PKT_ENCRYPTED_MDC:
      rc = parse_encrypted(body, pkttype, pktlen, pkt, new_ctb);
      break;
    case PKT_MDC:
      rc = parse_mdc(body, pktlen, pkt, new_ctb);
      break;
    case PKT_MARKER:
      rc = parse_marker(body);
      break;
    case PKT_CONTROL:
      rc = parse_control(body, pktlen, pkt);
      break;
    default:
      rc = parse_unknown(body, pkttype, pktlen);
      break;
  }
  // A body of known length that the input ended inside was read with
  // made-up bytes past the end: the packet is too short, not good.
  if (!rc && !body.partial && body.ended && !is_data_packet(pkttype))
    rc = packet_too_short(pkttype);
  // Whatever a body of known length leaves unread is dropped, so that the
  // next parse starts at the next header; data packets keep their body for
  // the consumer unless they failed.
  if (rc || !is_data_packet(pkttype)) body.skip_rest();
  // Callers stop at the end of input without looking at the packet: a body
  // cut short by it leaves nothing for them to free.
  if (rc == ERR_EOF) free_packet(pkt);
  if (rc) return rc;
  return inp->error ? ERR_INVALID_KEYRING : 0;
}

// Goes on until a packet is parsed or an error or the end of input comes up. parse_packet clears
// skipped at each call, so those results leave the loop.
int parse_next_packet_at(iobuf* inp, packet* pkt, const char* file, int line) {
  int skipped, rc;
  do {
    rc = parse_packet(inp, pkt, PARSE_ALL, nullptr, &skipped, nullptr, 0, "parse", file, line);
  } while (skipped);
  return rc;
}

// Finds the next key packet, or user ID if with_uid is set. *retpos is rewritten for each packet
// passed over and so ends as the start of the one found.
int search_key_packet_at(iobuf* inp, packet* pkt, uint32_t* retpos, int with_uid,
                         const char* file, int line) {
  int skipped, rc;
  do {
    rc = parse_packet(inp, pkt, with_uid ? PARSE_KEYS_AND_UIDS : PARSE_KEYS_ONLY, retpos,
                      &skipped, nullptr, 0, "search", file, line);
  } while (skipped);
  return rc;
}

// Passes over n packets without parsing their bodies, so the local packet has nothing to free. It
// stops early on an error, and on the end of the input with ERR_EOF.
int skip_packets_at(iobuf* inp, int n, const char* file, int line) {
  int rc = 0;
  for (; n && !rc; n--) {
    packet pkt;
    init_packet(&pkt);
    rc = parse_packet(inp, &pkt, PARSE_ALL, nullptr, nullptr, nullptr, 1, "skip", file, line);
  }
  return rc;
}

int copy_packets_until_at(iobuf* inp, iobuf* out, uint32_t stopoff, const char* file, int line) {
  int rc = 0;
  // The offset is compared between packets only: one that starts before stopoff is copied whole,
  // even if it reaches beyond.
  while (!rc && iobuf_tell(inp) < stopoff) {
    packet pkt;
    init_packet(&pkt);
    rc = parse_packet(inp, &pkt, PARSE_ALL, nullptr, nullptr, out, 0, "some", file, line);
  }
  return rc;
}

// The loop ends with a nonzero code, so the result is not 0 even after a full copy: ERR_EOF is the
// normal outcome.
int copy_packets_to_end_at(iobuf* inp, iobuf* out, const char* file, int line) {
  int rc;
  do {
    packet pkt;
    init_packet(&pkt);
    rc = parse_packet(inp, &pkt, PARSE_ALL, nullptr, nullptr, out, 0, "copy", file, line);
  } while (!rc);
  return rc;
}

// For a caller that has read the header itself. The length must be a known one and pkt must
// already hold the record for pkttype. The rest of the body is dropped on success and on failure
// alike, which leaves the stream at the next packet.
int parse_key_body(iobuf* inp, int pkttype, uint32_t pktlen, const uint8_t* hdr, int hdrlen,
                   packet* pkt) {
  packet_body body{inp, pktlen, false};
  int rc = parse_key_body_in(body, pkttype, hdr, hdrlen, pkt);
  body.skip_rest();
  return rc;
}

// The same for a signature, with sig zeroed by the caller. The ERR_EOF cleanup of parse_packet
// does not happen here, so whatever was stored in sig remains the caller's to free.
int parse_signature_body(iobuf* inp, int pkttype, uint32_t pktlen, signature* sig) {
  packet_body body{inp, pktlen, false};
  int rc = parse_signature_body_in(body, pkttype, sig);
  body.skip_rest();
  return rc;
}

}  // namespace ovk
