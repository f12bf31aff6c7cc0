/*
 * Reads, lists, edits and builds the subpackets of OpenPGP signatures, and the similarly framed
 * records of attribute user IDs. Lookups go through one walker, enumerate_sig_subpkts, which
 * returns pointers into the area itself, so they last only until that area is changed. Building a
 * subpacket deletes old ones of most types, appends the new one and renews data derived from the
 * hashed area. Around this sit conversions between notation subpackets, notation lists and user
 * text. Reader and writer share the same length forms of one, two or five bytes.
 */
#include "openpgp/sig-subpkt.h"

#include <cstring>

#include "frontend/services.h"
#include "keymgmt/services.h"
#include "openpgp/parse-packet.h"
#include "runtime/convert.h"
#include "runtime/datetime.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// Widens to unsigned before shifting. The caller must have made sure that two bytes are there.
unsigned be16(const uint8_t* p) { return (unsigned{p[0]} << 8) | p[1]; }

// Reads one subpacket length at *buf (len bytes left); false when the
// length form itself does not fit. The form's bytes are consumed.
bool read_subpkt_length(const uint8_t** buf, size_t* buflen, size_t* n) {
  // Only the length form is checked here. Whether n bytes really follow, and that n is not 0, is
  // for the caller to test; n counts the type octet as well as the data.
  if (!*buflen) return false;
  unsigned c = **buf;
  (*buf)++;
  (*buflen)--;
  if (c == 255) {
    if (*buflen < 4) return false;
    *n = read_be32(*buf);
    *buf += 4;
    *buflen -= 4;
  } else if (c >= 192) {
    // Asks for two bytes although the form has only one left, because the subpacket must also have
    // a type octet. First bytes 193 and 52 give (1 << 8) + 52 + 192 = 500.
    if (*buflen < 2) return false;
    *n = ((c - 192) << 8) + **buf + 192;
    (*buf)++;
    (*buflen)--;
  } else {
    *n = c;
  }
  return true;
}

// Writes the shortest length form of n; returns its size.
size_t write_subpkt_length(uint8_t* out, size_t n) {
  // The limits mirror read_subpkt_length. For n = 500 the rest after subtracting 192 is 308,
  // written as 193 and 52. The largest two-byte value written is 8383, as 223 and 255. The buffer
  // must have room for five bytes.
  if (n < 192) {
    out[0] = static_cast<uint8_t>(n);
    return 1;
  }
  if (n < 8384) {
    n -= 192;
    out[0] = static_cast<uint8_t>((n >> 8) + 192);
    out[1] = static_cast<uint8_t>(n);
    return 2;
  }
  out[0] = 255;
  out[1] = static_cast<uint8_t>(n >> 24);
  out[2] = static_cast<uint8_t>(n >> 16);
  out[3] = static_cast<uint8_t>(n >> 8);
  out[4] = static_cast<uint8_t>(n);
  return 5;
}

// A non-NULL answer of the critical test.
const uint8_t critical_passed = 0;

// Needs n >= 8, since the name length is read at offset 4. The bound on namelen is tested before
// the comparison, so a length that overstates the data cannot cause a read beyond it.
bool notation_name_is(const uint8_t* data, size_t n, const char* name) {
  size_t namelen = be16(data + 4);
  return namelen == std::strlen(name) && 8 + namelen <= n && !std::memcmp(data + 8, name, namelen);
}

void print_bytes(FILE* fp, const char* fmt, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) std::fprintf(fp, fmt, p[i]);
}

void print_revocation_key(FILE* fp, const uint8_t* p, size_t n) {
  // A revocation key takes 22 bytes: the class, the algorithm and a 20-byte fingerprint.
  if (n < 22) {
    std::fputs("[too short]", fp);
    return;
  }
  std::fprintf(fp, "c=%02x a=%d f=", p[0], p[1]);
  print_bytes(fp, "%02X", p + 2, n - 2);
}

// The stored value is a number of seconds counted from creation, not a date, which is why it is
// printed as a duration; 0 stands for no expiry.
void print_expiry(FILE* fp, const char* what, const uint8_t* p, size_t n) {
  if (n < 4) return;
  if (read_be32(p))
    std::fprintf(fp, "%s expires after %s", what, duration_string(read_be32(p)));
  else
    std::fprintf(fp, "%s does not expire", what);
}

// Grows the area to exactly the size needed, or uses room left by an earlier deletion. An absent
// area is allocated here. Growing may move the block, so pointers into the old area, including
// those kept in sig->revokers, must not be used afterwards.
void append_to_area(subpkt_area** areap, const uint8_t* bytes, size_t n) {
  subpkt_area* a = *areap;
  size_t used = a ? a->len : 0;
  if (!a || a->size < used + n) {
    a = static_cast<subpkt_area*>(xrealloc(a, sizeof(subpkt_area) + used + n));
    a->size = static_cast<uint32_t>(used + n);
    a->len = static_cast<uint32_t>(used);
  }
  std::memcpy(a->data + used, bytes, n);
  a->len = static_cast<uint32_t>(used + n);
  *areap = a;
}

bool is_graph_or_space(int c) { return c >= 0x20 && c < 0x7f; }

}  // namespace

// Gives 0 when the length suits the type and -2 when not. The type must come without its critical
// bit. Types in the default branch are not checked at all, so their readers have to test the
// length themselves.
int check_sig_subpkt(const uint8_t* data, size_t n, int type) {
  switch (type) {
    case SIGSUBPKT_SIG_CREATED:
    case SIGSUBPKT_SIG_EXPIRE:
    case SIGSUBPKT_KEY_EXPIRE:
      return n < 4 ? -2 : 0;
    case SIGSUBPKT_EXPORTABLE:
    case SIGSUBPKT_REVOCABLE:
    case SIGSUBPKT_REVOC_REASON:
    case SIGSUBPKT_SIGNATURE:
      return n < 1 ? -2 : 0;
    case SIGSUBPKT_TRUST:
      return n != 2 ? -2 : 0;
    case SIGSUBPKT_REV_KEY:
      return n < 22 ? -2 : 0;
    case SIGSUBPKT_ISSUER:
      return n < 8 ? -2 : 0;
    case SIGSUBPKT_NOTATION:
      if (n < 8) return -2;
      // The two 16-bit lengths at offsets 4 and 6 must account for every byte after the 8-byte
      // head. A name of 5 and a value of 3 require exactly 16.
      return n != 8 + be16(data + 4) + be16(data + 6) ? -2 : 0;
    case SIGSUBPKT_PRIMARY_UID:
      return n != 1 ? -2 : 0;
    default:
      return 0;
  }
}

// A critical subpacket that is not understood makes the signature unusable under OpenPGP, so this
// list decides which ones pass. A new type belongs here only once its meaning is honoured.
// Notations are accepted by name, not as a whole type.
bool can_handle_critical(const uint8_t* data, size_t n, int type) {
  switch (type) {
    case SIGSUBPKT_NOTATION:
      return n >= 8 && (notation_name_is(data, n, NOTATION_PREF_EMAIL_ENCODING) ||
                        notation_name_is(data, n, NOTATION_PKA_ADDRESS));
    case SIGSUBPKT_SIG_CREATED:
    case SIGSUBPKT_SIG_EXPIRE:
    case SIGSUBPKT_EXPORTABLE:
    case SIGSUBPKT_TRUST:
    case SIGSUBPKT_REGEXP:
    case SIGSUBPKT_REVOCABLE:
    case SIGSUBPKT_KEY_EXPIRE:
    case SIGSUBPKT_PREF_SYM:
    case SIGSUBPKT_REV_KEY:
    case SIGSUBPKT_ISSUER:
    case SIGSUBPKT_PREF_HASH:
    case SIGSUBPKT_PREF_COMPR:
    case SIGSUBPKT_PREF_KS:
    case SIGSUBPKT_PRIMARY_UID:
    case SIGSUBPKT_POLICY:
    case SIGSUBPKT_KEY_FLAGS:
    case SIGSUBPKT_FEATURES:
    case SIGSUBPKT_SIGNATURE:
    // Revocations carry their reason critical (OpenPGP.js does); only the
    // listing reads it, so nothing in it can be misunderstood.
    case SIGSUBPKT_REVOC_REASON:
      return true;
    default:
      return false;
  }
}

// With `start`, the caller begins at 0 and passes the same variable again for the next match; it
// holds the number of subpackets already passed and becomes -1 at the end. Without it the first
// match is returned. The area is walked from the front on each call, so it must not change between
// calls.
const uint8_t* enumerate_sig_subpkts(const subpkt_area* area, int reqtype, size_t* ret_n,
                                     int* start, int* critical) {
  int reqseq = start ? *start : 0;
  if (reqseq == -1 || !area || !area->len) {
    if (start && area && !area->len) *start = -1;
    // An absent or empty area has no critical subpacket, so the critical test succeeds. Its answer
    // is non-null but points to a dummy byte, not to subpacket data.
    return reqtype == SIGSUBPKT_TEST_CRITICAL ? &critical_passed : nullptr;
  }
  const uint8_t* buf = area->data;
  size_t buflen = area->len;
  int seq = 0;
  while (buflen) {
    size_t n;
    // A zero length is refused too, because there would be no type octet to read. Once this
    // passes, n lies between 1 and the bytes left.
    if (!read_subpkt_length(&buf, &buflen, &n) || n > buflen || !n) goto too_short;
    {
      int type = *buf;
      int crit = 0;
      if (type & SIGSUBPKT_FLAG_CRITICAL) {
        type &= 0x7f;
        crit = 1;
      }
      if (critical) *critical = crit;
      // Counts every subpacket, not just matches. After a hit on the third one `start` is 3, and
      // the next call skips three before it compares again.
      if (++seq > reqseq) {
        if (reqtype == SIGSUBPKT_TEST_CRITICAL) {
          if (crit) {
            if (n - 1 > buflen + 1) goto too_short;
            if (!can_handle_critical(buf + 1, n - 1, type)) {
              if (opt.verbose) log_info(_("subpacket of type %d has critical bit set\n"), type);
              if (start) *start = seq;
              return nullptr;
            }
          }
        } else if (reqtype < 0) {
          // Negative requests other than the critical test print every subpacket and go on, so
          // such a walk ends with a null result even when it succeeds.
          list_sig_subpkt(reqtype == SIGSUBPKT_LIST_HASHED, type, crit, buf + 1, n - 1,
                          buflen - 1);
        } else if (type == reqtype) {
          if (n - 1 > buflen - 1) goto too_short;
          if (ret_n) *ret_n = n - 1;
          // A match with an unsuitable length ends the search without looking for a later one of
          // the same type. *ret_n has been written by then, so callers must go by the pointer and
          // not by the length.
          if (check_sig_subpkt(buf + 1, n - 1, type) == -2) {
            log_error("subpacket of type %d too short\n", type);
            return nullptr;
          }
          if (start) *start = seq;
          return buf + 1;
        }
      }
    }
    buf += n;
    buflen -= n;
  }
  if (reqtype == SIGSUBPKT_TEST_CRITICAL) return &critical_passed;
  if (start) *start = -1;
  return nullptr;

too_short:
  if (opt.verbose) log_info("buffer shorter than subpacket\n");
  if (start) *start = -1;
  // A damaged area gives null for the critical test as well, so it counts as failed rather than
  // passed.
  return nullptr;
}

const uint8_t* enumerate_sig_subpkts2(const subpkt_area* area, int reqtype, size_t* ret_n,
                                      int* start) {
  return enumerate_sig_subpkts(area, reqtype, ret_n, start, nullptr);
}

const uint8_t* find_sig_subpkt(const subpkt_area* area, int type, size_t* ret_n) {
  return enumerate_sig_subpkts2(area, type, ret_n, nullptr);
}

// The hashed area has priority because the signature covers it. The unhashed one is only a
// fallback, and its content can be altered without breaking the signature.
const uint8_t* find_sig_subpkt_any(const signature* sig, int type, size_t* ret_n) {
  const uint8_t* p = find_sig_subpkt(sig->hashed, type, ret_n);
  return p ? p : find_sig_subpkt(sig->unhashed, type, ret_n);
}

void list_sig_subpkts(const subpkt_area* area, int request) {
  (void)enumerate_sig_subpkts2(area, request, nullptr, nullptr);
}

void list_sig_subpkt(int hashed, int type, int critical, const uint8_t* buffer, size_t length,
                     size_t buflen) {
  FILE* fp = packet_list_stream();
  if (type == SIGSUBPKT_ARR && !hashed) {
    std::fprintf(fp,
                 "\tsubpkt %d len %u (additional recipient request)\n"
                 "WARNING: PGP versions > 5.0 and < 6.5.8 will automagically encrypt to "
                 "this key and thereby reveal the plaintext to the owner of this ARR key. "
                 "Detailed info follows:\n",
                 type, static_cast<unsigned>(length + 1));
  }
  std::fprintf(fp, "\t%s%ssubpkt %d len %u (", critical ? "critical " : "",
               hashed ? "hashed " : "", type, static_cast<unsigned>(length));
  // The line is closed here, before any data is read; each case below may then rely on n bytes
  // being present and only has to test for its own minimum.
  if (length > buflen) {
    std::fprintf(fp, "too short: buffer is only %u)\n", static_cast<unsigned>(buflen));
    return;
  }
  const uint8_t* p = buffer;
  size_t n = length;
  switch (type) {
    case SIGSUBPKT_SIG_CREATED:
      if (n >= 4) std::fprintf(fp, "sig created %s", utc_date_string(read_be32(p)));
      break;
    case SIGSUBPKT_SIG_EXPIRE:
      print_expiry(fp, "sig", p, n);
      break;
    case SIGSUBPKT_EXPORTABLE:
      if (n) std::fprintf(fp, "%sexportable", *p ? "" : "not ");
      break;
    case SIGSUBPKT_TRUST:
      if (n != 2)
        std::fputs("[invalid trust subpacket]", fp);
      else
        std::fprintf(fp, "trust signature of depth %d, value %d", p[0], p[1]);
      break;
    case SIGSUBPKT_REGEXP:
      if (!n) {
        std::fputs("[invalid regexp subpacket]", fp);
      } else {
        std::fputs("regular expression: \"", fp);
        // The expression may or may not end in a NUL, so strnlen stops at the first one or at the
        // end of the data.
        print_escaped(fp, p, strnlen(reinterpret_cast<const char*>(p), n), 0);
        std::fputc('"', fp);
      }
      break;
    case SIGSUBPKT_REVOCABLE:
      if (n) std::fprintf(fp, "%srevocable", *p ? "" : "not ");
      break;
    case SIGSUBPKT_KEY_EXPIRE:
      print_expiry(fp, "key", p, n);
      break;
    case SIGSUBPKT_PREF_SYM:
    case SIGSUBPKT_PREF_HASH:
    case SIGSUBPKT_PREF_COMPR:
      std::fputs(type == SIGSUBPKT_PREF_SYM    ? "pref-sym-algos:"
                 : type == SIGSUBPKT_PREF_HASH ? "pref-hash-algos:"
                                               : "pref-zip-algos:",
                 fp);
      print_bytes(fp, " %d", p, n);
      break;
    case SIGSUBPKT_ARR:
      std::fputs("Big Brother's key (ignored): ", fp);
      print_revocation_key(fp, p, n);
      break;
    case SIGSUBPKT_REV_KEY:
      std::fputs("revocation key: ", fp);
      print_revocation_key(fp, p, n);
      break;
    case SIGSUBPKT_ISSUER:
      if (n >= 8)
        std::fprintf(fp, "issuer key ID %08lX%08lX", static_cast<unsigned long>(read_be32(p)),
                     static_cast<unsigned long>(read_be32(p + 4)));
      break;
    case SIGSUBPKT_NOTATION:
      std::fputs("notation: ", fp);
      if (n < 8) {
        std::fputs("[too short]", fp);
      } else {
        size_t n1 = be16(p + 4), n2 = be16(p + 6);
        if (8 + n1 + n2 != n) {
          std::fputs("[error]", fp);
        } else {
          print_escaped(fp, p + 8, n1, ')');
          std::fputc('=', fp);
          if (*p & 0x80)
            print_escaped(fp, p + 8 + n1, n2, ')');
          else
            std::fputs("[not human readable]", fp);
        }
      }
      break;
    case SIGSUBPKT_KS_FLAGS:
      std::fputs("key server preferences:", fp);
      print_bytes(fp, " %02X", p, n);
      break;
    case SIGSUBPKT_PREF_KS:
      std::fputs("preferred key server: ", fp);
      print_escaped(fp, p, n, ')');
      break;
    case SIGSUBPKT_PRIMARY_UID:
      std::fputs("primary user ID", fp);
      break;
    case SIGSUBPKT_POLICY:
      std::fputs("policy: ", fp);
      print_escaped(fp, p, n, ')');
      break;
    case SIGSUBPKT_KEY_FLAGS:
      std::fputs("key flags:", fp);
      print_bytes(fp, " %02X", p, n);
      break;
    case SIGSUBPKT_SIGNERS_UID:
      std::fputs("signer's user ID", fp);
      break;
    case SIGSUBPKT_REVOC_REASON:
      if (n) {
        std::fprintf(fp, "revocation reason 0x%02x (", *p);
        print_escaped(fp, p + 1, n - 1, ')');
        std::fputc(')', fp);
      }
      break;
    case SIGSUBPKT_FEATURES:
      std::fputs("features:", fp);
      print_bytes(fp, " %02x", p, n);
      break;
    case SIGSUBPKT_SIGNATURE:
      std::fputs("signature: ", fp);
      // 17 bytes are needed because version 3 has its algorithm octets at offsets 15 and 16,
      // behind the class, the time and the key ID. Version 4 has class and algorithms at offsets 1
      // to 3.
      if (n < 17)
        std::fputs("[too short]", fp);
      else if (p[0] == 3)
        std::fprintf(fp, "v%d, class 0x%02X, algo %d, digest algo %d", p[0], p[2], p[15], p[16]);
      else
        std::fprintf(fp, "v%d, class 0x%02X, algo %d, digest algo %d", p[0], p[1], p[2], p[3]);
      break;
    default:
      if (type >= SIGSUBPKT_PRIVATE_FIRST && type <= SIGSUBPKT_PRIVATE_LAST)
        std::fputs("experimental / private subpacket", fp);
      else
        std::fputs("?", fp);
      break;
  }
  std::fputs(")\n", fp);
}

// Only direct-key signatures can name revokers. The array is owned by the signature, but its
// entries point into the hashed area, so they must be collected again when that area moves or
// shifts. Entries are appended, which is why build_sig_subpkt empties the list before calling
// this.
void collect_revocation_keys(signature* sig) {
  if (sig->sig_class != 0x1F) return;
  int seq = 0;
  size_t len;
  const uint8_t* p;
  while ((p = enumerate_sig_subpkts2(sig->hashed, SIGSUBPKT_REV_KEY, &len, &seq))) {
    // The bytes are later read through a revocation_key pointer, so the length must match that
    // type exactly. The class octet must also have its 0x80 bit set; other entries are skipped.
    if (len != sizeof(revocation_key) || !(p[0] & 0x80)) continue;
    sig->revokers = static_cast<const revocation_key**>(
        xrealloc(sig->revokers, sizeof(revocation_key*) * (sig->revoker_count + 1)));
    sig->revokers[sig->revoker_count++] = reinterpret_cast<const revocation_key*>(p);
  }
}

// Returns a terminated copy that the caller frees, or null when the subpacket is missing or empty.
// Being a copy, it outlives changes to the area.
char* sig_regexp_from_area(const subpkt_area* hashed) {
  size_t n;
  const uint8_t* p = find_sig_subpkt(hashed, SIGSUBPKT_REGEXP, &n);
  if (!p || !n) return nullptr;
  size_t len = strnlen(reinterpret_cast<const char*>(p), n);
  char* s = static_cast<char*>(xmalloc(len + 1));
  std::memcpy(s, p, len);
  s[len] = 0;
  return s;
}

// Removes every subpacket of the type, critical or not, and returns 1 if there was one. The
// allocation keeps its size, so append_to_area can use the freed room.
int delete_subpkt(subpkt_area* area, int reqtype) {
  if (!area) return 0;
  size_t unused = 0;
  int okay = 0;
  uint8_t* buf = area->data;
  size_t buflen = area->len;
  while (buflen) {
    uint8_t* start = buf;
    size_t n;
    const uint8_t* cbuf = buf;
    if (!read_subpkt_length(&cbuf, &buflen, &n) || n > buflen || !n) {
      log_error("delete_subpkt: buffer shorter than subpacket\n");
      // Subpackets cut before the damaged spot stay cut: the bytes behind them, the damaged tail
      // included, were already moved down, so the shortened length is still right.
      break;
    }
    buf = const_cast<uint8_t*>(cbuf);
    int type = *buf & 0x7f;
    if (type == reqtype) {
      okay = 1;
      // The cut covers the length form as well as the n bytes it announces, for example 1 + 5 = 6.
      // The next subpacket then begins at `start`, so the walk continues there instead of moving
      // ahead.
      size_t cut = static_cast<size_t>(buf - start) + n;
      std::memmove(start, buf + n, buflen - n);
      unused += cut;
      buf = start;
    } else {
      buf += n;
    }
    buflen -= n;
  }
  if (unused > area->len) log_bug_here();
  area->len -= static_cast<uint32_t>(unused);
  return okay;
}

void build_sig_subpkt(signature* sig, int type, const uint8_t* buffer, size_t buflen) {
  bool critical = type & SIGSUBPKT_FLAG_CRITICAL;
  type &= ~SIGSUBPKT_FLAG_CRITICAL;
  // An unsuitable length here is a mistake of the calling code, not bad input, and is handled as
  // an internal error.
  if (check_sig_subpkt(buffer, buflen, type)) log_bug_here();

  // These four types may occur several times in one signature; any other type replaces its
  // predecessor in both areas. The deletion happens before `buffer` is copied, so `buffer` must
  // not point into either area of this signature.
  if (type != SIGSUBPKT_REV_KEY && type != SIGSUBPKT_NOTATION && type != SIGSUBPKT_POLICY &&
      type != SIGSUBPKT_SIGNATURE) {
    (void)delete_subpkt(sig->hashed, type);
    (void)delete_subpkt(sig->unhashed, type);
  }

  switch (type) {
    case SIGSUBPKT_SIG_EXPIRE:
      if (sig->created + read_be32(buffer) <= current_time())
        sig->sig_flags |= SIG_FLAG_EXPIRED;
      else
        sig->sig_flags &= ~SIG_FLAG_EXPIRED;
      break;
    case SIGSUBPKT_EXPORTABLE:
      if (*buffer)
        sig->sig_flags |= SIG_FLAG_EXPORTABLE;
      else
        sig->sig_flags &= ~SIG_FLAG_EXPORTABLE;
      break;
    case SIGSUBPKT_TRUST:
      sig->trust_depth = buffer[0];
      sig->trust_value = buffer[1];
      break;
    case SIGSUBPKT_REVOCABLE:
      if (*buffer)
        sig->sig_flags |= SIG_FLAG_REVOCABLE;
      else
        sig->sig_flags &= ~SIG_FLAG_REVOCABLE;
      break;
    case SIGSUBPKT_NOTATION:
      sig->sig_flags |= SIG_FLAG_NOTATION;
      break;
    case SIGSUBPKT_PREF_KS:
      sig->sig_flags |= SIG_FLAG_PREF_KEYSERVER;
      break;
    case SIGSUBPKT_POLICY:
      sig->sig_flags |= SIG_FLAG_POLICY_URL;
      break;
    default:
      break;
  }

  // Issuer and embedded signature go to the unhashed area, everything else to the hashed one.
  // Hashed subpackets must therefore be added before the signature's digest is computed.
  bool unhashed = type == SIGSUBPKT_ISSUER || type == SIGSUBPKT_SIGNATURE;
  // The length includes the type octet, and five more bytes allow for the longest length form. A
  // 4-byte time gives nlen 5 and hlen 1, so 6 bytes are appended.
  size_t nlen = buflen + 1;
  xptr<uint8_t> sub(static_cast<uint8_t*>(xmalloc(nlen + 5)));
  size_t hlen = write_subpkt_length(sub.get(), nlen);
  sub.get()[hlen] = static_cast<uint8_t>(type | (critical ? SIGSUBPKT_FLAG_CRITICAL : 0));
  if (buflen) std::memcpy(sub.get() + hlen + 1, buffer, buflen);
  append_to_area(unhashed ? &sig->unhashed : &sig->hashed, sub.get(), hlen + nlen);

  if (!unhashed) {
    // Whatever points into the hashed area is taken anew from it: the area
    // may have moved or its bytes shifted.
    if (type == SIGSUBPKT_REGEXP || sig->trust_regexp) {
      xfree(sig->trust_regexp);
      sig->trust_regexp = sig_regexp_from_area(sig->hashed);
    }
    if (sig->revokers) {
      xfree(sig->revokers);
      sig->revokers = nullptr;
      sig->revoker_count = 0;
      collect_revocation_keys(sig);
    }
  }
}

// Key ID, creation time and expiry must be set in the signature before this call, since the
// subpackets are made from them. `buf` can be reused because build_sig_subpkt copies it.
void add_standard_sig_subpkts(signature* sig) {
  uint8_t buf[8];
  for (int i = 0; i < 2; i++) {
    uint32_t w = sig->keyid[i];
    buf[4 * i] = static_cast<uint8_t>(w >> 24);
    buf[4 * i + 1] = static_cast<uint8_t>(w >> 16);
    buf[4 * i + 2] = static_cast<uint8_t>(w >> 8);
    buf[4 * i + 3] = static_cast<uint8_t>(w);
  }
  build_sig_subpkt(sig, SIGSUBPKT_ISSUER, buf, 8);
  auto put32 = [&buf](uint32_t v) {
    buf[0] = static_cast<uint8_t>(v >> 24);
    buf[1] = static_cast<uint8_t>(v >> 16);
    buf[2] = static_cast<uint8_t>(v >> 8);
    buf[3] = static_cast<uint8_t>(v);
  };
  put32(sig->created);
  build_sig_subpkt(sig, SIGSUBPKT_SIG_CREATED, buf, 4);
  if (sig->expires) {
    // The subpacket stores seconds after creation while the record holds an absolute time. Created
    // 1000 and expires 4600 give 3600. An expiry not later than creation becomes 1, since the
    // difference would be 0, which OpenPGP reads as no expiry, or would wrap.
    put32(sig->expires > sig->created ? sig->expires - sig->created : 1);
    build_sig_subpkt(sig, SIGSUBPKT_SIG_EXPIRE | SIGSUBPKT_FLAG_CRITICAL, buf, 4);
  }
}

void notation_list_free(notation* list) {
  while (list) {
    notation* next = list->next;
    xfree(list->name);
    xfree(list->value);
    xfree(list->alt_value);
    xfree(list->binary_data);
    xfree(list);
    list = next;
  }
}

// Parses [-][!]name=value, with the signs in that order. The result is owned by the caller and
// freed with notation_list_free; each refusal logs its reason, frees the partial record and
// returns null.
notation* notation_from_text(const char* text, int is_utf8) {
  auto* n = static_cast<notation*>(xcalloc(1, sizeof(notation)));
  const char* s = text;
  if (*s == '-') {
    n->notation_flags |= NOTATION_IGNORE;
    s++;
  }
  if (*s == '!') {
    n->notation_flags |= NOTATION_CRITICAL;
    s++;
  }
  const char* name = s;
  int ats = 0;
  for (; *s && *s != '='; s++) {
    if (!is_graph_or_space(static_cast<unsigned char>(*s))) break;
    if (*s == '@') ats++;
  }
  // A bare name is allowed only with the leading '-'. "-a@b" gives the ignore flag, the name "a@b"
  // and a null value, while "a@b" alone is refused. A name cut short by an unprintable character
  // fails as well, because *s is then not the end of the text.
  bool no_value = !*s && (n->notation_flags & NOTATION_IGNORE);
  if (*s != '=' && !no_value) {
    log_error(
        _("a notation name must have only printable characters or spaces, and end with an '='\n"));
    notation_list_free(n);
    return nullptr;
  }
  n->name = static_cast<char*>(xmalloc(static_cast<size_t>(s - name) + 1));
  std::memcpy(n->name, name, static_cast<size_t>(s - name));
  n->name[s - name] = 0;
  if (ats > 1) {
    log_error(_("a notation name must not contain more than one '@' character\n"));
    notation_list_free(n);
    return nullptr;
  }
  if (!ats && !opt.expert) {
    log_error(_("a user notation name must contain the '@' character\n"));
    notation_list_free(n);
    return nullptr;
  }
  if (no_value) return n;
  const char* value = s + 1;
  bool high = false;
  for (const char* v = value; *v; v++) {
    unsigned char c = static_cast<unsigned char>(*v);
    if (c < 0x20 || c == 0x7f) {
      log_error(_("a notation value must not use any control characters\n"));
      notation_list_free(n);
      return nullptr;
    }
    if (c & 0x80) high = true;
  }
  // Text that is pure ASCII, or already UTF-8 according to the caller, is copied as it is; only
  // other text with high bytes is converted.
  n->value = high && !is_utf8 ? native_to_utf8(value) : xstrdup(value);
  return n;
}

// Only the hashed area is read. Entries are put at the front, so the list runs opposite to the
// order in the signature. Names and values are copies, and the list stays usable after the
// signature is freed.
notation* notation_list_from_sig(const signature* sig) {
  notation* list = nullptr;
  int seq = 0;
  int crit;
  size_t len;
  const uint8_t* p;
  while ((p = enumerate_sig_subpkts(sig->hashed, SIGSUBPKT_NOTATION, &len, &seq, &crit))) {
    if (len < 8 || len != 8 + be16(p + 4) + be16(p + 6)) {
      log_info(_("WARNING: invalid notation data found\n"));
      continue;
    }
    size_t n1 = be16(p + 4), n2 = be16(p + 6);
    auto* n = static_cast<notation*>(xcalloc(1, sizeof(notation)));
    n->name = static_cast<char*>(xmalloc(n1 + 1));
    std::memcpy(n->name, p + 8, n1);
    n->name[n1] = 0;
    if (p[0] & 0x80) {
      n->value = static_cast<char*>(xmalloc(n2 + 1));
      std::memcpy(n->value, p + 8 + n1, n2);
      n->value[n2] = 0;
    } else {
      n->binary_data = static_cast<uint8_t*>(xmalloc(n2 ? n2 : 1));
      std::memcpy(n->binary_data, p + 8 + n1, n2);
      n->binary_len = static_cast<int>(n2);
      // A binary value keeps its bytes in binary_data with their length, and `value` gets a
      // translated placeholder, so code that prints `value` has a string in both cases.
      n->value = xstrconcat("[ ", _("not human readable"), " ]", nullptr);
    }
    if (crit) n->notation_flags |= NOTATION_CRITICAL;
    n->next = list;
    list = n;
  }
  return list;
}

// Rebuilds the table from attribute_data and returns the number of entries. The entries point into
// that data, so it must stay in place while they are used. At a malformed record the walk stops
// and the entries found so far are kept.
int split_attribute_subpkts(user_id* uid) {
  xfree(uid->attributes);
  uid->attributes = nullptr;
  uid->attribute_count = 0;
  const uint8_t* buf = uid->attribute_data;
  size_t buflen = uid->attribute_len;
  while (buflen) {
    size_t n;
    if (!read_subpkt_length(&buf, &buflen, &n) || n > buflen || !n) {
      if (opt.verbose) log_info("buffer shorter than attribute subpacket\n");
      break;
    }
    uid->attributes = static_cast<user_attribute*>(
        xrealloc(uid->attributes, sizeof(user_attribute) * (uid->attribute_count + 1)));
    user_attribute* a = &uid->attributes[uid->attribute_count++];
    a->type = buf[0];
    a->data = buf + 1;
    a->len = static_cast<uint32_t>(n - 1);
    buf += n;
    buflen -= n;
  }
  return uid->attribute_count;
}

void set_attribute_display_name(user_id* uid, int max_namelen) {
  // The minimum leaves room for the longest of the fixed texts with its numbers. uid->name must
  // really hold max_namelen bytes, and split_attribute_subpkts must have run, as the wording
  // depends on attribute_count.
  if (max_namelen <= 70) log_bug_here();
  char* out = uid->name;
  size_t room = static_cast<size_t>(max_namelen);
  if (!uid->attribute_count) {
    std::snprintf(out, room, "[bad attribute packet of size %lu]",
                  static_cast<unsigned long>(uid->attribute_len));
  } else if (uid->attribute_count == 1) {
    const user_attribute* a = &uid->attributes[0];
    int img_type = 0;
    uint32_t img_len = 0;
    if (a->type == ATTRIB_IMAGE) {
      if (image_attribute_info(a, &img_type, &img_len))
        std::snprintf(out, room, "[%.20s image of size %lu]", image_type_name(img_type, 1),
                      static_cast<unsigned long>(img_len));
      else
        std::snprintf(out, room, "[invalid image]");
    } else {
      std::snprintf(out, room, "[unknown attribute of size %lu]",
                    static_cast<unsigned long>(a->len));
    }
  } else {
    std::snprintf(out, room, "[%d attributes of size %lu]", uid->attribute_count,
                  static_cast<unsigned long>(uid->attribute_len));
  }
  // Measured from the finished text, so that the length is right whichever text was written and
  // even if snprintf had to shorten it.
  uid->len = static_cast<int>(std::strlen(out));
}

void append_attribute_subpkt(user_id* uid, uint8_t type, const void* data, uint32_t length,
                             const void* header, uint32_t header_len) {
  // Counts the type octet, the header and the data, but not the length form. A 16-byte header with
  // 1000 bytes of data gives n = 1017, a two-byte form and 1019 added bytes.
  size_t n = size_t{length} + header_len + 1;
  uint8_t hdr[5];
  size_t hl = write_subpkt_length(hdr, n);
  size_t old = uid->attribute_len;
  uid->attribute_data = static_cast<uint8_t*>(xrealloc(uid->attribute_data, old + hl + n));
  uint8_t* p = uid->attribute_data + old;
  std::memcpy(p, hdr, hl);
  p += hl;
  *p++ = type;
  // The guards allow a null header or data pointer together with length 0, which memcpy itself
  // does not permit.
  if (header_len) std::memcpy(p, header, header_len);
  p += header_len;
  if (length) std::memcpy(p, data, length);
  uid->attribute_len = static_cast<uint32_t>(old + hl + n);
  // The entries point into the data, which may have moved.
  if (uid->attributes) (void)split_attribute_subpkts(uid);
}

}  // namespace ovk
