// Known answers of the public-key algorithms from the published vectors in
// tests/data/pubkey: RSA signatures (raw and PKCS#1 v1.5) and verification,
// RSA decryption (OAEP frames, unpacked here), DSA verification, DSA
// signatures with the deterministic k of RFC 6979, and Elgamal encryption
// with a known k and decryption. The frames are built and unpacked in the
// test: this layer only computes on the framed values.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "crypto/dsa.h"
#include "crypto/elgamal.h"
#include "crypto/md.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "crypto/rsa.h"
#include "runtime/errors.h"
#include "runtime/memory.h"
#include "tests/support/capture.h"
#include "tests/support/mpi_array.h"
#include "tests/support/mpi_values.h"
#include "tests/support/secure_pool.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using bytes = std::vector<unsigned char>;
using fields = std::map<std::string, std::string>;
using test::hex_bytes;
using test::mpi_array;
using test::mpi_bytes;
using test::mpi_from_bytes;
using test::mpi_from_text;
using test::mpi_to_text;

// Fixture for the vector tests. The tests that fix k for DSA or Elgamal leave it set when they end
// or fail, so it is cleared here before the base class cleans up; a k left over would carry into
// later tests.
class PubkeyVectors : public test::secure_pool_test {
 protected:
  void TearDown() override {
    pubkey_test_set_k(nullptr);
    secure_pool_test::TearDown();
  }
};

// The cases of a file with the values of earlier cases of the same section
// carried over (the files state a key once for the cases after it); a case
// counts when it holds `trigger`.
std::vector<std::pair<std::string, fields>> carried_cases(const char* file, const char* trigger) {
  std::vector<std::pair<std::string, fields>> out;
  fields state;
  std::string section;
  for (const auto& c : test::read_vec_file(test::data_path(std::string("pubkey/") + file))) {
    // The clearing comes before the merge, so the first case of a new section keeps its own fields
    // but inherits nothing from the section before.
    if (c.section != section) state.clear();
    section = c.section;
    for (const auto& [k, v] : c.fields) state[k] = v;
    // The test looks at the fields of this case, not at the merged state, which still holds the
    // trigger from earlier cases. A block with only P, Q and E followed by two with Msg and
    // Signature gives two results, each with all five fields.
    if (c.fields.count(trigger)) out.emplace_back(section, state);
  }
  return out;
}

// ---- values and bytes ----

size_t byte_length(mpi* a) { return (mpi_bit_length(a) + 7) / 8; }

// ---- digests, HMAC, MGF1 ----

int digest_id(const std::string& name) {
  static const std::map<std::string, int> ids = {
      {"MD5", DIGEST_ALGO_MD5},         {"SHA-1", DIGEST_ALGO_SHA1},
      {"RIPEMD-160", DIGEST_ALGO_RIPEMD160}, {"SHA-224", DIGEST_ALGO_SHA224},
      {"SHA-256", DIGEST_ALGO_SHA256},  {"SHA-384", DIGEST_ALGO_SHA384},
      {"SHA-512", DIGEST_ALGO_SHA512}};
  auto it = ids.find(name);
  // 0 means an unknown name; several callers check for it so that a misspelt or new digest in a
  // file stops the test.
  return it == ids.end() ? 0 : it->second;
}

// Hashes data in one go. The digest has to be finished before it is read, and it is copied into
// the result before the handle is closed on return.
bytes digest(int algo, const bytes& data) {
  md_ptr h(md_open(algo, 0));
  md_write(h.get(), data.data(), data.size());
  md_final(h.get());
  const unsigned char* d = md_read(h.get(), algo);
  return bytes(d, d + md_algo_digest_len(algo));
}

bytes hmac(int algo, bytes key, const bytes& msg) {
  // HMAC pads to the block size of the hash, which is 128 bytes for SHA-384 and SHA-512 and 64 for
  // the others in use here.
  size_t block = algo == DIGEST_ALGO_SHA384 || algo == DIGEST_ALGO_SHA512 ? 128 : 64;
  // Only a key longer than a block is hashed first; a key of exactly one block is used as it is. A
  // 32-byte key with SHA-256 is just filled up with 32 zero bytes.
  if (key.size() > block) key = digest(algo, key);
  key.resize(block, 0);
  bytes inner(key), outer(key);
  for (auto& c : inner) c ^= 0x36;
  for (auto& c : outer) c ^= 0x5c;
  inner.insert(inner.end(), msg.begin(), msg.end());
  bytes ih = digest(algo, inner);
  outer.insert(outer.end(), ih.begin(), ih.end());
  return digest(algo, outer);
}

// Hashes the seed followed by a counter, again and again, until there are enough bytes, then cuts
// the surplus. With SHA-1 and a length of 107 it takes six rounds, 120 bytes, and drops the last
// 13.
bytes mgf1(int algo, const bytes& seed, size_t len) {
  bytes out;
  for (uint32_t counter = 0; out.size() < len; counter++) {
    bytes block(seed);
    // Appends the counter as four bytes, highest first; counter 1 gives 00 00 00 01.
    for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<unsigned char>(counter >> shift));
    bytes h = digest(algo, block);
    out.insert(out.end(), h.begin(), h.end());
  }
  out.resize(len);
  return out;
}

// The DER DigestInfo prefixes of the signature frames.
bytes digest_info(int algo) {
  switch (algo) {
    case DIGEST_ALGO_MD5: return hex_bytes("3020300C06082A864886F70D020505000410");
    case DIGEST_ALGO_SHA1: return hex_bytes("3021300906052B0E03021A05000414");
    case DIGEST_ALGO_RIPEMD160: return hex_bytes("3021300906052B2403020105000414");
    case DIGEST_ALGO_SHA224: return hex_bytes("302D300D06096086480165030402040500041C");
    case DIGEST_ALGO_SHA256: return hex_bytes("3031300D060960864801650304020105000420");
    case DIGEST_ALGO_SHA384: return hex_bytes("3041300D060960864801650304020205000430");
    case DIGEST_ALGO_SHA512: return hex_bytes("3051300D060960864801650304020305000440");
  }
  // The failure is not fatal. The caller goes on with an empty prefix, and the message printed
  // here names the digest id at fault.
  ADD_FAILURE() << "no DigestInfo for " << algo;
  return {};
}

// 00 01 FF ... FF 00 T, k bytes long.
bytes pkcs1_signature_frame(const bytes& t, size_t k) {
  bytes em{0x00, 0x01};
  // The filler takes what the three fixed bytes and t leave over. For k = 128 and a SHA-256
  // DigestInfo of 19 + 32 = 51 bytes that is 74 bytes of FF. t may hold at most k - 3 bytes, since
  // the unsigned count would wrap below zero.
  em.insert(em.end(), k - 3 - t.size(), 0xFF);
  em.push_back(0x00);
  em.insert(em.end(), t.begin(), t.end());
  return em;
}

// The message inside an OAEP frame, or "" with a test failure.
bytes oaep_message(const bytes& em, int hash, int mgf, const bytes& label) {
  bytes lhash = digest(hash, label);
  size_t hlen = lhash.size();
  // The smallest frame is the 00 byte, a seed of hlen bytes, the label hash of hlen bytes and the
  // 01 separator. This check also keeps the slices and the label comparison below inside the
  // frame.
  if (em.size() < 2 * hlen + 2 || em[0] != 0) {
    ADD_FAILURE() << "not an OAEP frame";
    return {};
  }
  bytes seed(em.begin() + 1, em.begin() + 1 + static_cast<long>(hlen));
  bytes db(em.begin() + 1 + static_cast<long>(hlen), em.end());
  // The order matters: the seed is masked with a value made from the still masked db, so it has to
  // be uncovered first, and only the clear seed gives the mask for db.
  bytes mask = mgf1(mgf, db, hlen);
  for (size_t i = 0; i < hlen; i++) seed[i] ^= mask[i];
  mask = mgf1(mgf, seed, db.size());
  for (size_t i = 0; i < db.size(); i++) db[i] ^= mask[i];
  EXPECT_TRUE(std::equal(lhash.begin(), lhash.end(), db.begin())) << "label hash";
  // The search starts behind the label hash and skips the zero padding. In a 128-byte frame with
  // SHA-1, db has 107 bytes, so a 16-byte message is preceded by 70 zeros and the 01.
  size_t i = hlen;
  while (i < db.size() && db[i] == 0) i++;
  if (i == db.size() || db[i] != 1) {
    ADD_FAILURE() << "no 01 separator";
    return {};
  }
  return bytes(db.begin() + static_cast<long>(i) + 1, db.end());
}

// ---- keys ----

// {n, e, d, p, q, u} from the primes and e.
void rsa_key(mpi_array& key, const fields& f) {
  mpi_ptr p = mpi_from_text(f.at("P")), q = mpi_from_text(f.at("Q")), e = mpi_from_text(f.at("E"));
  // Puts the smaller prime first. The entry u is the inverse of p modulo q, so the order has to be
  // settled before anything is derived from the two.
  if (mpi_cmp(p.get(), q.get()) > 0) std::swap(p, q);
  mpi_ptr n(mpi_alloc(0)), d(mpi_alloc_secure(0)), u(mpi_alloc_secure(0));
  mpi_ptr p1(mpi_alloc(0)), q1(mpi_alloc(0)), g(mpi_alloc(0)), l(mpi_alloc(0));
  mpi_mul(n.get(), p.get(), q.get());
  mpi_sub_ui(p1.get(), p.get(), 1);
  mpi_sub_ui(q1.get(), q.get(), 1);
  // The gcd turns (p-1)(q-1) into the least common multiple. For p = 5, q = 11 and e = 3: g is 2,
  // l is 40 / 2 = 20, d is 7 because 21 mod 20 is 1, and u is 9 because 45 mod 11 is 1.
  static_cast<void>(mpi_gcd(g.get(), p1.get(), q1.get()));
  mpi_mul(l.get(), p1.get(), q1.get());
  mpi_div_floor(l.get(), l.get(), g.get());
  ASSERT_EQ(mpi_inv_mod(d.get(), e.get(), l.get()), 0);
  ASSERT_EQ(mpi_inv_mod(u.get(), p.get(), q.get()), 0);
  // Each release hands the number over to the key, so p, q and e must not be used after this
  // point.
  key.reset(0, n.release());
  key.reset(1, e.release());
  key.reset(2, d.release());
  key.reset(3, p.release());
  key.reset(4, q.release());
  key.reset(5, u.release());
  // Confirms that the derived parts fit together before a vector is tried, so a mistake in this
  // helper does not show up as a wrong signature.
  ASSERT_EQ(rsa_check_secret_key(PUBKEY_ALGO_RSA, key.get()), 0);
}

// The text inside "name(" ... ")" of a section, split at commas.
std::vector<std::string> section_args(const std::string& section) {
  std::vector<std::string> out;
  size_t open = section.find('(');
  if (open == std::string::npos) return out;
  // Counts on the closing parenthesis being the last character. "F(A,G(B))" has 9 characters and
  // its first parenthesis at 1, so 6 characters are kept: "A,G(B)".
  std::string inner = section.substr(open + 1, section.size() - open - 2);
  int depth = 0;
  std::string cur;
  for (char c : inner) {
    // Only a comma outside nested parentheses splits, so "A,G(B,C)" gives "A" and "G(B,C)", and
    // the second piece can be passed through this function again.
    if (c == ',' && !depth) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    cur += c;
  }
  // The last piece has no comma behind it. Empty parentheses therefore give one empty string,
  // while a section without parentheses gives an empty list.
  out.push_back(cur);
  return out;
}

// ---- RSA ----

TEST_F(PubkeyVectors, RsaSignatures) {
  int done = 0;
  for (const auto& [section, f] : carried_cases("rsa_sig.vec", "Signature")) {
    bool raw = section == "Raw";
    bool pkcs1 = section.rfind("PKCS1v15(", 0) == 0;
    if (!raw && !pkcs1) continue;  // X9.31, PSS and ISO 9796 are no OpenPGP frames
    mpi_array key(6);
    rsa_key(key, f);
    bytes msg = hex_bytes(f.at("Msg")), want = hex_bytes(f.at("Signature"));
    size_t k = byte_length(key[0]);
    // In a "Raw" section the message is already the number to sign, with no frame around it.
    bytes value = msg;
    if (pkcs1) {
      std::vector<std::string> args = section_args(section);
      bytes t = msg;  // "Raw": the message is the DigestInfo
      // Three forms end up in t: a digest name means the message still has to be hashed, "Raw"
      // alone means it is used unchanged, and "Raw" with a digest name means only the prefix is
      // missing.
      if (args[0] != "Raw") {
        int algo = digest_id(args[0]);
        ASSERT_NE(algo, 0) << section;
        t = digest_info(algo);
        bytes h = digest(algo, msg);
        t.insert(t.end(), h.begin(), h.end());
      } else if (args.size() == 2) {
        t = digest_info(digest_id(args[1]));  // the message is the hash
        t.insert(t.end(), msg.begin(), msg.end());
      }
      value = pkcs1_signature_frame(t, k);
    }
    mpi_ptr m = mpi_from_bytes(value);
    mpi_array sig(1);
    ASSERT_EQ(pubkey_sign(PUBKEY_ALGO_RSA, sig.get(), m.get(), key.get()), 0);
    // The number is written out at the full length of the expected signature, because leading zero
    // bytes are lost in an MPI and the hex strings would differ in length.
    EXPECT_EQ(test::to_hex(mpi_bytes(sig[0], want.size()).data(), want.size()),
              test::to_hex(want.data(), want.size()))
        << section << " " << f.at("Msg");
    // Signed under the RSA id and verified under the RSA-S id, so the two have to share key layout
    // and arithmetic.
    EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_RSA_S, m.get(), sig.get(), key.get()), 0) << section;
    done++;
  }
  // A lower bound on the cases run, so a file that reads as empty or a section filter that matches
  // nothing cannot pass unnoticed.
  EXPECT_GE(done, 80);
}

TEST_F(PubkeyVectors, RsaVerification) {
  int done = 0;
  for (const auto& [section, f] : carried_cases("rsa_verify.vec", "Signature")) {
    bool raw = section == "Raw";
    if (!raw && section != "PKCS1v15(SHA-256)") continue;
    // The temporaries that own these numbers are freed at the end of the statement, so the array
    // has to hold copies of its own. Two entries, n and e, are enough to verify.
    mpi_array key({mpi_from_text(f.at("N")).get(), mpi_from_text(f.at("E")).get()});
    bytes msg = hex_bytes(f.at("Msg"));
    if (!raw) {
      int algo = digest_id(section_args(section)[0]);
      bytes t = digest_info(algo), h = digest(algo, msg);
      t.insert(t.end(), h.begin(), h.end());
      msg = pkcs1_signature_frame(t, byte_length(key[0]));
    }
    mpi_ptr m = mpi_from_bytes(msg);
    mpi_array sig({mpi_from_bytes(hex_bytes(f.at("Signature"))).get()});
    EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_RSA, m.get(), sig.get(), key.get()), 0)
        << section << " " << f.at("Signature").substr(0, 16);
    // The same signature has to fail for the next number, which shows that the success above was
    // not given regardless of the value.
    mpi_add_ui(m.get(), m.get(), 1);
    EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_RSA, m.get(), sig.get(), key.get()), ERR_BAD_SIGNATURE);
    done++;
  }
  EXPECT_GE(done, 60);
}

TEST_F(PubkeyVectors, RsaDecryptionOfOaepFrames) {
  int done = 0;
  for (const auto& [section, f] : carried_cases("rsa_decrypt.vec", "Ciphertext")) {
    std::vector<std::string> args = section_args(section);
    ASSERT_GE(args.size(), 2u) << section;
    int hash = digest_id(args[0]);
    // The second argument is itself a name with parentheses around a digest, so it is taken apart
    // the same way. The mask digest may differ from the label digest.
    int mgf = digest_id(section_args(args[1])[0]);
    ASSERT_TRUE(hash && mgf) << section;
    bytes label;
    // Without a third argument the label stays empty; its digest is still computed and compared.
    if (args.size() == 3) label.assign(args[2].begin(), args[2].end());
    mpi_array key(6);
    rsa_key(key, f);
    mpi_array data({mpi_from_bytes(hex_bytes(f.at("Ciphertext"))).get()});
    mpi* plain = nullptr;
    ASSERT_EQ(pubkey_decrypt(PUBKEY_ALGO_RSA_E, &plain, data.get(), key.get()), 0);
    mpi_ptr owned(plain);
    // The leading 00 of the frame is lost in the number, so the bytes are padded back to the
    // length of n; oaep_message checks that first byte and counts its offsets from it.
    bytes em = mpi_bytes(plain, byte_length(key[0]));
    bytes msg = oaep_message(em, hash, mgf, label), want = hex_bytes(f.at("Msg"));
    EXPECT_EQ(test::to_hex(msg.data(), msg.size()), test::to_hex(want.data(), want.size()))
        << section;
    done++;
  }
  EXPECT_GE(done, 25);
}

// ---- DSA ----

TEST_F(PubkeyVectors, DsaVerification) {
  int done = 0;
  for (const auto& [section, f] : carried_cases("dsa_verify.vec", "Signature")) {
    mpi_array key({mpi_from_text(f.at("P")).get(), mpi_from_text(f.at("Q")).get(),
                   mpi_from_text(f.at("G")).get(), mpi_from_text(f.at("Y")).get()});
    bytes sig = hex_bytes(f.at("Signature"));
    // The signature is r followed by s, both at the same width, so it is cut in the middle.
    size_t half = sig.size() / 2;
    mpi_array rs({mpi_from_bytes(bytes(sig.begin(), sig.begin() + static_cast<long>(half))).get(),
                  mpi_from_bytes(bytes(sig.begin() + static_cast<long>(half), sig.end())).get()});
    // Msg is used as the hash value itself; no digest is computed in this test.
    mpi_ptr hash = mpi_from_bytes(hex_bytes(f.at("Msg")));
    EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_DSA, hash.get(), rs.get(), key.get()), 0);
    mpi_add_ui(hash.get(), hash.get(), 1);
    EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_DSA, hash.get(), rs.get(), key.get()), ERR_BAD_SIGNATURE);
    done++;
  }
  EXPECT_EQ(done, 2);
}

// The leftmost qlen bits of b as a number.
mpi_ptr bits2int(const bytes& b, unsigned qlen) {
  mpi_ptr v = mpi_from_bytes(b);
  // Drops the surplus low bits. A 32-byte hash with a 160-bit q is shifted right by 96. A hash no
  // longer than q is left alone, and its leading zero bits count towards its length.
  if (b.size() * 8 > qlen) mpi_div_2exp(v.get(), v.get(), static_cast<unsigned>(b.size() * 8 - qlen));
  return v;
}

// The deterministic k of RFC 6979, section 3.2.
mpi_ptr rfc6979_k(int algo, mpi* q, mpi* x, const bytes& h1) {
  unsigned qlen = mpi_bit_length(q);
  size_t rlen = (qlen + 7) / 8;
  mpi_ptr z = bits2int(h1, qlen);
  // The cut hash can still be as large as q or larger, so it is reduced to fit the fixed width of
  // rlen bytes used below.
  mpi_mod(z.get(), z.get(), q);
  bytes xo = mpi_bytes(x, rlen), ho = mpi_bytes(z.get(), rlen);
  size_t hlen = h1.size();
  bytes v(hlen, 0x01), k(hlen, 0x00);
  // Two rounds mix the secret and the hash into the key, differing only in the separator byte.
  // Each recomputes v under the new k, so the order of the two hmac calls must stay.
  for (unsigned char sep : {0x00, 0x01}) {
    bytes m(v);
    m.push_back(sep);
    m.insert(m.end(), xo.begin(), xo.end());
    m.insert(m.end(), ho.begin(), ho.end());
    k = hmac(algo, k, m);
    v = hmac(algo, k, v);
  }
  for (;;) {
    bytes t;
    // One HMAC may be shorter than q: SHA-1 with a 256-bit q needs two blocks, 320 bits, of which
    // bits2int keeps the first 256.
    while (t.size() * 8 < qlen) {
      v = hmac(algo, k, v);
      t.insert(t.end(), v.begin(), v.end());
    }
    mpi_ptr cand = bits2int(t, qlen);
    // A k has to lie between 1 and q - 1. The candidate is not reduced modulo q but thrown away,
    // and k and v are renewed before the next try, since otherwise the result would differ from
    // the standard.
    if (mpi_cmp_ui(cand.get(), 0) > 0 && mpi_cmp(cand.get(), q) < 0) return cand;
    bytes m(v);
    m.push_back(0x00);
    k = hmac(algo, k, m);
    v = hmac(algo, k, v);
  }
}

TEST_F(PubkeyVectors, DsaSignaturesWithTheDeterministicK) {
  int done = 0;
  for (const auto& [section, f] : carried_cases("dsa_rfc6979.vec", "Signature")) {
    mpi_ptr p = mpi_from_text(f.at("P")), q = mpi_from_text(f.at("Q")), g = mpi_from_text(f.at("G"));
    mpi_ptr x = mpi_from_text(f.at("X"), true), y(mpi_alloc(0));
    // The public value y is computed from x as g^x mod p, so the key is consistent with the secret
    // that signs.
    ASSERT_EQ(mpi_pow_mod(y.get(), g.get(), x.get(), p.get()), 0);
    mpi_array key({p.get(), q.get(), g.get(), y.get(), x.get()});
    int algo = digest_id(f.at("Hash"));
    ASSERT_NE(algo, 0) << f.at("Hash");
    bytes h1 = digest(algo, hex_bytes(f.at("Msg")));
    // The hash cut to the size of q, as the OpenPGP layer hands it over.
    mpi_ptr hash = bits2int(h1, mpi_bit_length(q.get()));
    mpi_ptr k = rfc6979_k(algo, q.get(), x.get(), h1);
    // Has to come before the signing call. With k fixed, r and s are fully determined and can be
    // compared with the file byte for byte.
    pubkey_test_set_k(k.get());
    mpi_array rs(2);
    ASSERT_EQ(pubkey_sign(PUBKEY_ALGO_DSA, rs.get(), hash.get(), key.get()), 0);
    bytes want = hex_bytes(f.at("Signature"));
    size_t half = want.size() / 2;
    // Both halves are padded to the same width, so an r with leading zero bytes does not shift s.
    bytes got = mpi_bytes(rs[0], half), s = mpi_bytes(rs[1], half);
    got.insert(got.end(), s.begin(), s.end());
    EXPECT_EQ(test::to_hex(got.data(), got.size()), test::to_hex(want.data(), want.size()))
        << f.at("Hash") << " " << f.at("Msg") << " q of " << mpi_bit_length(q.get()) << " bits";
    EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_DSA, hash.get(), rs.get(), key.get()), 0);
    done++;
  }
  EXPECT_EQ(done, 21);
}

// ---- Elgamal ----

// {p, g, y, x} of an Elgamal vector case.
void elg_key(mpi_array& key, const fields& f, const char* secret) {
  key.reset(0, mpi_from_text(f.at("P")).release());
  key.reset(1, mpi_from_text(f.at("G")).release());
  // x goes in before y, out of index order, because y is computed from it below. The parameter
  // secret names the field of the case that holds x.
  key.reset(3, mpi_from_text(f.at(secret), true).release());
  key.reset(2, mpi_alloc(0));
  ASSERT_EQ(mpi_pow_mod(key[2], key[1], key[3], key[0]), 0);
}

TEST_F(PubkeyVectors, ElgamalDecryption) {
  int done = 0;
  for (const auto& [section, f] : carried_cases("elgamal_decrypt.vec", "Ciphertext")) {
    mpi_array key(4);
    elg_key(key, f, "X");
    bytes c = hex_bytes(f.at("Ciphertext"));
    size_t half = c.size() / 2;
    // Both halves are as long as p; a different length would mean that the cut in the middle is in
    // the wrong place.
    ASSERT_EQ(half, byte_length(key[0]));
    mpi_array ab({mpi_from_bytes(bytes(c.begin(), c.begin() + static_cast<long>(half))).get(),
                  mpi_from_bytes(bytes(c.begin() + static_cast<long>(half), c.end())).get()});
    mpi* plain = nullptr;
    ASSERT_EQ(pubkey_decrypt(PUBKEY_ALGO_ELG_E, &plain, ab.get(), key.get()), 0);
    mpi_ptr owned(plain);
    bytes want = hex_bytes(f.at("Msg"));
    if (section == "EME-PKCS1-v1_5") {
      // 02 PS 00 M, the leading 00 of the frame dropped with the number.
      bytes em = mpi_bytes(plain, byte_length(plain));
      ASSERT_EQ(em[0], 0x02);
      // The filler holds no zero byte, so the first zero after the 02 ends it, and the rest is the
      // message.
      size_t zero = 1;
      while (zero < em.size() && em[zero]) zero++;
      ASSERT_LT(zero, em.size());
      // The filler takes positions 1 to zero - 1, so 9 or more means at least eight filler bytes.
      EXPECT_GE(zero, 9u);
      EXPECT_EQ(bytes(em.begin() + static_cast<long>(zero) + 1, em.end()), want);
    } else {
      // In the other sections the message is the plain number, compared without any frame.
      EXPECT_EQ(mpi_to_text(plain), mpi_to_text(mpi_from_bytes(want))) << "line of X " << f.at("X");
    }
    done++;
  }
  EXPECT_GE(done, 15);
}

TEST_F(PubkeyVectors, ElgamalEncryptionWithAKnownK) {
  // The groups are named only; the decryption file holds the same cases
  // with the group's p and g, found by their secret.
  std::map<std::string, fields> groups;
  for (const auto& [section, f] : carried_cases("elgamal_decrypt.vec", "Ciphertext"))
    groups[mpi_to_text(mpi_from_text(f.at("X")))] = f;
  int done = 0;
  for (const auto& [section, f] : carried_cases("elgamal_encrypt.vec", "Ciphertext")) {
    // Parsing the secret and printing it again gives both files one spelling, so leading zeros or
    // letter case in the hex cannot hide a match.
    auto it = groups.find(mpi_to_text(mpi_from_text(f.at("Secret"))));
    ASSERT_NE(it, groups.end()) << f.at("Group");
    mpi_array key(4);
    elg_key(key, it->second, "X");
    mpi_ptr m = mpi_from_bytes(hex_bytes(f.at("Msg")));
    // The generator of these cases takes k below 2^(bits of p - 1), cutting
    // the nonce bytes to that.
    mpi_ptr k = mpi_from_bytes(hex_bytes(f.at("Nonce")));
    // For a 2048-bit p this clears bit 2047 and everything above it, leaving k below 2^2047.
    mpi_clear_bits_from(k.get(), mpi_bit_length(key[0]) - 1);
    pubkey_test_set_k(k.get());
    mpi_array ab(2);
    ASSERT_EQ(pubkey_encrypt(PUBKEY_ALGO_ELG_E, ab.get(), m.get(), key.get()), 0);
    size_t plen = byte_length(key[0]);
    // a and b are each written at the full length of p, so that their joined bytes line up with
    // the ciphertext even when one starts with zeros.
    bytes got = mpi_bytes(ab[0], plen), b = mpi_bytes(ab[1], plen);
    got.insert(got.end(), b.begin(), b.end());
    bytes want = hex_bytes(f.at("Ciphertext"));
    EXPECT_EQ(test::to_hex(got.data(), got.size()), test::to_hex(want.data(), want.size()))
        << f.at("Group");
    done++;
  }
  // An exact count: a case that is lost or added in the file shows up here.
  EXPECT_EQ(done, 6);
}

}  // namespace
}  // namespace ovk
