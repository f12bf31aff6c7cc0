// The bodies of key packets (types 5, 6, 7, 14) and signature packets
// (type 2).
#include <cstring>

#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "openpgp/parse-body.h"
#include "openpgp/parse-packet.h"
#include "openpgp/sig-subpkt.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// The placeholder of the secret part of a key in S2K mode 1001 or 1002.
constexpr char DUMMY_SECRET[] = "dummydata";

// Callers print a value before they test whether it was read, so m can be NULL here and goes to
// mpi_print_hex as it is.
void list_mpi(FILE* fp, const char* label, int index, const mpi* m, int mode) {
  std::fprintf(fp, "\t%s[%d]: ", label, index);
  mpi_print_hex(fp, m, mode);
  std::fputc('\n', fp);
}


// Reads a 2-byte area length and the area; NULL area for length 0.
int read_subpkt_area(packet_body& b, int pkttype, subpkt_area** out, const char* too_long,
                     const char* premature) {
  // The 2-byte count and then the area itself are checked against the bytes left before either is
  // read, so a count that runs past the packet is refused without touching the area.
  if (!b.has(2)) return packet_too_short(pkttype);
  unsigned n = b.be16();
  // This bound has to come before the copy into tmp, which is a stack buffer of exactly
  // MAX_SUBPKT_AREA bytes.
  if (n > MAX_SUBPKT_AREA) {
    log_error("%s", too_long);
    return ERR_INVALID_PACKET;
  }
  if (!b.has(n)) return packet_too_short(pkttype);
  // An empty area leaves *out untouched, so the caller's field must already be NULL; parse_packet
  // provides that by allocating the signature zeroed.
  if (!n) return 0;
  uint8_t tmp[MAX_SUBPKT_AREA];
  // The length was promised by the header, but the input itself can still end early. That gives
  // ERR_EOF rather than ERR_INVALID_PACKET, and parse_packet answers ERR_EOF by freeing the whole
  // packet. The area is allocated after this point, so nothing is left over on this path.
  if (b.read(tmp, n) != n) {
    log_error("%s", premature);
    return ERR_EOF;
  }
  auto* area = static_cast<subpkt_area*>(xmalloc(sizeof(subpkt_area) + n));
  area->size = n;
  area->len = n;
  std::memcpy(area->data, tmp, n);
  *out = area;
  return 0;
}

// Fills the plain fields and flags of a version 4 signature from its subpackets, for code that
// does not want to search the areas itself. It runs after both areas are read and after sig_class
// and the default flags are set, because it tests the class and clears two of those flags.
// Creation time, expiry, policy, notation, revocability and trust are taken from the hashed area;
// the issuer and the exportable flag are looked up with the call that is given the whole
// signature.
void derive_signature_fields(signature* sig) {
  if (!enumerate_sig_subpkts(sig->hashed, SIGSUBPKT_TEST_CRITICAL, nullptr, nullptr, nullptr) ||
      !enumerate_sig_subpkts(sig->unhashed, SIGSUBPKT_TEST_CRITICAL, nullptr, nullptr, nullptr))
    sig->sig_flags |= SIG_FLAG_UNKNOWN_CRITICAL;
  // Algorithms 100 to 110 are the private and experimental range of OpenPGP; for them a missing
  // timestamp or key ID is not worth a log line. Nothing else here depends on this flag.
  bool experimental = sig->pubkey_algo >= 100 && sig->pubkey_algo <= 110;
  size_t n;
  const uint8_t* p = find_sig_subpkt(sig->hashed, SIGSUBPKT_SIG_CREATED, nullptr);
  if (p)
    sig->created = read_be32(p);
  else if (opt.verbose && !experimental)
    log_info("signature packet without timestamp\n");
  p = find_sig_subpkt_any(sig, SIGSUBPKT_ISSUER, nullptr);
  if (p) {
    // The issuer is 8 bytes, the high half of the key ID first.
    sig->keyid[0] = read_be32(p);
    sig->keyid[1] = read_be32(p + 4);
  } else if (opt.verbose && !experimental) {
    log_info("signature packet without keyid\n");
  }
  p = find_sig_subpkt(sig->hashed, SIGSUBPKT_SIG_EXPIRE, nullptr);
  // The subpacket holds seconds after creation, so sig->created must be set before this line:
  // created 1000 with a value of 500 gives expires 1500. A value of 0 means no expiry and leaves
  // expires as it was, which also keeps the expired test below from firing.
  if (p && read_be32(p)) sig->expires = sig->created + read_be32(p);
  if (sig->expires && sig->expires <= current_time()) sig->sig_flags |= SIG_FLAG_EXPIRED;
  if (find_sig_subpkt(sig->hashed, SIGSUBPKT_POLICY, nullptr))
    sig->sig_flags |= SIG_FLAG_POLICY_URL;
  if (find_sig_subpkt(sig->hashed, SIGSUBPKT_PREF_KS, nullptr))
    sig->sig_flags |= SIG_FLAG_PREF_KEYSERVER;
  if (find_sig_subpkt(sig->hashed, SIGSUBPKT_NOTATION, nullptr))
    sig->sig_flags |= SIG_FLAG_NOTATION;
  p = find_sig_subpkt(sig->hashed, SIGSUBPKT_REVOCABLE, nullptr);
  // Revocable is the default set by the caller; a subpacket with a zero byte takes it away, and a
  // missing one or a nonzero byte leaves it. The exportable flag below works the same way.
  if (p && !*p) sig->sig_flags &= ~SIG_FLAG_REVOCABLE;
  p = find_sig_subpkt(sig->hashed, SIGSUBPKT_TRUST, &n);
  // A trust subpacket is taken only with exactly two bytes, depth and then value; with another
  // length the three trust fields stay unset.
  if (p && n == 2) {
    sig->trust_depth = p[0];
    sig->trust_value = p[1];
    sig->trust_regexp = sig_regexp_from_area(sig->hashed);
  }
  p = find_sig_subpkt_any(sig, SIGSUBPKT_EXPORTABLE, nullptr);
  if (p && !*p) sig->sig_flags &= ~SIG_FLAG_EXPORTABLE;
  if (sig->sig_class == 0x1F) collect_revocation_keys(sig);
}

// The fields public and secret key records share, from the key body.
template <typename K>
void fill_key_fields(K* k, uint32_t created, uint32_t expires, int hdrlen, int version,
                     bool primary, int algo) {
  // The MPI arrays are not touched here. Both expiry fields start from the value in the key
  // packet, which is 0 for version 4 keys.
  k->created = created;
  k->expires = expires;
  k->max_expires = expires;
  k->header_len = static_cast<uint8_t>(hdrlen);
  k->version = static_cast<uint8_t>(version);
  k->primary = primary;
  k->revocation_state = 0;
  k->keyid[0] = k->keyid[1] = 0;
  k->usage = 0;
  k->wanted_usage = 0;
  k->pubkey_algo = static_cast<uint8_t>(algo);
}

// The protection of a secret key's secret part, after its public MPIs.
int parse_protection(packet_body& b, int pkttype, secret_key* sk, int npkey, FILE* fp,
                     bool list) {
  // Reads, in wire order, the usage byte, the cipher, the S2K specifier, the IV and then the
  // secret values. sk->version and sk->pubkey_algo must be set and the npkey public values already
  // read, since the secret ones follow them in sk->skey. On an error the values stored so far stay
  // in sk for the owner of the packet to free.
  if (!b.has(1)) return packet_too_short(pkttype);
  int usage = b.get();
  protect_info& pr = sk->protect;
  unsigned snlen = 0;
  if (usage == 0) {
    sk->is_protected = 0;
    pr.algo = 0;
  } else if (usage == 254 || usage == 255) {
    // Three bytes follow in both forms: cipher, S2K mode and hash. Usage 254 differs from 255 only
    // in marking a SHA-1 check in place of the simple checksum.
    if (!b.has(3)) return ERR_INVALID_PACKET;
    pr.sha1_check = usage == 254;
    pr.algo = static_cast<uint8_t>(b.get());
    pr.s2k.mode = b.get();
    pr.s2k.hash_algo = static_cast<uint8_t>(b.get());
    if (pr.s2k.mode == 101) {
      if (sk->version < 4) {
        if (list) std::fprintf(fp, "\tunknown S2K %d\n", pr.s2k.mode);
        return ERR_INVALID_PACKET;
      }
      // Mode 101 is an extension told apart by a marker of three letters and a number. The number
      // is added to 1000, so a last byte of 1 becomes mode 1001 and 2 becomes 1002, which keeps
      // these modes clear of the one-byte modes of the wire.
      uint8_t marker[4];
      size_t n = b.read(marker, 4);
      if (n != 4 || std::memcmp(marker, "ZEV", 3)) {
        if (list) std::fprintf(fp, "\tunknown S2K %d\n", pr.s2k.mode);
        return ERR_INVALID_PACKET;
      }
      pr.s2k.mode = 1000 + marker[3];
    }
    int mode = pr.s2k.mode;
    // The salt comes before the iteration count on the wire, so the count is read further down,
    // after the mode has been checked and listed.
    if (mode == S2K_MODE_SALTED || mode == S2K_MODE_ITERATED) {
      if (!b.has(8)) return packet_too_short(pkttype);
      b.read(pr.s2k.salt, 8);
    }
    const char* name;
    switch (mode) {
      case S2K_MODE_SIMPLE:
        name = "\tsimple S2K";
        break;
      case S2K_MODE_SALTED:
        name = "\tsalted S2K";
        break;
      case S2K_MODE_ITERATED:
        name = "\titer+salt S2K";
        break;
      case S2K_MODE_DUMMY:
        name = "\tzev-dummy S2K";
        break;
      case S2K_MODE_DIVERT_TO_CARD:
        name = "\tzev-divert-to-card S2K";
        break;
      default:
        if (list) std::fprintf(fp, "\tunknown %sS2K %d\n", mode >= 1000 ? "ZEV " : "", mode);
        return ERR_INVALID_PACKET;
    }
    if (list) {
      std::fprintf(fp, "%s, algo: %d,%s hash: %d", name, pr.algo,
                   pr.sha1_check ? " SHA1 protection," : " simple checksum,", pr.s2k.hash_algo);
      if (mode == S2K_MODE_SALTED || mode == S2K_MODE_ITERATED) {
        std::fputs(", salt: ", fp);
        for (uint8_t c : pr.s2k.salt) std::fprintf(fp, "%02x", c);
      }
      std::fputc('\n', fp);
    }
    if (mode == S2K_MODE_ITERATED) {
      if (!b.has(1)) return packet_too_short(pkttype);
      // The count is kept in its one-byte coded form, not as a number of bytes to hash.
      pr.s2k.count = b.byte();
      if (list) std::fprintf(fp, "\tprotect count: %lu\n", static_cast<unsigned long>(pr.s2k.count));
    } else if (mode == S2K_MODE_DIVERT_TO_CARD) {
      if (!b.has(1)) return packet_too_short(pkttype);
      // For a key on a card a length byte and the serial number stand where the IV would be. The
      // whole number must fit in the body, even though at most 16 bytes of it are kept.
      snlen = b.byte();
      if (!b.has(snlen)) return packet_too_short(pkttype);
    }
  } else {
    // The legacy form: the byte is the cipher, the key its MD5 digest.
    pr.algo = static_cast<uint8_t>(usage);
    pr.s2k.mode = S2K_MODE_SIMPLE;
    pr.s2k.hash_algo = 1;
    if (list) std::fprintf(fp, "\tprotect algo: %d  (hash algo: %d)\n", pr.algo, 1);
  }

  if (usage) {
    sk->is_protected = 1;
    // The IV is one cipher block: 16 bytes for ciphers 7 to 13, 8 for the others. A dummy key has
    // none, and a card key stores its serial number in the same field, cut to 16 bytes. A serial
    // number of 20 bytes thus gives ivlen 16, and the other 4 go with the rest of the body.
    unsigned ivlen = pr.algo >= 7 && pr.algo <= 13 ? 16 : 8;
    if (pr.s2k.mode == S2K_MODE_DUMMY)
      ivlen = 0;
    else if (pr.s2k.mode == S2K_MODE_DIVERT_TO_CARD)
      ivlen = snlen < 16 ? snlen : 16;
    pr.ivlen = static_cast<uint8_t>(ivlen);
    if (!b.has(ivlen)) return packet_too_short(pkttype);
    uint8_t iv[16] = {};
    b.read(iv, ivlen);
    if (list) {
      std::fputs(pr.s2k.mode == S2K_MODE_DIVERT_TO_CARD ? "\tserial-number: " : "\tprotect IV: ",
                 fp);
      for (unsigned i = 0; i < ivlen; i++) std::fprintf(fp, " %02x", iv[i]);
      std::fputc('\n', fp);
    }
    std::memcpy(pr.iv, iv, ivlen);
  }

  if (pr.s2k.mode == S2K_MODE_DUMMY || pr.s2k.mode == S2K_MODE_DIVERT_TO_CARD) {
    // Nothing of the secret part is here; what follows the specifier is
    // dropped with the rest of the body.
    void* dummy = xmalloc(sizeof DUMMY_SECRET);
    std::memcpy(dummy, DUMMY_SECRET, sizeof DUMMY_SECRET);
    // The placeholder is stored with its closing zero, 10 bytes in all, in the slot of the first
    // secret value, so that this slot is not NULL.
    sk->skey[npkey] = mpi_set_opaque(nullptr, dummy, sizeof DUMMY_SECRET);
    return 0;
  }
  // From version 4 on the bit counts and the checksum are encrypted along with the values, so the
  // parts cannot be told apart before decryption. The whole remainder goes into the one slot after
  // the public values.
  if (sk->version >= 4 && sk->is_protected) {
    // Encrypted: it needs no secure memory.
    sk->skey[npkey] = read_opaque_rest(b, false);
    if (list) std::fputs("\tencrypted stuff follows\n", fp);
    return 0;
  }

  // The count includes the public values, so the loop starts at npkey and fills the slots behind
  // them. The second bound keeps the index inside the array.
  int nskey = pubkey_secret_mpi_count(sk->pubkey_algo);
  int rc = 0;
  for (int i = npkey; i < nskey && i < PUBKEY_MAX_NSKEY; i++) {
    if (sk->is_protected) {
      // Kept encrypted with its bit count, as the wire has it.
      if (!b.has(2)) {
        log_error("mpi too small\n");
        rc = ERR_INVALID_PACKET;
        continue;
      }
      unsigned nbits = b.be16();
      if (nbits > MAX_SECRET_MPI_BITS) {
        log_error("mpi too large (%u bits)\n", nbits);
        rc = ERR_INVALID_PACKET;
        continue;
      }
      // Bits are rounded up to whole bytes: 1023 and 1024 bits both take 128 bytes, 1025 bits take
      // 129.
      unsigned nbytes = (nbits + 7) / 8;
      if (!b.has(nbytes)) {
        log_error("packet shorter tham mpi\n");
        // Dropping the rest keeps the next rounds of the loop from taking leftover bytes of this
        // value for a new bit count.
        b.skip_rest();
        rc = ERR_INVALID_PACKET;
        continue;
      }
      auto* buf = static_cast<uint8_t*>(xmalloc(2 + nbytes));
      buf[0] = static_cast<uint8_t>(nbits >> 8);
      buf[1] = static_cast<uint8_t>(nbits);
      b.read(buf + 2, nbytes);
      sk->skey[i] = mpi_set_opaque(nullptr, buf, 2 + nbytes);
      if (list) std::fprintf(fp, "\tskey[%d]: [encrypted]\n", i);
    } else {
      // Unprotected values are plain secrets, hence the secure memory.
      sk->skey[i] = b.read_mpi(true);
      // Secret values are listed by their size only.
      if (list) list_mpi(fp, "skey", i, sk->skey[i], 0);
      if (!sk->skey[i]) rc = ERR_INVALID_PACKET;
    }
  }
  if (rc) return rc;
  if (!b.has(2)) return packet_too_short(pkttype);
  // The checksum is stored here and not compared with the values.
  sk->checksum = static_cast<uint16_t>(b.be16());
  if (list) std::fprintf(fp, "\tchecksum: %04hx\n", sk->checksum);
  return 0;
}

}  // namespace

// Parses a key body into the record that pkt already holds: the caller allocates public_key or
// secret_key to match pkttype. The common front is version, creation time, a validity in days for
// versions 2 and 3, and the algorithm; then come the public values and, for secret keys, the
// protection and the secret part. Bytes left unread are the caller's to drop.
int parse_key_body_in(packet_body& b, int pkttype, const uint8_t*, int hdrlen, packet* pkt) {
  FILE* fp = packet_list_stream();
  bool list = packet_list_mode();
  int mode = packet_mpi_print_mode();
  // An empty body gives -1 here, which falls through to the version test and is refused.
  int version = b.get();
  if (pkttype == PKT_PUBLIC_SUBKEY && version == '#') {
    // An old comment packet in the disguise of a subkey.
    if (list) {
      std::fputs(":rfc1991 comment packet: \"", fp);
      for (int c; (c = b.get()) != -1;) list_quoted_byte(fp, c);
      std::fputs("\"\n", fp);
    }
    b.skip_rest();
    // This counts as success, with the key record left as the caller made it.
    return 0;
  }
  if (version != 2 && version != 3 && version != 4) {
    log_error("packet(%d) with unknown version %d\n", pkttype, version);
    return ERR_INVALID_PACKET;
  }
  if (!b.has(11)) return packet_too_short(pkttype);
  uint32_t created = b.be32();
  uint32_t expires = 0;
  if (version < 4) {
    unsigned days = b.be16();
    // Old keys state their life in days: 30 days add 2592000 seconds to the creation time. Zero
    // days mean that the key does not expire.
    if (days) expires = created + days * 86400u;
  }
  int algo = b.get();
  if (list)
    std::fprintf(fp, ":%s key packet:\n\tversion %d, algo %d, created %lu, expires %lu\n",
                 pkttype == PKT_PUBLIC_KEY      ? "public"
                 : pkttype == PKT_SECRET_KEY    ? "secret"
                 : pkttype == PKT_PUBLIC_SUBKEY ? "public sub"
                                                : "secret sub",
                 version, algo, static_cast<unsigned long>(created),
                 static_cast<unsigned long>(expires));

  bool secret = pkttype == PKT_SECRET_KEY || pkttype == PKT_SECRET_SUBKEY;
  int npkey = pubkey_public_mpi_count(algo);
  // An unknown algorithm is not an error. Its values cannot be split, so the remainder is kept as
  // one opaque value in slot 0.
  if (!npkey) {
    if (list) std::fprintf(fp, "\tunknown algorithm %d\n", algo);
    note_unknown_pubkey_algo(algo);
  }
  if (npkey > PUBKEY_MAX_NPKEY) log_bug_here();

  if (secret) {
    secret_key* sk = pkt->pkt.secret_key;
    fill_key_fields(sk, created, expires, hdrlen, version, pkttype == PKT_SECRET_KEY, algo);
    if (!npkey) {
      // Whether this data is encrypted is not known, so it goes to secure memory.
      sk->skey[0] = read_opaque_rest(b, true);
      return 0;
    }
    for (int i = 0; i < npkey; i++) {
      sk->skey[i] = b.read_mpi(false);
      if (list) list_mpi(fp, "skey", i, sk->skey[i], mode);
      // Parsing must stop at the first bad value, because the protection byte is found only by
      // reading past all the public values.
      if (!sk->skey[i]) return ERR_INVALID_PACKET;
    }
    return parse_protection(b, pkttype, sk, npkey, fp, list);
  }

  public_key* pk = pkt->pkt.public_key;
  fill_key_fields(pk, created, expires, hdrlen, version, pkttype == PKT_PUBLIC_KEY, algo);
  pk->disabled = 0;
  if (!npkey) {
    pk->public_mpis[0] = read_opaque_rest(b, false);
    return 0;
  }
  // Nothing follows the public values, so the loop goes on after a bad one and the error is given
  // at the end.
  int rc = 0;
  for (int i = 0; i < npkey; i++) {
    pk->public_mpis[i] = b.read_mpi(false);
    if (list) list_mpi(fp, "pkey", i, pk->public_mpis[i], mode);
    if (!pk->public_mpis[i]) rc = ERR_INVALID_PACKET;
  }
  return rc;
}

// Parses a signature body into sig, which must be zeroed. Versions 2 and 3 carry creation time and
// key ID as fixed fields; version 4 puts both into subpackets, so there they are filled by
// derive_signature_fields once the two areas are in. The values of the signature come last.
int parse_signature_body_in(packet_body& b, int pkttype, signature* sig) {
  FILE* fp = packet_list_stream();
  bool list = packet_list_mode();
  if (!b.has(16)) return packet_too_short(pkttype);
  sig->version = static_cast<uint8_t>(b.byte());
  int md5_len = 0;
  if (sig->version == 2 || sig->version == 3) {
    // The length of the hashed part is only shown in the listing.
    md5_len = static_cast<int>(b.byte());
  } else if (sig->version != 4) {
    log_error("packet(%d) with unknown version %d\n", pkttype, sig->version);
    return ERR_INVALID_PACKET;
  }
  sig->sig_class = static_cast<uint8_t>(b.byte());
  if (sig->version < 4) {
    sig->created = b.be32();
    sig->keyid[0] = b.be32();
    sig->keyid[1] = b.be32();
  }
  sig->pubkey_algo = static_cast<uint8_t>(b.byte());
  sig->digest_algo = static_cast<uint8_t>(b.byte());
  // These defaults must stand before the subpackets are looked at, which can clear them.
  sig->sig_flags |= SIG_FLAG_EXPORTABLE | SIG_FLAG_REVOCABLE;
  if (sig->version == 4) {
    int rc = read_subpkt_area(b, pkttype, &sig->hashed, "signature packet: hashed data too long\n",
                              "premature eof while reading hashed signature data\n");
    if (rc) return rc;
    rc = read_subpkt_area(b, pkttype, &sig->unhashed,
                          "signature packet: unhashed data too long\n",
                          "premature eof while reading unhashed signature data\n");
    if (rc) return rc;
  }
  if (!b.has(5)) return packet_too_short(pkttype);
  sig->digest_start[0] = static_cast<uint8_t>(b.byte());
  sig->digest_start[1] = static_cast<uint8_t>(b.byte());

  // This has to come before the listing, which prints the key ID and the creation time it fills
  // in.
  if (sig->version == 4 && sig->pubkey_algo) derive_signature_fields(sig);

  if (list) {
    std::fprintf(fp,
                 ":signature packet: algo %d, keyid %08lX%08lX\n"
                 "\tversion %d, created %lu, md5len %d, sigclass 0x%02x\n"
                 "\tdigest algo %d, begin of digest %02x %02x\n",
                 sig->pubkey_algo, static_cast<unsigned long>(sig->keyid[0]),
                 static_cast<unsigned long>(sig->keyid[1]), sig->version,
                 static_cast<unsigned long>(sig->created), md5_len, sig->sig_class,
                 sig->digest_algo, sig->digest_start[0], sig->digest_start[1]);
    if (sig->version == 4) {
      list_sig_subpkts(sig->hashed, SIGSUBPKT_LIST_HASHED);
      list_sig_subpkts(sig->unhashed, SIGSUBPKT_LIST_UNHASHED);
    }
  }

  int ndata = pubkey_sig_mpi_count(sig->pubkey_algo);
  if (!ndata) {
    if (list) std::fprintf(fp, "\tunknown algorithm %d\n", sig->pubkey_algo);
    note_unknown_pubkey_algo(sig->pubkey_algo);
    bool too_long = false;
    uint32_t n = 0;
    // An unknown algorithm keeps its data as one opaque value, up to a limit. When the limit is
    // passed read_rest still hands back the first part, so it is freed here.
    uint8_t* data = b.read_rest(&n, false, MAX_UNKNOWN_SIG_LENGTH, &too_long);
    if (too_long) {
      xfree(data);
      log_error("signature packet: too much data\n");
      return ERR_INVALID_PACKET;
    }
    sig->sig_mpis[0] = mpi_set_opaque(nullptr, data, n);
    return 0;
  }
  int rc = 0;
  for (int i = 0; i < ndata && i < PUBKEY_MAX_NSIG; i++) {
    sig->sig_mpis[i] = b.read_mpi(false);
    if (list) {
      std::fputs("\tdata: ", fp);
      mpi_print_hex(fp, sig->sig_mpis[i], packet_mpi_print_mode());
      std::fputc('\n', fp);
    }
    if (!sig->sig_mpis[i]) rc = ERR_INVALID_PACKET;
  }
  return rc;
}

}  // namespace ovk
