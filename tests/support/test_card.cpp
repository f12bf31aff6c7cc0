/*
 * Simulates an OpenPGP smart card in memory, loaded from a text image, that answers command APDUs
 * with response bytes. transmit plays armed faults first, then parses the command, checks its
 * class and length, joins chained pieces and passes the result to run, which picks the handler by
 * instruction code; deliver cuts the answer to what the host asked for and keeps the rest for GET
 * RESPONSE. The handlers share the data objects, PINs, keys and the list of verified PIN
 * references. Changes meant to last go through save, which rewrites the image file, or does
 * nothing for a card loaded from text.
 */
#include "tests/support/test_card.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

// The card's RSA is OpenSSL's low-level interface, which is all it needs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "tests/support/openssl_owners.h"

namespace ovk::test {

namespace {

// Status words the card answers with (ISO 7816-4).
constexpr uint16_t SW_OK = 0x9000;
constexpr uint16_t SW_MEMORY_FAILURE = 0x6581;
constexpr uint16_t SW_WRONG_LENGTH = 0x6700;
constexpr uint16_t SW_CHANNEL_NOT_SUPPORTED = 0x6881;
constexpr uint16_t SW_SM_NOT_SUPPORTED = 0x6882;
constexpr uint16_t SW_LAST_OF_CHAIN_EXPECTED = 0x6883;
constexpr uint16_t SW_CHAINING_NOT_SUPPORTED = 0x6884;
constexpr uint16_t SW_SECURITY_NOT_SATISFIED = 0x6982;
constexpr uint16_t SW_AUTH_BLOCKED = 0x6983;
constexpr uint16_t SW_CONDITIONS_NOT_SATISFIED = 0x6985;
constexpr uint16_t SW_WRONG_DATA = 0x6A80;
constexpr uint16_t SW_NOT_FOUND = 0x6A82;
constexpr uint16_t SW_WRONG_P1P2 = 0x6A86;
constexpr uint16_t SW_DATA_NOT_FOUND = 0x6A88;
constexpr uint16_t SW_INS_NOT_SUPPORTED = 0x6D00;
constexpr uint16_t SW_CLA_NOT_SUPPORTED = 0x6E00;

constexpr uint8_t INS_GET_RESPONSE = 0xC0;
// PIN references: PW1 for signing (81) and for the other uses (82), PW3
// the Admin PIN (83).
constexpr uint8_t PW1_SIGN = 0x81;
constexpr uint8_t PW1 = 0x82;
constexpr uint8_t PW3 = 0x83;
constexpr uint8_t RESET_CODE = 0x00;
constexpr uint8_t MAX_TRIES = 3;
// The Reset Code's retry counter, beside the PIN references.
constexpr int RESET_CODE_COUNTER = 0x100;
// PIN lengths the card takes: PW1 and PW3 from 6 and 8, the Reset Code
// from 8, each at most 32 (the PW status bytes' maximum lengths).
constexpr size_t MIN_PW1 = 6, MIN_PW3 = 8, MAX_PIN = 32;

// The largest command a chain may add up to.
constexpr size_t MAX_CHAINED_DATA = 65535;

// What the card's OpenPGP application holds, by tag.
struct do_row {
  int tag;
  bool get;       // GET DATA answers it (else it is read inside its parent)
  uint8_t read;   // PIN reference needed to read it, 0 for none
  uint8_t write;  // PIN reference needed for PUT DATA, 0 when not writable
  size_t max;     // longest value PUT DATA takes
  bool fixed;     // ... and the only length it takes
  bool v2;        // exists from version 2.0 on
};

// A row with get false makes GET DATA answer 6A88 even when the image holds the object; its value
// reaches the host inside a built object, if at all. A write reference of 0 makes PUT DATA refuse
// the tag in the same way.
constexpr do_row do_table[] = {
    {0x004F, true, 0, 0, 0, false, false},        // application identifier
    {0x005E, true, 0, PW3, 254, false, false},    // login data
    {0x5F50, true, 0, PW3, 254, false, false},    // URL of the public key
    {0x5F52, true, 0, 0, 0, false, false},        // historical bytes
    {0x0065, true, 0, 0, 0, false, false},        // cardholder related data
    {0x006E, true, 0, 0, 0, false, false},        // application related data
    {0x007A, true, 0, 0, 0, false, false},        // security support template
    {0x00C4, true, 0, PW3, 1, true, false},       // PW status bytes
    {0x0101, true, 0, PW1, 254, false, false},    // private DOs
    {0x0102, true, 0, PW3, 254, false, false},
    {0x0103, true, PW1, PW1, 254, false, false},
    {0x0104, true, PW3, PW3, 254, false, false},
    {0x7F21, true, 0, PW3, 2048, false, true},    // cardholder certificate
    {0x005B, false, 0, PW3, 39, false, false},    // name
    {0x5F2D, false, 0, PW3, 8, false, false},     // language preferences
    {0x5F35, false, 0, PW3, 1, false, false},     // sex
    {0x0047, false, 0, 0, 0, false, false},       // card capabilities
    {0x0073, false, 0, 0, 0, false, false},       // discretionary data objects
    {0x00C0, false, 0, 0, 0, false, false},       // extended capabilities
    {0x00C1, false, 0, PW3, 6, false, false},     // algorithm attributes
    {0x00C2, false, 0, PW3, 6, false, false},     // (written from version 2.0)
    {0x00C3, false, 0, PW3, 6, false, false},
    {0x00C5, false, 0, 0, 0, false, false},       // fingerprints (C7..C9)
    {0x00C6, false, 0, 0, 0, false, false},       // CA fingerprints (CA..CC)
    {0x00C7, false, 0, PW3, 20, true, false},
    {0x00C8, false, 0, PW3, 20, true, false},
    {0x00C9, false, 0, PW3, 20, true, false},
    {0x00CA, false, 0, PW3, 20, true, false},
    {0x00CB, false, 0, PW3, 20, true, false},
    {0x00CC, false, 0, PW3, 20, true, false},
    {0x00CD, false, 0, 0, 0, false, false},       // generation times (CE..D0),
    {0x00CE, false, 0, PW3, 4, true, false},      // from version 1.1
    {0x00CF, false, 0, PW3, 4, true, false},
    {0x00D0, false, 0, PW3, 4, true, false},
    {0x0093, false, 0, 0, 0, false, false},       // signature counter
    {0x00D3, false, 0, PW3, MAX_PIN, false, true},  // Reset Code (write only)
    {0x00E0, false, 0, PW3, 255, false, false},   // version 1 key import
    {0x00E1, false, 0, PW3, 255, false, false},
    {0x00E2, false, 0, PW3, 255, false, false},
};

const do_row* find_row(int tag) {
  for (const auto& r : do_table)
    if (r.tag == tag) return &r;
  return nullptr;
}

// Objects built from others: TLV lists, and concatenations of fixed-size
// parts (a missing part reads as zeros).
struct built_object {
  int tag;
  bool tlv;
  size_t part_size;
  // A zero ends the list early. Tag 0073 fills all eight places and has no terminator, so a loop
  // over the parts must also stop at the end of the array.
  int parts[8];
};

constexpr built_object built_objects[] = {
    {0x0065, true, 0, {0x005B, 0x5F2D, 0x5F35}},
    {0x006E, true, 0, {0x004F, 0x5F52, 0x0047, 0x0073}},
    {0x0073, true, 0, {0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00CD}},
    {0x007A, true, 0, {0x0093}},
    {0x00C5, false, 20, {0x00C7, 0x00C8, 0x00C9}},
    {0x00C6, false, 20, {0x00CA, 0x00CB, 0x00CC}},
    {0x00CD, false, 4, {0x00CE, 0x00CF, 0x00D0}},
};

const built_object* find_built(int tag) {
  for (const auto& b : built_objects)
    if (b.tag == tag) return &b;
  return nullptr;
}

// Parts that a TLV list carries even when empty; the card's constants
// (C0..C4, 47) appear only when the image has them.
bool always_listed(int tag) {
  // For an image with none of the cardholder parts, tag 0065 is therefore built as 5B 00 5F 2D 00
  // 5F 35 00, with each part present but empty.
  return tag == 0x004F || tag == 0x5F52 || tag == 0x005B || tag == 0x5F2D || tag == 0x5F35 ||
         tag == 0x0073 || tag == 0x00C5 || tag == 0x00C6 || tag == 0x00CD || tag == 0x0093;
}

// Tags above FF take two bytes. The length takes the shortest form: 0x7F is written as 7F, 0x90 as
// 81 90 and 0x123 as 82 01 23. Two length bytes are the longest form written, so a value must stay
// below 65536 bytes.
void append_tlv(card_bytes* out, int tag, const card_bytes& value) {
  if (tag > 0xFF) out->push_back(uint8_t(tag >> 8));
  out->push_back(uint8_t(tag));
  size_t n = value.size();
  if (n >= 0x100) {
    out->push_back(0x82);
    out->push_back(uint8_t(n >> 8));
  } else if (n >= 0x80) {
    out->push_back(0x81);
  }
  out->push_back(uint8_t(n));
  out->insert(out->end(), value.begin(), value.end());
}

card_bytes status(uint16_t sw) { return {uint8_t(sw >> 8), uint8_t(sw)}; }

// 61xx: xx more bytes wait (00 for 256 or more); 6Cxx: Le must be xx.
uint16_t more_data(size_t n) { return uint16_t(0x6100 | (std::min<size_t>(n, 256) & 0xFF)); }
// Both status words carry the count in their low byte, where 256 and more are written as 00. A
// length of 20 gives 6114 or 6C14, and a length of 300 gives 6100 or 6C00.
uint16_t right_le(size_t n) { return uint16_t(0x6C00 | (std::min<size_t>(n, 256) & 0xFF)); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits in pairs, blanks between pairs allowed.
bool parse_hex(const std::string& text, card_bytes* out) {
  // Text without digits is accepted and gives an empty result, which is how an image can hold an
  // empty object. Callers that need at least one byte check for that themselves.
  out->clear();
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ' || text[i] == '\t') {
      i++;
      continue;
    }
    // A pair must stand together: a single digit at the end fails here, and a blank inside a pair
    // fails as a bad digit below.
    if (i + 1 >= text.size()) return false;
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(uint8_t(hi << 4 | lo));
    i += 2;
  }
  return true;
}

std::string hex_text(const card_bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); i++) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// The first word of `text` and what follows it.
void split_word(const std::string& text, std::string* word, std::string* rest) {
  // The rest keeps its leading blank, which parse_hex skips.
  std::istringstream parts(text);
  parts >> *word;
  std::getline(parts, *rest);
}

// The first protocol an ATR offers: that of TD1, T=0 without one.
bool atr_offers_t0_first(const card_bytes& atr) {
  if (atr.size() < 2) return true;
  uint8_t y1 = atr[1] >> 4;
  if (!(y1 & 8)) return true;
  // TD1 follows those of TA1, TB1 and TC1 that the high half of T0 announces. For T0 = DA the half
  // is D, so TA1 and TC1 are present and TD1 sits at index 2 + 1 + 0 + 1 = 4. Its low half names
  // the protocol.
  size_t td1 = 2 + ((y1 & 1) != 0) + ((y1 & 2) != 0) + ((y1 & 4) != 0);
  return td1 >= atr.size() || (atr[td1] & 0x0F) == 0;
}

// The third byte of the card capabilities (compact TLV 73) in the
// historical bytes: 0x80 command chaining, 0x40 extended Lc and Le.
uint8_t card_capabilities(const card_bytes& hist) {
  if (hist.empty() || (hist[0] != 0x00 && hist[0] != 0x80)) return 0;
  // Category 00 ends with three status bytes outside the TLV objects.
  size_t end = hist[0] == 0x00 ? (hist.size() >= 4 ? hist.size() - 3 : 1) : hist.size();
  // Each object is one byte with the tag in the high half and the length in the low half, followed
  // by its value. In 00 31 C5 73 C0 01 80 and three status bytes, the walk steps from index 1 to
  // 3, finds tag 7 with length 3 and returns 80, which means chaining without extended lengths. An
  // object that would run past the end stops the walk, giving 0.
  for (size_t i = 1; i < end;) {
    size_t len = hist[i] & 0x0F;
    if (i + 1 + len > end) break;
    if ((hist[i] >> 4) == 7 && len == 3) return hist[i + 3];
    i += 1 + len;
  }
  return 0;
}

struct rsa_free {
  void operator()(RSA* r) const { RSA_free(r); }
};
using rsa_ptr = std::unique_ptr<RSA, rsa_free>;

BIGNUM* to_bn(const card_bytes& b) { return BN_bin2bn(b.data(), int(b.size()), nullptr); }
// The result has no leading zero bytes, and the number zero gives an empty vector.
card_bytes from_bn(const BIGNUM* b) {
  card_bytes out(size_t(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

// The private key of e, p and q, or nullptr when they make none.
rsa_ptr make_rsa(const test_card::rsa_key& k) {
  bn_ptr e(to_bn(k.e)), p(to_bn(k.p)), q(to_bn(k.q));
  bn_ptr n(BN_new()), d(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new());
  bn_ptr dp(BN_new()), dq(BN_new()), qi(BN_new());
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
  // Derives the remaining RSA numbers. With p = 11, q = 3 and e = 3, n is 33, phi is 10 * 2 = 20,
  // d is 7, dp is 7 mod 10 = 7, dq is 7 mod 2 = 1 and qi is 4, as 3 * 4 = 12 leaves 1 mod 11. When
  // e shares a factor with phi it has no inverse, and the key is refused.
  if (!BN_mul(n.get(), p.get(), q.get(), ctx.get()) || !BN_sub(p1.get(), p.get(), BN_value_one()) ||
      !BN_sub(q1.get(), q.get(), BN_value_one()) ||
      !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) ||
      !BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) ||
      !BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) ||
      !BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) ||
      !BN_mod_inverse(qi.get(), q.get(), p.get(), ctx.get()))
    return nullptr;
  rsa_ptr r(RSA_new());
  // The set0 calls hand the numbers over to the RSA object, which frees them later. Each one must
  // therefore be released from its owner here, or it would be freed twice.
  RSA_set0_key(r.get(), n.release(), e.release(), d.release());
  RSA_set0_factors(r.get(), p.release(), q.release());
  RSA_set0_crt_params(r.get(), dp.release(), dq.release(), qi.release());
  return r;
}

card_bytes modulus_of(const test_card::rsa_key& k) {
  rsa_ptr r = make_rsa(k);
  return r ? from_bn(RSA_get0_n(r.get())) : card_bytes();
}

// A PKCS #1 v1.5 signature (block type 1) of `data`, empty on failure.
card_bytes rsa_sign(const test_card::rsa_key& k, const card_bytes& data) {
  rsa_ptr r = make_rsa(k);
  if (!r) return {};
  card_bytes out(size_t(RSA_size(r.get())));
  // The padding takes at least 11 bytes, so a 2048 bit key signs at most 256 - 11 = 245 bytes.
  // Longer data makes the call fail and the result empty, which the callers answer with 6A80.
  int n = RSA_private_encrypt(int(data.size()), data.data(), out.data(), r.get(), RSA_PKCS1_PADDING);
  if (n <= 0) return {};
  out.resize(size_t(n));
  return out;
}

// The message inside a PKCS #1 v1.5 encryption block (type 2); false when
// the cryptogram holds none.
bool rsa_decrypt(const test_card::rsa_key& k, const card_bytes& cryptogram, card_bytes* out) {
  rsa_ptr r = make_rsa(k);
  // The cryptogram must be exactly as long as the modulus, so leading zero bytes have to be sent
  // as well.
  if (!r || cryptogram.size() != size_t(RSA_size(r.get()))) return false;
  out->assign(cryptogram.size(), 0);
  int n = RSA_private_decrypt(int(cryptogram.size()), cryptogram.data(), out->data(), r.get(),
                              RSA_PKCS1_PADDING);
  if (n < 0) return false;
  // The buffer was sized for the whole block; n is the length of the message left once the padding
  // is gone.
  out->resize(size_t(n));
  return true;
}

bool rsa_generate(unsigned bits, test_card::rsa_key* k) {
  rsa_ptr r(RSA_new());
  bn_ptr e(BN_new());
  if (!BN_set_word(e.get(), RSA_F4) || !RSA_generate_key_ex(r.get(), int(bits), e.get(), nullptr))
    return false;
  *k = {from_bn(RSA_get0_e(r.get())), from_bn(RSA_get0_p(r.get())), from_bn(RSA_get0_q(r.get()))};
  return true;
}

size_t bit_count(const card_bytes& b) {
  // Leading zero bytes do not count. For 00 01 00 01 the first set byte is at index 1, the two
  // bytes after it give 16 bits and the value 1 adds one more, so the result is 17. An empty or
  // all-zero value gives 0.
  size_t i = 0;
  while (i < b.size() && !b[i]) i++;
  if (i == b.size()) return 0;
  size_t bits = (b.size() - i - 1) * 8;
  for (unsigned c = b[i]; c; c >>= 1) bits++;
  return bits;
}

// A BER-TLV header at *pos within `end`: the tag (two bytes for 1F/5F/7F
// forms) and the length; false when it does not fit.
bool read_tlv(const card_bytes& b, size_t* pos, size_t end, int* tag, size_t* len) {
  // Works on a copy of the position and writes the outputs at the very end, so a failed call
  // leaves the caller's variables as they were. Success does not promise that the value itself
  // fits: the callers compare the length with what is left.
  size_t i = *pos;
  if (i >= end) return false;
  int t = b[i++];
  if ((t & 0x1F) == 0x1F) {
    if (i >= end) return false;
    t = t << 8 | b[i++];
  }
  if (i >= end) return false;
  size_t l = b[i++];
  if (l == 0x81 || l == 0x82) {
    size_t nb = l - 0x80;
    if (end - i < nb) return false;
    l = 0;
    while (nb--) l = l << 8 | b[i++];
  } else if (l > 0x80) {
    return false;
  }
  *tag = t;
  *len = l;
  *pos = i;
  return true;
}

// Tells the command forms apart by total size and the fifth byte. Four bytes carry neither data
// nor Le, and five carry a short Le. Otherwise a fifth byte that is not zero is a short Lc, and
// zero starts the extended form. The size has to match one of the forms exactly, else the command
// is rejected.
bool parse_apdu(const card_bytes& c, test_card::apdu* a) {
  size_t n = c.size();
  if (n < 4) return false;
  *a = {c[0], c[1], c[2], c[3], {}, 0, false, false};
  if (n == 4) return true;
  size_t b4 = c[4];
  if (n == 5) {
    a->has_le = true;
    // In an Le field zero stands for the maximum, 256 in the short form and 65536 in the extended
    // one.
    a->ne = b4 ? b4 : 256;
    return true;
  }
  if (b4) {
    // With Lc = 3 the command is 5 + 3 = 8 bytes long, or 9 with a trailing Le.
    if (n != 5 + b4 && n != 6 + b4) return false;
    a->data.assign(c.begin() + 5, c.begin() + 5 + b4);
    if (n == 6 + b4) {
      a->has_le = true;
      a->ne = c[n - 1] ? c[n - 1] : 256;
    }
    return true;
  }
  // Extended: 00 and two bytes of Lc or Le.
  a->extended = true;
  if (n < 7) return false;
  size_t two = size_t(c[5]) << 8 | c[6];
  if (n == 7) {
    a->has_le = true;
    a->ne = two ? two : 65536;
    return true;
  }
  // The extended header takes 7 bytes, so with Lc = 300 the command is 307 bytes long, or 309 with
  // a two-byte Le. An Lc of zero is refused here, as seven bytes alone were already taken as an
  // Le.
  if (!two || (n != 7 + two && n != 9 + two)) return false;
  a->data.assign(c.begin() + 7, c.begin() + 7 + two);
  if (n == 9 + two) {
    size_t le = size_t(c[n - 2]) << 8 | c[n - 1];
    a->has_le = true;
    a->ne = le ? le : 65536;
  }
  return true;
}

}  // namespace

bool parse_card_fault(const std::string& text, card_fault* fault, std::string* why) {
  std::istringstream in(text);
  std::string kind, arg, extra;
  in >> kind >> arg >> extra;
  // The fault is built in a local and copied out on success, so a bad text leaves the caller's
  // fault unchanged.
  card_fault f;
  card_bytes sw;
  // The status word is one word of four hex digits, such as 6982. A third word is read into extra
  // just to refuse text that has too much in it.
  if (kind == "sw" && parse_hex(arg, &sw) && sw.size() == 2 && extra.empty()) {
    f.kind = card_fault::status_word;
    f.sw = uint16_t(sw[0] << 8 | sw[1]);
  } else if (kind == "empty" && arg.empty()) {
    f.kind = card_fault::empty;
  } else if (kind == "short" && arg.empty()) {
    f.kind = card_fault::one_byte;
  } else if (kind == "long" && extra.empty()) {
    f.kind = card_fault::over_long;
    // The length counts the data before the two status bytes, so this default makes an answer of
    // 65535 bytes.
    f.length = 65533;
    if (!arg.empty()) {
      char* end = nullptr;
      unsigned long v = std::strtoul(arg.c_str(), &end, 10);
      if (*end || v > (1u << 24)) {
        *why = "bad length `" + arg + "'";
        return false;
      }
      f.length = v;
    }
  } else if (kind == "endless" && arg.empty()) {
    f.kind = card_fault::endless;
  } else if (kind == "remove" && arg.empty()) {
    f.kind = card_fault::removal;
  } else {
    *why = "unknown fault `" + text + "'";
    return false;
  }
  *fault = f;
  return true;
}

const test_card::command_entry test_card::commands[] = {
    {0xA4, &test_card::select},
    {0xCA, &test_card::get_data},
    {0xDA, &test_card::put_data},
    {INS_GET_RESPONSE, &test_card::get_response},
    {0x20, &test_card::verify},
    {0x24, &test_card::change_reference_data},
    {0x2C, &test_card::reset_retry_counter},
    {0x2A, &test_card::pso},
    {0x88, &test_card::internal_authenticate},
    {0x47, &test_card::generate_key},
    {0xDB, &test_card::put_data_odd},
};

bool test_card::load(const std::string& path, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (!parse(text.str(), why)) {
    *why = path + ": " + *why;
    return false;
  }
  path_ = path;
  return true;
}

bool test_card::load_text(const std::string& text, std::string* why) {
  if (!parse(text, why)) return false;
  path_.clear();
  return true;
}

// Reads the image line by line into locals and moves them into the card after the last line has
// passed, so a bad image leaves the card that was loaded before as it was. Each line is a keyword
// with its values. A repeated do, pin or key line replaces the earlier value for the same tag,
// reference or slot, while pool and fault lines add up.
bool test_card::parse(const std::string& text, std::string* why) {
  card_bytes atr;
  std::map<int, card_bytes> objects;
  std::vector<uint8_t> verified;
  std::map<int, card_bytes> pins;
  std::map<int, rsa_key> keys;
  std::deque<rsa_key> pool;
  std::vector<ins_fault> ins_faults;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); number++) {
    // Everything from the first # on is dropped. Without one, find gives npos and substr keeps the
    // whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word, rest;
    if (!(words >> word)) continue;
    std::getline(words, rest);
    std::string where = "line " + std::to_string(number) + ": ";
    card_bytes value;
    if (word == "atr") {
      if (!parse_hex(rest, &atr) || atr.size() < 2 || atr.size() > 33) {
        *why = where + "bad ATR";
        return false;
      }
    } else if (word == "do") {
      std::string tag_text, hex;
      split_word(rest, &tag_text, &hex);
      card_bytes tag;
      if (!parse_hex(tag_text, &tag) || tag.empty() || tag.size() > 2 || !parse_hex(hex, &value)) {
        *why = where + "bad data object";
        return false;
      }
      // Tags may be written with two or four digits, so 4F and 004F name the same object.
      int t = tag.size() == 2 ? tag[0] << 8 | tag[1] : tag[0];
      // A stored value for such a tag would be ignored, since build_object assembles it from its
      // parts instead.
      if (find_built(t)) {
        *why = where + "DO " + tag_text + " is built from its parts";
        return false;
      }
      objects[t] = value;
    } else if (word == "verified") {
      if (!parse_hex(rest, &value)) {
        *why = where + "bad PIN references";
        return false;
      }
      verified = value;
    } else if (word == "pin") {
      std::string ref, hex;
      split_word(rest, &ref, &hex);
      card_bytes r;
      if (ref == "RC") {
        r = {RESET_CODE};
      } else if (!parse_hex(ref, &r) || r.size() != 1 || r[0] < PW1_SIGN || r[0] > PW3) {
        *why = where + "bad PIN reference";
        return false;
      }
      if (!parse_hex(hex, &value)) {
        *why = where + "bad PIN";
        return false;
      }
      pins[r[0]] = value;
    } else if (word == "key" || word == "pool") {
      std::istringstream parts(rest);
      std::string slot, e, p, q, extra;
      if (word == "key") parts >> slot;
      parts >> e >> p >> q >> extra;
      rsa_key k;
      // A key needs all three numbers without blanks inside them, as blanks separate the words
      // here. Whether they make a usable key is not checked at this point.
      bool ok = extra.empty() && parse_hex(e, &k.e) && parse_hex(p, &k.p) && parse_hex(q, &k.q) &&
                !k.e.empty() && !k.p.empty() && !k.q.empty();
      if (word == "key") ok = ok && (slot == "1" || slot == "2" || slot == "3");
      if (!ok) {
        *why = where + "bad key";
        return false;
      }
      if (word == "key")
        keys[slot[0] - '1'] = k;
      else
        pool.push_back(k);
    } else if (word == "fault") {
      std::istringstream parts(rest);
      std::string ins_text, what;
      int nth = 0;
      parts >> ins_text >> nth;
      std::getline(parts, what);
      // The text is kept without its leading blanks because image_text writes it back after a
      // blank of its own.
      what.erase(0, what.find_first_not_of(' '));
      card_bytes ins;
      ins_fault f{};
      std::string reason;
      if (!parse_hex(ins_text, &ins) || ins.size() != 1 || nth < 1 ||
          !parse_card_fault(what, &f.fault, &reason)) {
        *why = where + "bad fault" + (reason.empty() ? "" : ": " + reason);
        return false;
      }
      f.ins = ins[0];
      f.left = nth;
      f.text = what;
      ins_faults.push_back(f);
    } else {
      *why = where + "unknown setting `" + word + "'";
      return false;
    }
  }
  // The ATR is the one required setting, as it decides between the T=0 and T=1 rules.
  if (atr.empty()) {
    *why = "no ATR";
    return false;
  }
  atr_ = atr;
  t0_ = atr_offers_t0_first(atr);
  objects_ = std::move(objects);
  initially_verified_ = verified;
  pins_ = std::move(pins);
  keys_ = std::move(keys);
  pool_ = std::move(pool);
  ins_faults_ = std::move(ins_faults);
  present_ = true;
  faults_.clear();
  power_on();
  return true;
}

// Writes the card in the format parse reads, so that a saved card can be loaded again. Comments
// and the order of lines in the original text are lost, as the maps are written in key order. The
// PINs verified at power-on are written, not those verified during the session.
std::string test_card::image_text() const {
  std::string s = "atr " + hex_text(atr_) + "\n";
  if (!initially_verified_.empty()) s += "verified " + hex_text(initially_verified_) + "\n";
  for (const auto& [tag, value] : objects_) {
    char t[8];
    std::snprintf(t, sizeof t, tag > 0xFF ? "%04X" : "%02X", tag);
    s += std::string("do ") + t + (value.empty() ? "" : " " + hex_text(value)) + "\n";
  }
  // Numbers of a key line must be single words, so the blanks hex_text puts between bytes are
  // taken out.
  auto word = [](const card_bytes& b) {
    std::string h = hex_text(b);
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    return h;
  };
  for (const auto& [ref, value] : pins_) {
    char t[8];
    std::snprintf(t, sizeof t, "%02X", ref);
    s += std::string("pin ") + (ref == RESET_CODE ? "RC" : t) + " " + hex_text(value) + "\n";
  }
  for (const auto& [index, k] : keys_)
    s += "key " + std::to_string(index + 1) + " " + word(k.e) + " " + word(k.p) + " " + word(k.q) + "\n";
  for (const auto& k : pool_) s += "pool " + word(k.e) + " " + word(k.p) + " " + word(k.q) + "\n";
  // The count written is what is left of it, so a reloaded image continues the countdown, and
  // used-up lines are gone.
  for (const ins_fault& f : ins_faults_) {
    char t[8];
    std::snprintf(t, sizeof t, "%02X", f.ins);
    s += std::string("fault ") + t + " " + std::to_string(f.left) + " " + f.text + "\n";
  }
  return s;
}

// The image replaces the file whole, so a reader never sees half of it.
bool test_card::save() {
  if (path_.empty()) return true;
  std::string tmp = path_ + ".tmp";
  std::string text = image_text();
  // The mode lets only the owner read the file, as the image holds PINs and private keys. A
  // leftover temporary file is truncated and reused.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  // close comes first in the condition so that the descriptor is closed even after a failed write.
  // A failing close counts as a failed save, as a write error can surface there.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = std::rename(tmp.c_str(), path_.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

void test_card::reset() {
  powered_ = true;
  selected_ = false;
  // Verifications gained in the session are replaced by those the image grants from the start.
  // Objects, PINs, keys and faults are not touched, so retry counters survive a reset.
  verified_ = initially_verified_;
  pending_.clear();
  chaining_ = false;
  chain_data_.clear();
  endless_ = false;
}

void test_card::power_off() {
  reset();
  powered_ = false;
}

const card_bytes* test_card::data_object(int tag) const {
  auto it = objects_.find(tag);
  return it == objects_.end() ? nullptr : &it->second;
}

bool test_card::version2() const {
  const card_bytes* aid = data_object(0x004F);
  // The version sits in bytes 6 and 7 of the application identifier: 02 00 reads as 0x0200 and
  // counts as version 2, while 01 01 reads as 0x0101 and does not. A missing or short identifier
  // means version 1 behaviour.
  return aid && aid->size() >= 8 && ((*aid)[6] << 8 | (*aid)[7]) >= 0x0200;
}

bool test_card::verified(uint8_t reference) const {
  // Reference 0 marks an object that needs no PIN, so it counts as verified.
  return !reference ||
         std::find(verified_.begin(), verified_.end(), reference) != verified_.end();
}

// The limits of the extended capabilities (DO C0): 0 maximum challenge, 1
// certificate, 2 command data, 3 response data; 0 when not given.
uint16_t test_card::capability(int index) const {
  const card_bytes* c0 = data_object(0x00C0);
  if (!c0 || c0->size() < 10) return 0;
  // The limits are two-byte numbers from byte 2 on: index 0 reads bytes 2 and 3, and index 3 reads
  // bytes 8 and 9, hence the minimum of 10 bytes above.
  return uint16_t((*c0)[2 + 2 * index] << 8 | (*c0)[3 + 2 * index]);
}

// Gives the value of an object without its own tag and length. A plain object is copied from the
// image, and the result tells whether it is there. A built one is put together by recursion, for
// example 006E holds 0073, which holds 00C5, which joins 00C7 to 00C9, and counts as present even
// when its parts are not.
bool test_card::build_object(int tag, card_bytes* out) const {
  out->clear();
  const built_object* b = find_built(tag);
  if (!b) {
    const card_bytes* v = data_object(tag);
    if (v) *out = *v;
    return v != nullptr;
  }
  for (int part : b->parts) {
    if (!part) break;
    const do_row* row = find_row(part);
    if (row && row->v2 && !version2()) continue;
    card_bytes value;
    bool have = build_object(part, &value);
    if (!b->tlv) {
      // Fixed parts are padded with zeros or cut to size so that each keeps its place. With only
      // the second of three fingerprints stored, the result is 20 zero bytes, the fingerprint and
      // 20 zero bytes.
      value.resize(b->part_size);
      out->insert(out->end(), value.begin(), value.end());
    } else if (have || always_listed(part)) {
      append_tlv(out, part, value);
    }
  }
  return true;
}

card_bytes test_card::transmit(const card_bytes& command) {
  if (!present_ || !powered_) return {};
  bool get_response = command.size() >= 2 && command[1] == INS_GET_RESPONSE;
  // An endless answer goes on for as long as GET RESPONSE follows; another command ends it and is
  // then handled normally. While it lasts, queued and counted faults stay as they are.
  if (endless_ && !get_response) endless_ = false;
  card_fault f;
  // Queued faults come before the image's fault lines, and a command answered from the queue does
  // not count on those lines. A fault replaces the command altogether: nothing is parsed or
  // executed, so an open chain or a waiting answer is left in place.
  if (!endless_ && !faults_.empty()) {
    f = faults_.front();
    faults_.pop_front();
    return play(f);
  }
  if (!endless_ && command.size() >= 2 && armed_fault(command[1], &f)) return play(f);
  if (endless_) return play(card_fault{card_fault::endless});

  apdu a;
  if (!parse_apdu(command, &a)) return status(SW_WRONG_LENGTH);
  // After these four checks the class can only be 00 or 10, where 10 marks a chained command with
  // more to follow.
  if (a.cla & 0x80) return status(SW_CLA_NOT_SUPPORTED);
  if (a.cla & 0x0C) return status(SW_SM_NOT_SUPPORTED);
  if (a.cla & 0x03) return status(SW_CHANNEL_NOT_SUPPORTED);
  if (a.cla & 0x60) return status(SW_CLA_NOT_SUPPORTED);

  uint8_t caps = 0;
  if (const card_bytes* hist = data_object(0x5F52)) caps = card_capabilities(*hist);
  if (a.extended) {
    // T=0 carries no extended lengths.
    uint16_t max_cmd = capability(2);
    // capability gives 0 when the image states no limit, so a zero does not restrict the data.
    if (t0_ || !(caps & 0x40) || (max_cmd && a.data.size() > max_cmd))
      return status(SW_WRONG_LENGTH);
  }

  // The pieces of a chain must agree in instruction and both parameters. A different command in
  // between drops the collected data and is refused without being run, so the host has to send it
  // again.
  bool same_command = chaining_ && a.ins == chain_ins_ && a.p1 == chain_p1_ && a.p2 == chain_p2_;
  if (chaining_ && !same_command) {
    chaining_ = false;
    chain_data_.clear();
    return status(SW_LAST_OF_CHAIN_EXPECTED);
  }
  // A piece that is not the last is stored and acknowledged with 9000. The handler sees the
  // command once, when the piece with class 00 arrives.
  if (a.cla & 0x10) {
    if (!(caps & 0x80)) return status(SW_CHAINING_NOT_SUPPORTED);
    pending_.clear();
    chaining_ = true;
    chain_ins_ = a.ins, chain_p1_ = a.p1, chain_p2_ = a.p2;
    chain_data_.insert(chain_data_.end(), a.data.begin(), a.data.end());
    if (chain_data_.size() > MAX_CHAINED_DATA) {
      chaining_ = false;
      chain_data_.clear();
      return status(SW_WRONG_LENGTH);
    }
    return status(SW_OK);
  }
  if (chaining_) {
    // The earlier pieces go in front of the last one: 10 bytes, 10 bytes and then 5 reach the
    // handler as one command with 25 bytes of data. Le is taken from the last piece.
    a.data.insert(a.data.begin(), chain_data_.begin(), chain_data_.end());
    chaining_ = false;
    chain_data_.clear();
  }
  return run(a);
}

card_bytes test_card::play(const card_fault& f) {
  switch (f.kind) {
    case card_fault::status_word:
      return status(f.sw);
    case card_fault::empty:
      return {};
    case card_fault::one_byte:
      return {0x90};
    case card_fault::over_long: {
      card_bytes r(f.length, 0xA5);
      r.push_back(0x90);
      r.push_back(0x00);
      return r;
    }
    case card_fault::endless: {
      endless_ = true;
      // The closing 61 10 announces 16 more bytes, so a host that follows it asks again and gets
      // this same answer.
      card_bytes r(16, 0xEE);
      r.push_back(0x61);
      r.push_back(0x10);
      return r;
    }
    case card_fault::removal:
      // From here on transmit answers with no bytes at all until the card is present again.
      present_ = false;
      return {};
  }
  return {};
}

// Counts the command down on the image's fault lines for `ins`; true with
// the fault of the first line whose count ends here (lines are used up).
bool test_card::armed_fault(uint8_t ins, card_fault* f) {
  bool hit = false;
  for (auto it = ins_faults_.begin(); it != ins_faults_.end();) {
    // The count goes down only on lines for this instruction. With lines counting 1 and 3 for 2A,
    // the first such command plays the first line and leaves the second at 2. Lines that run out
    // together are all removed, but only the first of them is played.
    if (it->ins != ins || --it->left) {
      ++it;
      continue;
    }
    if (!hit) *f = it->fault;
    hit = true;
    it = ins_faults_.erase(it);
  }
  return hit;
}

card_bytes test_card::run(const apdu& a) {
  // An answer left waiting is lost as soon as another instruction arrives, even one the card does
  // not know.
  if (a.ins != INS_GET_RESPONSE) pending_.clear();
  for (const auto& c : commands)
    if (c.ins == a.ins) return deliver(a, (this->*c.fn)(a), a.ins == INS_GET_RESPONSE);
  return status(SW_INS_NOT_SUPPORTED);
}

// Cuts an answer to what the host asked for and the protocol carries; the
// rest waits for GET RESPONSE.
card_bytes test_card::deliver(const apdu& a, answer r, bool from_get_response) {
  // An error carries no data, so whatever the handler put beside it is dropped.
  if (r.sw != SW_OK || r.data.empty()) return status(r.sw);
  size_t na = r.data.size();
  size_t chunk;
  if (t0_) {
    bool case2 = a.data.empty() && a.has_le;
    if (!from_get_response && !case2) {
      // T=0 sends command data or fetches an answer, not both at once.
      pending_ = std::move(r.data);
      return status(more_data(na));
    }
    // For T=0 a fetch without command data must name the exact length. With 20 bytes to give and
    // Le = 256 the answer is 6C14 without data, and the host repeats the command with Le = 20.
    // More than 256 bytes are accepted with Le = 256, as a short Le cannot name the real length.
    // GET RESPONSE may ask for less than what waits but not for more, and a refused request puts
    // the data back.
    if (from_get_response ? a.ne > na : (a.ne != na && !(na > 256 && a.ne == 256))) {
      if (from_get_response) pending_ = std::move(r.data);
      return status(right_le(na));
    }
    chunk = std::min(na, a.ne);
  } else {
    if (!a.has_le) {
      pending_ = std::move(r.data);
      return status(more_data(na));
    }
    // Here Le is an upper limit, not an exact length: a short answer is sent whole even when Le is
    // 256.
    chunk = std::min(na, a.ne);
    uint16_t max_rsp = capability(3);
    if (a.extended && max_rsp) chunk = std::min<size_t>(chunk, max_rsp);
  }
  card_bytes out(r.data.begin(), r.data.begin() + chunk);
  // With 300 bytes and Le = 256, the first 256 go out and 44 stay, so the status is 612C. The GET
  // RESPONSE that follows comes through here as well and ends with 9000 when nothing is left.
  pending_.assign(r.data.begin() + chunk, r.data.end());
  uint16_t sw = pending_.empty() ? SW_OK : more_data(pending_.size());
  out.push_back(uint8_t(sw >> 8));
  out.push_back(uint8_t(sw));
  return out;
}

test_card::answer test_card::select(const apdu& a) {
  if (a.p1 != 0x04) {
    // Selection by file identifier or path: the card has no files.
    bool file_selection = a.p1 <= 0x03 || a.p1 == 0x08 || a.p1 == 0x09;
    return {{}, file_selection ? SW_NOT_FOUND : SW_WRONG_P1P2};
  }
  if (a.p2 != 0x00 && a.p2 != 0x0C) return {{}, SW_WRONG_P1P2};
  // The application answers to its identifier and to any start of it of
  // at least RID and PIX (D2 76 00 01 24 01).
  const card_bytes* aid = data_object(0x004F);
  // The size check must come first, as the comparison reads as many bytes of the identifier as the
  // host sent. A failed selection leaves an earlier one in force.
  if (!aid || a.data.size() < 6 || a.data.size() > aid->size() ||
      !std::equal(a.data.begin(), a.data.end(), aid->begin()))
    return {{}, SW_NOT_FOUND};
  selected_ = true;
  return {{}, SW_OK};
}

test_card::answer test_card::get_data(const apdu& a) {
  if (!selected_) return {{}, SW_CONDITIONS_NOT_SATISFIED};
  if (!a.data.empty()) return {{}, SW_WRONG_LENGTH};
  int tag = a.p1 << 8 | a.p2;
  const do_row* row = find_row(tag);
  // The reading PIN is checked after the tag, so an unknown tag gives 6A88 whether or not a PIN
  // was verified.
  if (!row || !row->get || (row->v2 && !version2())) return {{}, SW_DATA_NOT_FOUND};
  if (!verified(row->read)) return {{}, SW_SECURITY_NOT_SATISFIED};
  answer r{{}, SW_OK};
  card_bytes value;
  (void)build_object(tag, &value);  // a DO the image lacks reads as empty
  // A constructed object comes with its own tag and length.
  const built_object* b = find_built(tag);
  if (b && b->tlv)
    append_tlv(&r.data, tag, value);
  else
    r.data = std::move(value);
  return r;
}

// Writes one data object after checking, in this order, the tag, the PIN and the length, so a host
// without the PIN gets 6982 whatever length it sends. The Reset Code and the key templates branch
// off to put_pin_data. An empty value removes the object from the image.
test_card::answer test_card::put_data(const apdu& a) {
  if (!selected_) return {{}, SW_CONDITIONS_NOT_SATISFIED};
  int tag = a.p1 << 8 | a.p2;
  const do_row* row = find_row(tag);
  if (!row || !row->write || (row->v2 && !version2())) return {{}, SW_DATA_NOT_FOUND};
  if (!verified(row->write)) return {{}, SW_SECURITY_NOT_SATISFIED};
  size_t max = row->max;
  // The limit stated in the extended capabilities replaces the table's 2048 for the certificate.
  if (tag == 0x7F21 && capability(1)) max = capability(1);
  if (row->fixed ? a.data.size() != max : a.data.size() > max) return {{}, SW_WRONG_LENGTH};

  if (tag == 0x00D3 || (tag >= 0x00E0 && tag <= 0x00E2)) return put_pin_data(tag, a.data);
  if (tag >= 0x00C1 && tag <= 0x00C3 && !version2()) return {{}, SW_DATA_NOT_FOUND};

  card_bytes value = a.data;
  if (tag == 0x00C4) {
    // Only the first PW status byte (PW1 valid for one or several
    // signatures) is written.
    const card_bytes* old = data_object(0x00C4);
    // The table fixes the length at 1, so value[0] exists. The other status bytes, among them the
    // retry counters, are taken from the stored object, so PUT DATA cannot change them.
    if (value[0] > 1 || !old || old->empty()) return {{}, SW_WRONG_DATA};
    card_bytes c4 = *old;
    c4[0] = value[0];
    value = c4;
  }

  // The copy allows the objects to be put back when the image cannot be saved, so memory and file
  // agree after the error.
  std::map<int, card_bytes> before = objects_;
  if (value.empty())
    objects_.erase(tag);
  else
    objects_[tag] = value;
  if (!save()) {
    objects_ = std::move(before);
    return {{}, SW_MEMORY_FAILURE};
  }
  // New attributes end every verification.
  if (tag >= 0x00C1 && tag <= 0x00C3) verified_.clear();
  return {{}, SW_OK};
}

test_card::answer test_card::get_response(const apdu& a) {
  if (a.p1 || a.p2) return {{}, SW_WRONG_P1P2};
  if (pending_.empty()) return {{}, SW_CONDITIONS_NOT_SATISFIED};
  // The whole rest is taken out here; deliver cuts off what fits and stores the remainder as
  // pending again.
  answer r{std::move(pending_), SW_OK};
  pending_.clear();
  return r;
}

// ---- PINs ----

// Version 2 cards check one PW1 for both of its references.
int test_card::pin_reference(int reference) const {
  // References 81 and 82 thus share one stored PIN and one retry counter on version 2, while on
  // version 1 each has its own.
  return version2() && reference == PW1 ? PW1_SIGN : reference;
}

const card_bytes* test_card::pin(int reference) const {
  // The counter's number lies above the byte range so that it cannot clash with a PIN reference;
  // it is mapped back to the key under which the Reset Code is stored.
  auto it = pins_.find(reference == RESET_CODE_COUNTER ? RESET_CODE : pin_reference(reference));
  return it == pins_.end() ? nullptr : &it->second;
}

// The retry counter in the PW status bytes: byte 4 for PW1 (CHV1 on
// version 1), 5 the Reset Code (CHV2 on version 1), 6 PW3.
uint8_t* test_card::retry_counter(int reference) {
  auto it = objects_.find(0x00C4);
  // Without all seven status bytes there are no counters, and check_pin then treats each PIN as
  // blocked.
  if (it == objects_.end() || it->second.size() < 7) return nullptr;
  size_t index = 4;
  if (reference == RESET_CODE_COUNTER || (reference == PW1 && !version2()))
    index = 5;
  else if (reference == PW3)
    index = 6;
  return &it->second[index];
}

test_card::answer test_card::check_pin(int reference, const card_bytes& given) {
  uint8_t* counter = retry_counter(reference);
  const card_bytes* stored = pin(reference);
  // A counter at zero refuses even the right PIN, and so does a PIN that is missing or empty.
  if (!counter || !*counter || !stored || stored->empty()) return {{}, SW_AUTH_BLOCKED};
  if (given != *stored) {
    // From 3 tries, the first and second wrong PIN leave 2 and 1 and answer 6982; the third leaves
    // 0 and answers 6983. A right PIN in between sets the counter back to 3.
    --*counter;
    (void)save();  // the counter counts even when the image cannot be kept
    return {{}, *counter ? SW_SECURITY_NOT_SATISFIED : SW_AUTH_BLOCKED};
  }
  *counter = MAX_TRIES;
  (void)save();  // as above
  return {{}, SW_OK};
}

void test_card::set_pin(int reference, const card_bytes& value) {
  // Setting a PIN also restores its tries, while an empty value sets them to 0. An empty Reset
  // Code is therefore a disabled one.
  pins_[reference == RESET_CODE ? RESET_CODE : pin_reference(reference)] = value;
  if (uint8_t* c = retry_counter(reference == RESET_CODE ? RESET_CODE_COUNTER : reference))
    *c = value.empty() ? 0 : MAX_TRIES;
}

test_card::answer test_card::verify(const apdu& a) {
  if (!selected_) return {{}, SW_CONDITIONS_NOT_SATISFIED};
  if (a.p1 || a.p2 < PW1_SIGN || a.p2 > PW3) return {{}, SW_WRONG_P1P2};
  // Without data the command is a question: 9000 when the PIN is already verified, else 63Cx with
  // x tries left, such as 63C3 for a fresh counter. It does not use up a try.
  if (a.data.empty()) {
    if (verified(a.p2)) return {{}, SW_OK};
    uint8_t* c = retry_counter(a.p2);
    return {{}, uint16_t(0x63C0 | (c ? *c & 0x0F : 0))};
  }
  // An earlier verification ends before the new check, so a wrong PIN also takes away access
  // already gained. The reference is stored as sent: on version 2, verifying 81 does not open what
  // needs 82, although both use the same PIN.
  verified_.erase(std::remove(verified_.begin(), verified_.end(), a.p2), verified_.end());
  answer r = check_pin(a.p2, a.data);
  if (r.sw == SW_OK) verified_.push_back(a.p2);
  return r;
}

test_card::answer test_card::change_reference_data(const apdu& a) {
  if (!selected_) return {{}, SW_CONDITIONS_NOT_SATISFIED};
  bool v2 = version2();
  if (a.p2 != PW1_SIGN && a.p2 != PW3 && (v2 || a.p2 != PW1)) return {{}, SW_WRONG_P1P2};
  size_t min = a.p2 == PW3 ? MIN_PW3 : MIN_PW1;
  card_bytes newpin;
  if (a.p1 == 0) {
    // The command data is the old PIN directly followed by the new one, without a separator or a
    // length.
    answer r = check_leading_pin(a.p2, a.data, &newpin);
    if (r.sw != SW_OK) return r;
  } else if (a.p1 == 1 && !v2) {
    // Version 1 changes a PIN verified before, without the old value.
    if (!verified(a.p2)) return {{}, SW_SECURITY_NOT_SATISFIED};
    newpin = a.data;
  } else {
    return {{}, SW_WRONG_P1P2};
  }
  return store_new_pin(a.p2, newpin, min);
}

test_card::answer test_card::reset_retry_counter(const apdu& a) {
  if (!selected_) return {{}, SW_CONDITIONS_NOT_SATISFIED};
  if (a.p2 != PW1_SIGN && (version2() || a.p2 != PW1)) return {{}, SW_WRONG_P1P2};
  card_bytes newpin;
  if (a.p1 == 0) {
    if (!version2()) return {{}, SW_WRONG_P1P2};
    // The Reset Code stands in for the Admin PIN here, and a wrong one costs a try on its own
    // counter.
    answer r = check_leading_pin(RESET_CODE_COUNTER, a.data, &newpin);
    if (r.sw != SW_OK) return r;
  } else if (a.p1 == 2) {
    // The Admin PIN must have been verified before; the data is then the new PIN alone.
    if (!verified(PW3)) return {{}, SW_SECURITY_NOT_SATISFIED};
    newpin = a.data;
  } else {
    return {{}, SW_WRONG_P1P2};
  }
  return store_new_pin(a.p2, newpin, MIN_PW1);
}

// Checks the stored PIN (or Reset Code) at the start of `data`; the rest
// goes to *rest.
test_card::answer test_card::check_leading_pin(int reference, const card_bytes& data,
                                               card_bytes* rest) {
  const card_bytes* stored = pin(reference);
  size_t n = stored ? stored->size() : 0;
  // Data shorter than the stored PIN cannot match, but still goes through check_pin so that the
  // attempt costs a try.
  if (data.size() < n) return check_pin(reference, data);
  // The stored length decides where to split. With 123456 stored, 123456654321 is checked as
  // 123456 and leaves 654321 as the new PIN. When the first part is wrong, the rest is not handed
  // on.
  answer r = check_pin(reference, card_bytes(data.begin(), data.begin() + long(n)));
  if (r.sw == SW_OK) rest->assign(data.begin() + long(n), data.end());
  return r;
}

test_card::answer test_card::store_new_pin(int reference, const card_bytes& value, size_t min) {
  // The length is checked after the old PIN was accepted, so a new PIN of the wrong length answers
  // 6700 with the old one still in force.
  if (value.size() < min || value.size() > MAX_PIN) return {{}, SW_WRONG_LENGTH};
  set_pin(reference, value);
  return {{}, save() ? SW_OK : SW_MEMORY_FAILURE};
}

// The Reset Code (D3) and the version 1 key templates (E0..E2), written by
// PUT DATA but kept apart from the data objects.
test_card::answer test_card::put_pin_data(int tag, const card_bytes& value) {
  if (tag == 0x00D3) {
    // An empty value is allowed and disables the Reset Code.
    if (!value.empty() && value.size() < MIN_PW3) return {{}, SW_WRONG_LENGTH};
    set_pin(RESET_CODE, value);
    return {{}, save() ? SW_OK : SW_MEMORY_FAILURE};
  }
  if (version2()) return {{}, SW_DATA_NOT_FOUND};
  // C0 04 e, C1 len p, C2 len q.
  const card_bytes& b = value;
  if (b.size() < 6 || b[0] != 0xC0 || b[1] != 4) return {{}, SW_WRONG_DATA};
  rsa_key k;
  k.e.assign(b.begin() + 2, b.begin() + 6);
  size_t i = 6;
  for (card_bytes* part : {&k.p, &k.q}) {
    uint8_t t = part == &k.p ? 0xC1 : 0xC2;
    // The checks run in order so that each one makes the next read valid: two header bytes, the
    // right tag, then as many bytes as the length states. The position never passes the end, so
    // the unsigned subtractions do not wrap.
    if (b.size() - i < 2 || b[i] != t || b.size() - i - 2 < b[i + 1]) return {{}, SW_WRONG_DATA};
    part->assign(b.begin() + i + 2, b.begin() + i + 2 + b[i + 1]);
    i += 2 + b[i + 1];
  }
  if (i != b.size()) return {{}, SW_WRONG_DATA};
  // Templates E0, E1 and E2 go to slots 0, 1 and 2.
  return put_key(tag - 0x00E0, k);
}

// ---- keys ----

const test_card::rsa_key* test_card::key(int index) const {
  auto it = keys_.find(index);
  return it == keys_.end() ? nullptr : &it->second;
}

// The modulus size of slot `index` from its attributes; 1024 without them
// (version 1 cards).
unsigned test_card::modulus_bits(int index) const {
  // Tags C1, C2 and C3 describe slots 0, 1 and 2. The first byte must be 1, and the next two hold
  // the size: 01 08 00 gives 2048 bits.
  const card_bytes* attr = data_object(0x00C1 + index);
  if (!attr || attr->size() < 3 || (*attr)[0] != 1) return 1024;
  return unsigned((*attr)[1] << 8 | (*attr)[2]);
}

test_card::answer test_card::put_key(int index, rsa_key k) {
  unsigned bits = modulus_bits(index);
  // Both primes must have exactly half the modulus bits. The last test refuses an exponent of 0 or
  // 1, and with it a key whose exponent was never sent.
  if (bit_count(k.p) != bits / 2 || bit_count(k.q) != bits / 2 || bit_count(k.e) < 2)
    return {{}, SW_WRONG_DATA};
  // Two primes of half the size can still multiply to one bit less: 1024 bits each may give 2047.
  // The product is therefore measured as well.
  if (!make_rsa(k) || bit_count(modulus_of(k)) != bits) return {{}, SW_WRONG_DATA};
  keys_[index] = std::move(k);
  // A new key in slot 0 starts the signature counter again.
  if (index == 0) objects_[0x0093] = {0, 0, 0};
  return {{}, save() ? SW_OK : SW_MEMORY_FAILURE};
}

test_card::answer test_card::put_data_odd(const apdu& a) {
  if (!selected_) return {{}, SW_CONDITIONS_NOT_SATISFIED};
  if (a.p1 != 0x3F || a.p2 != 0xFF || !version2()) return {{}, SW_WRONG_P1P2};
  if (!verified(PW3)) return {{}, SW_SECURITY_NOT_SATISFIED};
  // 4D { CRT, 7F48 { 91 len, 92 len, 93 len [, 97 len] }, 5F48 { e p q [n] } }.
  const card_bytes& b = a.data;
  size_t pos = 0, len = 0;
  int tag = 0;
  // The outer length must cover the rest of the command exactly, and the minimum of 2 makes the
  // two bytes of the key reference readable below.
  if (!read_tlv(b, &pos, b.size(), &tag, &len) || tag != 0x4D || b.size() - pos != len ||
      len < 2)
    return {{}, SW_WRONG_DATA};
  // The reference picks the slot: B6 is the signing key pso uses for 9E9A, B8 the one it decrypts
  // with, and A4 the one for internal_authenticate. The byte after it must be 0, as an empty
  // reference is expected.
  int index = b[pos] == 0xB6 ? 0 : b[pos] == 0xB8 ? 1 : b[pos] == 0xA4 ? 2 : -1;
  if (index < 0 || b[pos + 1]) return {{}, SW_WRONG_DATA};
  pos += 2;
  size_t tlen = 0;
  if (!read_tlv(b, &pos, b.size(), &tag, &tlen) || tag != 0x7F48 || b.size() - pos < tlen)
    return {{}, SW_WRONG_DATA};
  size_t tend = pos + tlen;
  std::vector<std::pair<int, size_t>> parts;
  // Collects the lengths first, as the values follow later in one block without tags of their own.
  // A template of 91 04 92 81 80 93 81 80 yields the lengths 4, 128 and 128, so the block holds
  // 260 bytes.
  while (pos < tend) {
    size_t plen = 0;
    // The template holds tags and lengths only.
    int t = b[pos++];
    if (pos >= tend) return {{}, SW_WRONG_DATA};
    plen = b[pos++];
    if (plen == 0x81 || plen == 0x82) {
      size_t nb = plen - 0x80;
      if (tend - pos < nb) return {{}, SW_WRONG_DATA};
      plen = 0;
      while (nb--) plen = plen << 8 | b[pos++];
    }
    parts.push_back({t, plen});
  }
  size_t dlen = 0;
  if (!read_tlv(b, &pos, b.size(), &tag, &dlen) || tag != 0x5F48 || b.size() - pos != dlen)
    return {{}, SW_WRONG_DATA};
  rsa_key k;
  size_t total = 0;
  for (auto [t, plen] : parts) {
    // total does not exceed dlen, so the subtraction cannot wrap, and each value is known to fit
    // before it is copied.
    if (dlen - total < plen) return {{}, SW_WRONG_DATA};
    card_bytes value(b.begin() + pos + total, b.begin() + pos + total + plen);
    total += plen;
    // The modulus under 97 is counted but not kept, since it follows from the primes. A part
    // missing from the template stays empty and is refused by the size checks in put_key.
    if (t == 0x91) k.e = value;
    else if (t == 0x92) k.p = value;
    else if (t == 0x93) k.q = value;
    else if (t != 0x97) return {{}, SW_WRONG_DATA};
  }
  if (total != dlen) return {{}, SW_WRONG_DATA};
  return put_key(index, std::move(k));
}

test_card::answer test_card::generate_key(const apdu& a) {
  if (!selected_) return {{}, SW_CONDITIONS_NOT_SATISFIED};
  if ((a.p1 != 0x80 && a.p1 != 0x81) || a.p2 || a.data.size() != 2 || a.data[1])
    return {{}, SW_WRONG_P1P2};
  int index = a.data[0] == 0xB6 ? 0 : a.data[0] == 0xB8 ? 1 : a.data[0] == 0xA4 ? 2 : -1;
  if (index < 0) return {{}, SW_WRONG_DATA};
  // 80 makes a new key and needs the Admin PIN; 81 skips this block and just reads the public key
  // of the slot, for which no PIN is asked.
  if (a.p1 == 0x80) {
    if (!verified(PW3)) return {{}, SW_SECURITY_NOT_SATISFIED};
    unsigned bits = modulus_bits(index);
    rsa_key k;
    // A prepared key whose modulus has the right size is preferred, which saves the slow
    // generation and gives a test a known key. It leaves the pool, so the next request takes
    // another one. Without a match a key is generated.
    auto it = std::find_if(pool_.begin(), pool_.end(), [&](const rsa_key& p) {
      return bit_count(modulus_of(p)) == bits;
    });
    if (it != pool_.end()) {
      k = *it;
      pool_.erase(it);
    } else if (!rsa_generate(bits, &k)) {
      return {{}, SW_MEMORY_FAILURE};
    }
    keys_[index] = k;
    if (index == 0) objects_[0x0093] = {0, 0, 0};
    if (!save()) return {{}, SW_MEMORY_FAILURE};
  }
  const rsa_key* k = key(index);
  if (!k) return {{}, SW_DATA_NOT_FOUND};
  card_bytes inner;
  // The public key is returned as 7F49 holding the modulus under 81 and the exponent under 82.
  append_tlv(&inner, 0x81, modulus_of(*k));
  append_tlv(&inner, 0x82, k->e);
  answer r{{}, SW_OK};
  append_tlv(&r.data, 0x7F49, inner);
  return r;
}

test_card::answer test_card::pso(const apdu& a) {
  if (!selected_) return {{}, SW_CONDITIONS_NOT_SATISFIED};
  int op = a.p1 << 8 | a.p2;
  if (op == 0x9E9A) {
    if (!verified(PW1_SIGN)) return {{}, SW_SECURITY_NOT_SATISFIED};
    const rsa_key* k = key(0);
    if (!k) return {{}, SW_CONDITIONS_NOT_SATISFIED};
    card_bytes sig = rsa_sign(*k, a.data);
    if (sig.empty()) return {{}, SW_WRONG_DATA};
    card_bytes& counter = objects_[0x0093];
    // A counter the image lacks starts as three zero bytes.
    counter.resize(3);
    unsigned long c = (unsigned long)counter[0] << 16 | counter[1] << 8 | counter[2];
    // The counter stops at FFFFFF instead of wrapping to zero. Below that it carries across the
    // bytes: 00 00 FF is 255 and becomes 00 01 00.
    c = c < 0xFFFFFF ? c + 1 : c;
    counter = {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
    // PW status byte 0 of 00: PW1 holds for one signature only.
    const card_bytes* c4 = data_object(0x00C4);
    if (c4 && !c4->empty() && !(*c4)[0])
      verified_.erase(std::remove(verified_.begin(), verified_.end(), PW1_SIGN), verified_.end());
    // The signature is handed out only once the new counter has been saved.
    if (!save()) return {{}, SW_MEMORY_FAILURE};
    return {sig, SW_OK};
  }
  if (op == 0x8086) {
    if (!verified(PW1)) return {{}, SW_SECURITY_NOT_SATISFIED};
    const rsa_key* k = key(1);
    if (!k) return {{}, SW_CONDITIONS_NOT_SATISFIED};
    // The first byte announces the padding and must be 00; the cryptogram proper starts after it.
    // For a 2048 bit key the data is therefore 257 bytes long.
    if (a.data.empty() || a.data[0]) return {{}, SW_WRONG_DATA};
    card_bytes plain;
    if (!rsa_decrypt(*k, card_bytes(a.data.begin() + 1, a.data.end()), &plain))
      return {{}, SW_WRONG_DATA};
    return {plain, SW_OK};
  }
  return {{}, SW_WRONG_P1P2};
}

test_card::answer test_card::internal_authenticate(const apdu& a) {
  if (!selected_) return {{}, SW_CONDITIONS_NOT_SATISFIED};
  if (a.p1 || a.p2) return {{}, SW_WRONG_P1P2};
  // This key is opened by reference 82, like decryption, and its signatures neither move the
  // signature counter nor end the verification.
  if (!verified(PW1)) return {{}, SW_SECURITY_NOT_SATISFIED};
  const rsa_key* k = key(2);
  if (!k) return {{}, SW_CONDITIONS_NOT_SATISFIED};
  card_bytes sig = rsa_sign(*k, a.data);
  if (sig.empty()) return {{}, SW_WRONG_DATA};
  return {sig, SW_OK};
}

}  // namespace ovk::test
