// Key IDs and fingerprints against the peers (sq, OpenPGP.js) and against
// version 3 keys computed independently (tests/data/openpgp/keyid/, made
// by tests/interop/make-keyid-fixtures.py); the fixed values of keys whose
// ID cannot be computed; the key-ID texts of every format; letters, sizes,
// name hashes and the date texts.
#include "openpgp/keyid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/parse-packet.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "tests/support/capture.h"
#include "tests/support/mpi_values.h"
#include "tests/support/secure_pool.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using namespace test;

// Both hooks reset opt and the log state, so a test that changes the key ID format or raises the
// error count leaves nothing behind for the next one. The base class is set up first and torn down
// last, so the resets run while its set-up is in force.
class KeyIdTest : public secure_pool_test {
 protected:
  void SetUp() override {
    secure_pool_test::SetUp();
    log_test_reset();
    opt = options();
  }
  void TearDown() override {
    // The lookup outlives the call that installs it. The one installed in
    // AVersion3FingerprintIsLookedUp reads a key record on that test's stack, so it must be gone
    // before another test asks for a version 3 fingerprint.
    keyid_set_fpr_lookup(nullptr);
    opt = options();
    log_test_reset();
    secure_pool_test::TearDown();
  }
};

// Subkeys and secret keys count too. Packets of other types, such as user IDs and signatures, fail
// here and so do not shift the positions in the list read_keys returns.
bool is_key(int type) {
  return type == PKT_PUBLIC_KEY || type == PKT_PUBLIC_SUBKEY || type == PKT_SECRET_KEY ||
         type == PKT_SECRET_SUBKEY;
}

// The key packets of a file, in order.
std::vector<packet_ptr> read_keys(const std::string& path) {
  std::vector<packet_ptr> keys;
  iobuf_ptr inp(iobuf_open(path.c_str()));
  EXPECT_TRUE(inp) << path;
  // A file that cannot be opened fails the test and yields an empty list, so callers check the
  // size before they index.
  if (!inp) return keys;
  for (;;) {
    // A new packet is needed on each pass: a key packet is moved into the list, and any other is
    // released when pkt goes out of scope.
    packet_ptr pkt(static_cast<packet*>(xmalloc(sizeof(packet))));
    init_packet(pkt.get());
    int rc = parse_next_packet(inp.get(), pkt.get());
    // -1 is the normal end of the input. Any other nonzero code is recorded as a failure and also
    // ends the loop, so the caller gets the keys read up to that point.
    if (rc == -1) break;
    EXPECT_EQ(rc, 0) << path;
    if (rc) break;
    if (is_key(pkt->pkttype)) keys.push_back(std::move(pkt));
  }
  return keys;
}

std::string hex(const unsigned char* bytes, size_t n) { return to_hex(bytes, n); }

// Prints the high word first, zero-padded: {0x01020304, 0x05060708} becomes "0102030405060708".
// The buffer holds 16 digits and the terminating NUL.
std::string keyid_hex(const uint32_t* keyid) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08lX%08lX", static_cast<unsigned long>(keyid[0]),
                static_cast<unsigned long>(keyid[1]));
  return buf;
}

// to_hex writes capital digits, so digests given in small letters pass through here before they
// are compared.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(ascii_toupper(c));
  return s;
}

// One line of keyids.txt. The index starts at 0 and counts the key packets of the file, as
// read_keys lists them, not all its packets. The fingerprint and key ID stay hex text and are
// compared as such.
struct peer_line {
  std::string source, file;
  size_t index;
  std::string fpr, keyid;
};

// Splits the lines on blanks, in the field order source, file, index, fingerprint, key ID. A
// missing file gives an empty list, not an error, so the caller has to check the count.
std::vector<peer_line> peer_lines() {
  std::ifstream in(data_path("openpgp/keyid/keyids.txt"));
  std::vector<peer_line> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    peer_line l;
    fields >> l.source >> l.file >> l.index >> l.fpr >> l.keyid;
    lines.push_back(l);
  }
  return lines;
}

// The version 3 keys lie beside keyids.txt; other file names are taken from the interop directory.
std::string fixture_path(const std::string& file) {
  return data_path(file == "v3-rsa.pgp" ? "openpgp/keyid/" + file : "interop/" + file);
}

// The fingerprint first, on a record whose key ID is not computed yet, so
// that it shows the key ID cached on the way; then the key ID itself.
TEST_F(KeyIdTest, MatchesThePeersAndTheIndependentV3Values) {
  std::vector<peer_line> lines = peer_lines();
  // Without a lower bound, an unreadable or truncated list would let the loop below pass with
  // little or nothing compared.
  ASSERT_GE(lines.size(), 30u);
  std::map<std::string, int> sources;
  for (const peer_line& l : lines) {
    SCOPED_TRACE(l.source + " " + l.file + " " + std::to_string(l.index));
    sources[l.source]++;
    std::vector<packet_ptr> keys = read_keys(fixture_path(l.file));
    ASSERT_LT(l.index, keys.size());
    packet* pkt = keys[l.index].get();
    unsigned char fpr[MAX_FINGERPRINT_LEN];
    size_t n = 0;
    uint32_t keyid[2] = {0, 0};
    uint32_t low;
    // The packet type decides which pointer of pkt is valid, so it is tested before either is
    // read.
    if (pkt->pkttype == PKT_SECRET_KEY || pkt->pkttype == PKT_SECRET_SUBKEY) {
      secret_key* sk = pkt->pkt.secret_key;
      EXPECT_EQ(fingerprint_from_secret_key(sk, fpr, &n), fpr);
      low = keyid_from_secret_key(sk, keyid);
    } else {
      public_key* pk = pkt->pkt.public_key;
      EXPECT_EQ(fingerprint_from_public_key(pk, fpr, &n), fpr);
      // From version 4 on, the key ID is part of the fingerprint, so computing one yields the
      // other. A version 3 ID comes from the modulus instead, so no cached value is expected
      // there.
      if (pk->version >= 4) {
        EXPECT_EQ(keyid_hex(pk->keyid), l.keyid) << "cached by the fingerprint";
      }
      low = keyid_from_public_key(pk, keyid);
    }
    EXPECT_EQ(hex(fpr, n), l.fpr);
    EXPECT_EQ(keyid_hex(keyid), l.keyid);
    EXPECT_EQ(low, keyid[1]);
    uint32_t from_fpr[2] = {0, 0};
    // The ID is the last 8 bytes of a 20-byte fingerprint: one that ends in 1535894107575039 has
    // exactly that ID. A 16-byte fingerprint does not contain the ID and would need a lookup,
    // which is not installed here.
    if (n == 20) {
      EXPECT_EQ(keyid_from_fingerprint(fpr, n, from_fpr), keyid[1]);
      EXPECT_EQ(keyid_hex(from_fpr), l.keyid);
    }
  }
  EXPECT_GT(sources["sq"], 0);
  // Equal counts show that neither peer's values are missing for part of the keys.
  EXPECT_EQ(sources["sq"], sources["openpgpjs"]);
  EXPECT_EQ(sources["python"], 3);
}

// Each version 3 fixture packet has the header 0x99 and a 2-byte length, so
// its canonical hashing is the packet as stored.
TEST_F(KeyIdTest, CanonicalHashingOfAVersion3KeyIsItsPacket) {
  std::string file = read_file(data_path("openpgp/keyid/v3-rsa.pgp"));
  std::vector<packet_ptr> keys = read_keys(data_path("openpgp/keyid/v3-rsa.pgp"));
  ASSERT_EQ(keys.size(), 3u);
  size_t off = 0;
  for (const packet_ptr& key : keys) {
    // The total is the 3 header bytes plus the big-endian body length: length bytes 00 8D mean
    // 141, so the packet takes 144 bytes. The casts keep bytes of 0x80 and above from turning
    // negative where char is signed.
    size_t len = 3 + (static_cast<unsigned char>(file[off + 1]) << 8 |
                      static_cast<unsigned char>(file[off + 2]));
    md_ptr ours(md_open(DIGEST_ALGO_SHA1, 0));
    hash_public_key_packet(ours.get(), key->pkt.public_key);
    md_final(ours.get());
    md_ptr stored(md_open(DIGEST_ALGO_SHA1, 0));
    md_write(stored.get(), file.data() + off, len);
    md_final(stored.get());
    EXPECT_EQ(hex(md_read(ours.get(), 0), 20), hex(md_read(stored.get(), 0), 20)) << off;
    off += len;
  }
  // Ending exactly at the file size proves that the three keys are the whole file and that no
  // length was misread.
  EXPECT_EQ(off, file.size());
  EXPECT_EQ(public_key_nbits(keys[0]->pkt.public_key), 1024u);
  // 515 is not a multiple of 8, so a size worked out from whole bytes (65 bytes, 520 bits) would
  // fail here.
  EXPECT_EQ(public_key_nbits(keys[1]->pkt.public_key), 515u);
}

// A hand-made key record whose MPIs it owns.
struct key_record {
  public_key pk;
  // Zeroing first leaves the unused MPI slots null. The fixed creation time appears as the bytes
  // 40 00 00 00 in the packet that a later test hashes by hand.
  key_record(int version, int algo, std::initializer_list<const char*> mpis) {
    std::memset(&pk, 0, sizeof pk);
    pk.version = static_cast<uint8_t>(version);
    pk.pubkey_algo = static_cast<uint8_t>(algo);
    pk.created = 0x40000000;
    int i = 0;
    // release() hands the MPI over to the record; otherwise the temporary would free it at the end
    // of the statement.
    for (const char* m : mpis) pk.public_mpis[i++] = mpi_from_text(m).release();
  }
  // The key is a member, not a heap block, so only what its fields own is released.
  ~key_record() { release_public_key_fields(&pk); }
};

// A secret key record over copies of a public key's MPIs.
struct secret_record {
  secret_key sk;
  // Copies the MPIs instead of sharing them, so this record and the public one can be destroyed in
  // either order. No secret values are added: only the public ones are present.
  explicit secret_record(const public_key& pk) {
    std::memset(&sk, 0, sizeof sk);
    sk.version = pk.version;
    sk.pubkey_algo = pk.pubkey_algo;
    sk.created = pk.created;
    for (int i = 0; i < PUBKEY_MAX_NPKEY; i++)
      if (pk.public_mpis[i]) sk.skey[i] = mpi_copy(pk.public_mpis[i]);
  }
  ~secret_record() { release_secret_key_mpis(&sk); }
};

TEST_F(KeyIdTest, Version3RsaKeyIdIsTheLow64BitsOfTheModulus) {
  // The modulus has 9 bytes. The leading AB falls outside the low 64 bits, which leaves 01020304
  // as the high word and 05060708 as the low one.
  key_record k(3, PUBKEY_ALGO_RSA, {"0xAB0102030405060708", "0x11"});
  uint32_t keyid[2];
  EXPECT_EQ(keyid_from_public_key(&k.pk, keyid), 0x05060708u);
  EXPECT_EQ(keyid[0], 0x01020304u);
  secret_record s(k.pk);
  uint32_t from_secret[2];
  EXPECT_EQ(keyid_from_secret_key(&s.sk, from_secret), 0x05060708u);
  EXPECT_EQ(from_secret[0], 0x01020304u);
  EXPECT_EQ(std::string(keystr_from_secret_key(&s.sk)), "05060708");
  // A modulus shorter than 64 bits leaves the high word 0.
  key_record small(3, PUBKEY_ALGO_RSA_S, {"0x0A0B0C", "0x03"});
  EXPECT_EQ(keyid_from_public_key(&small.pk, keyid), 0x000A0B0Cu);
  EXPECT_EQ(keyid[0], 0u);
}

TEST_F(KeyIdTest, KeysWithoutAComputableIdGetTheFixedValues) {
  // A version 3 DSA key: both words all ones, 16 zero bytes.
  key_record dsa(3, PUBKEY_ALGO_DSA, {"0x17", "0x13", "0x05", "0x07"});
  uint32_t keyid[2];
  EXPECT_EQ(keyid_from_public_key(&dsa.pk, keyid), 0xFFFFFFFFu);
  EXPECT_EQ(keyid[0], 0xFFFFFFFFu);
  unsigned char fpr[MAX_FINGERPRINT_LEN];
  size_t n = 0;
  fingerprint_from_public_key(&dsa.pk, fpr, &n);
  // n is 16 here, hence 32 zero digits, the length of a version 3 fingerprint.
  EXPECT_EQ(hex(fpr, n), std::string(32, '0'));
  secret_record dsa_secret(dsa.pk);
  EXPECT_EQ(keyid_from_secret_key(&dsa_secret.sk, keyid), 0xFFFFFFFFu);
  fingerprint_from_secret_key(&dsa_secret.sk, fpr, &n);
  EXPECT_EQ(hex(fpr, n), std::string(32, '0'));

  // A version 4 key of an unknown algorithm: the public form hashes the
  // opaque value, the secret form gives all ones and 20 zero bytes.
  const char opaque[] = "\x01\x02\x03";
  key_record unknown(4, 99, {});
  // The MPI takes over the 3-byte block, and the next line fills it in place through the pointer
  // it hands back. The record's destructor then releases both.
  unknown.pk.public_mpis[0] = mpi_set_opaque(nullptr, xmalloc(3), 3);
  std::memcpy(mpi_get_opaque(unknown.pk.public_mpis[0], nullptr), opaque, 3);
  md_ptr md(md_open(DIGEST_ALGO_SHA1, 0));
  // The expected packet by hand: header 0x99, length 9, version 4, four bytes of creation time,
  // algorithm 99 in decimal, then the opaque bytes with no length in front. 1 + 4 + 1 + 3 makes
  // the 9.
  const unsigned char packet_bytes[] = {0x99, 0, 9, 4, 0x40, 0, 0, 0, 99, 1, 2, 3};
  md_write(md.get(), packet_bytes, sizeof packet_bytes);
  md_final(md.get());
  fingerprint_from_public_key(&unknown.pk, fpr, &n);
  EXPECT_EQ(hex(fpr, n), hex(md_read(md.get(), 0), 20));

  secret_key sk;
  std::memset(&sk, 0, sizeof sk);
  sk.version = 4;
  sk.pubkey_algo = 99;
  EXPECT_EQ(keyid_from_secret_key(&sk, keyid), 0xFFFFFFFFu);
  EXPECT_EQ(keyid[0], 0xFFFFFFFFu);
  // With a null buffer the function allocates the result and the caller must free it; with a
  // buffer, as above, it returns that same buffer.
  unsigned char* fresh = fingerprint_from_secret_key(&sk, nullptr, &n);
  EXPECT_EQ(hex(fresh, n), std::string(40, '0'));
  xfree(fresh);
}

TEST_F(KeyIdTest, AVersion3FingerprintIsLookedUp) {
  // The lookup is a plain function pointer, so its lambda cannot capture. A static pointer is
  // reachable without a capture.
  static key_record* found;
  key_record v3(3, PUBKEY_ALGO_RSA, {"0x99AABBCCDDEEFF0011", "0x03"});
  found = &v3;
  unsigned char fpr[16] = {1};
  // Starting at 1 shows that the zeros expected after the failed lookup were really written.
  uint32_t keyid[2] = {1, 1};
  {
    fd_capture err(2);
    EXPECT_EQ(keyid_from_fingerprint(fpr, sizeof fpr, keyid), 0u);
    EXPECT_NE(err.release().find("Oops: keyid_from_fingerprint: no pubkey\n"), std::string::npos);
  }
  EXPECT_EQ(keyid[0], 0u);
  // The argument 1 also clears the count after reading it, which is why the check after the
  // successful lookup expects 0.
  EXPECT_EQ(log_get_error_count(1), 1);

  // The lookup fills pk and returns 0, or returns an error code. It accepts only the test's
  // fingerprint, so success also proves that the bytes and the length were passed on intact.
  keyid_set_fpr_lookup([](public_key* pk, const uint8_t* f, size_t len) -> int {
    if (len != 16 || f[0] != 1) return ERR_PUBLIC_KEY_NOT_FOUND;
    copy_public_key(pk, &found->pk);
    return 0;
  });
  // The low 8 bytes of the 9-byte modulus: 99 is dropped, and AABBCCDD and EEFF0011 remain.
  EXPECT_EQ(keyid_from_fingerprint(fpr, sizeof fpr, keyid), 0xEEFF0011u);
  EXPECT_EQ(keyid_hex(keyid), "AABBCCDDEEFF0011");
  EXPECT_EQ(log_get_error_count(0), 0);
}

TEST_F(KeyIdTest, KeyIdTextsInEveryFormat) {
  const uint32_t both[2] = {0x0123ABCD, 0x89EF0045};
  const uint32_t low_only[2] = {0, 0x89EF0045};
  struct {
    int format;
    const char* both;
    const char* low_only;
    size_t len;
  } cases[] = {
      {KEYID_FORMAT_SHORT, "89EF0045", "89EF0045", 8},
      {KEYID_FORMAT_LONG, "0123ABCD89EF0045", "89EF0045", 16},
      {KEYID_FORMAT_0XSHORT, "0x89EF0045", "0x89EF0045", 10},
      {KEYID_FORMAT_0XLONG, "0x0123ABCD89EF0045", "0x89EF0045", 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    opt.keyid_format = c.format;
    EXPECT_EQ(std::string(keystr(both)), c.both);
    EXPECT_EQ(std::string(keystr(low_only)), c.low_only);
    EXPECT_EQ(keystrlen(), c.len);
    // Measured on the full ID only: with a zero high word the long formats print 8 digits, while
    // keystrlen still reports the full width.
    EXPECT_EQ(std::strlen(keystr(both)), c.len);
  }
  // 4 is none of the four formats, and both functions must stop rather than choose a default.
  opt.keyid_format = 4;
  EXPECT_DEATH((void)keystr(both), "Assertion .* failed");
  EXPECT_DEATH((void)keystrlen(), "Assertion .* failed");
}

TEST_F(KeyIdTest, KeyIdTextsOfKeysAndDescriptions) {
  opt.keyid_format = KEYID_FORMAT_LONG;
  std::vector<packet_ptr> keys = read_keys(data_path("interop/js-alice.cert"));
  ASSERT_EQ(keys.size(), 2u);
  public_key* primary = keys[0]->pkt.public_key;
  public_key* subkey = keys[1]->pkt.public_key;
  const char* a = keystr_from_public_key(primary);
  // The subkey goes through keystr and not through keystr_from_public_key, because a second call
  // of the latter would overwrite the text that a points to.
  uint32_t sub_keyid[2];
  (void)keyid_from_public_key(subkey, sub_keyid);
  const char* b = keystr(sub_keyid);
  EXPECT_EQ(std::string(a), "1535894107575039") << "not overwritten by keystr";
  EXPECT_EQ(std::string(b), "630F3F73943EA195");

  key_search_desc desc;
  std::memset(&desc, 0, sizeof desc);
  struct {
    int mode;
    const char* fpr;
    const char* text;
  } cases[] = {
      {DESC_MODE_FPR_20, "91A6ED63D3E5E3BE5C0B7A5B1535894107575039", "1535894107575039"},
      {DESC_MODE_FPR_ANY, "91A6ED63D3E5E3BE5C0B7A5B1535894107575039", "1535894107575039"},
      {DESC_MODE_FPR_16, "5A8305B857AA99C5B91BD49F583E14B900000000", "?v3 fpr?"},
      {DESC_MODE_FPR_ANY, "5A8305B857AA99C5B91BD49F583E14B900000000", "?v3 fpr?"},
  };
  // DESC_MODE_FPR_ANY does not tell the length, so the last 4 bytes decide: when they are zero the
  // value counts as a 16-byte fingerprint, from which no key ID can be derived.
  for (const auto& c : cases) {
    desc.mode = c.mode;
    std::vector<unsigned char> fpr = hex_bytes(c.fpr);
    std::memcpy(desc.fingerprint, fpr.data(), 20);
    EXPECT_EQ(std::string(keystr_from_desc(&desc)), c.text) << c.mode << " " << c.fpr;
  }
  desc.mode = DESC_MODE_SHORT_KEYID;
  desc.keyid[0] = 0;
  desc.keyid[1] = 0x07575039;
  EXPECT_EQ(std::string(keystr_from_desc(&desc)), "07575039");
  desc.mode = DESC_MODE_LONG_KEYID;
  // The low word is still the one set for the short form. The short form printed 8 digits although
  // the long format is selected.
  desc.keyid[0] = 0x15358941;
  EXPECT_EQ(std::string(keystr_from_desc(&desc)), "1535894107575039");
  desc.mode = DESC_MODE_SUBSTRING;
  desc.name = "Alice";
  EXPECT_DEATH((void)keystr_from_desc(&desc), "Assertion .* failed");
}

TEST_F(KeyIdTest, AlgorithmAndUsageLetters) {
  struct {
    int algo;
    char letter;
  } algos[] = {{1, 'R'}, {2, 'r'}, {3, 's'}, {16, 'g'}, {17, 'D'}, {20, 'G'}, {0, '?'}, {18, '?'}};
  for (const auto& a : algos) EXPECT_EQ(pubkey_algo_letter(a.algo), a.letter) << a.algo;

  // The letters come in the fixed order S, C, E, A, whatever the order of the flags, packed to the
  // left and padded with blanks to 4. CERT with AUTH gives "CA  ", and the unknown flag adds no
  // letter.
  struct {
    int usage;
    const char* letters;
  } usages[] = {{0, "    "}, {PUBKEY_USAGE_SIGN | PUBKEY_USAGE_ENCRYPT, "SE  "},
                {PUBKEY_USAGE_CERT | PUBKEY_USAGE_AUTH, "CA  "},
                {PUBKEY_USAGE_AUTH | PUBKEY_USAGE_ENCRYPT | PUBKEY_USAGE_CERT | PUBKEY_USAGE_SIGN, "SCEA"},
                {PUBKEY_USAGE_UNKNOWN | PUBKEY_USAGE_ENCRYPT, "E   "}};
  public_key pk;
  std::memset(&pk, 0, sizeof pk);
  for (const auto& u : usages) {
    pk.usage = static_cast<uint8_t>(u.usage);
    EXPECT_EQ(std::string(key_usage_letters(&pk)), u.letters) << u.usage;
  }
}

TEST_F(KeyIdTest, KeySizesOfPublicAndSecretKeys) {
  std::vector<packet_ptr> pub = read_keys(data_path("interop/sq-carol.cert"));
  std::vector<packet_ptr> sec = read_keys(data_path("interop/js-alice.key"));
  ASSERT_FALSE(pub.empty());
  ASSERT_FALSE(sec.empty());
  EXPECT_EQ(public_key_nbits(pub[0]->pkt.public_key), 3072u);
  EXPECT_EQ(secret_key_nbits(sec[0]->pkt.secret_key), 2048u);
}

// RIPEMD-160 of "abc" and of "message digest" (the algorithm's published
// examples).
TEST_F(KeyIdTest, NameHashOfUserIdsAndAttributes) {
  // The name is stored at the end of the structure, so the block gets 4 extra bytes for "abc" and
  // its NUL. It must come from the heap with one reference, since release_user_id disposes of it.
  auto* uid = static_cast<user_id*>(xcalloc(1, sizeof(user_id) + 4));
  uid->ref = 1;
  uid->len = 3;
  std::memcpy(uid->name, "abc", 4);
  const uint8_t* h = user_id_namehash(uid);
  EXPECT_EQ(hex(h, 20), upper("8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"));
  EXPECT_EQ(user_id_namehash(uid), h) << "computed once";
  release_user_id(uid);

  auto* attr = static_cast<user_id*>(xcalloc(1, sizeof(user_id) + 4));
  attr->ref = 1;
  attr->len = 3;
  std::memcpy(attr->name, "abc", 4);
  // This record has a name as well, but the expected digest is that of the attribute data, so the
  // data takes precedence over the name.
  attr->attribute_len = 14;
  attr->attribute_data = static_cast<uint8_t*>(xmalloc(14));
  std::memcpy(attr->attribute_data, "message digest", 14);
  EXPECT_EQ(hex(user_id_namehash(attr), 20), upper("5d0689ef49d2fae572b881b123a85ffa21595f36"));
  release_user_id(attr);
}

// A signature, a public key and a secret key, all fields zero.
struct dated_records {
  signature sig;
  public_key pk;
  secret_key sk;
  dated_records() {
    std::memset(&sig, 0, sizeof sig);
    std::memset(&pk, 0, sizeof pk);
    std::memset(&sk, 0, sizeof sk);
  }
};

// Every unsigned 32-bit time is a date up to 2106, also those with bit 31
// set, which read as negative in a signed 32-bit number.
TEST_F(KeyIdTest, DatesUpTo2106PrintAsRealDates) {
  // 0x7FFFFFFF and 0x80000000 are one second apart and share a date, so the case a day later shows
  // that the count goes on past the sign bit.
  struct {
    uint32_t t;
    const char* date;
  } cases[] = {{0, "1970-01-01"},
               {951782400, "2000-02-29"},
               {0x7FFFFFFF, "2038-01-19"},
               {0x80000000, "2038-01-19"},
               {0x80000000u + 86400, "2038-01-20"},
               {4102444800u, "2100-01-01"},
               {0xFFFFFFFF, "2106-02-07"}};
  dated_records r;
  signature& sig = r.sig;
  public_key& pk = r.pk;
  secret_key& sk = r.sk;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    sig.created = pk.created = sk.created = c.t;
    // An expiry or revocation time of 0 means never, so the first case uses 1 second, which falls
    // on the same date.
    sig.expires = pk.expires = sk.expires = pk.revoked.date = c.t ? c.t : 1;
    EXPECT_STREQ(date_string_from_sig(&sig), c.date);
    EXPECT_STREQ(date_string_from_public_key(&pk), c.date);
    EXPECT_STREQ(date_string_from_secret_key(&sk), c.date);
    EXPECT_STREQ(colon_date_from_sig(&sig), c.date);
    EXPECT_STREQ(colon_date_from_public_key(&pk), c.date);
    EXPECT_STREQ(colon_date_from_secret_key(&sk), c.date);
    // The time 0 stops here, as colon_time_string gives an empty text for it and not a date.
    if (!c.t) continue;
    EXPECT_STREQ(expire_string_from_sig(&sig), c.date);
    EXPECT_STREQ(expire_string_from_public_key(&pk), c.date);
    EXPECT_STREQ(expire_string_from_secret_key(&sk), c.date);
    EXPECT_STREQ(revoke_string_from_public_key(&pk), c.date);
    EXPECT_STREQ(colon_expire_from_sig(&sig), c.date);
    EXPECT_STREQ(colon_time_string(c.t), c.date);
  }
}

TEST_F(KeyIdTest, NeverEmptyAndFixedListForms) {
  dated_records r;
  signature& sig = r.sig;
  public_key& pk = r.pk;
  secret_key& sk = r.sk;
  // The blanks fill "never" up to 10 characters, the width of a date such as 2038-01-19, so
  // columns stay aligned. The colon forms below give an empty field instead.
  EXPECT_STREQ(expire_string_from_public_key(&pk), "never     ");
  EXPECT_STREQ(expire_string_from_secret_key(&sk), "never     ");
  EXPECT_STREQ(expire_string_from_sig(&sig), "never     ");
  EXPECT_STREQ(revoke_string_from_public_key(&pk), "never     ");
  EXPECT_STREQ(colon_expire_from_sig(&sig), "");
  EXPECT_STREQ(colon_time_string(0), "");

  // In this mode the colon forms print plain seconds in decimal. The largest value must come out
  // as 4294967295, not as -1.
  opt.fixed_list_mode = 1;
  sig.created = pk.created = sk.created = 0xFFFFFFFF;
  sig.expires = 1234567890;
  EXPECT_STREQ(colon_date_from_sig(&sig), "4294967295");
  EXPECT_STREQ(colon_date_from_public_key(&pk), "4294967295");
  EXPECT_STREQ(colon_date_from_secret_key(&sk), "4294967295");
  EXPECT_STREQ(colon_expire_from_sig(&sig), "1234567890");
  EXPECT_STREQ(colon_time_string(7), "7");
  EXPECT_STREQ(colon_time_string(0), "");
  // A creation time of 0 is still printed as a number, unlike the 0 given to colon_time_string,
  // which stays empty.
  pk.created = 0;
  EXPECT_STREQ(colon_date_from_public_key(&pk), "0");
  // The display forms ignore the mode.
  EXPECT_STREQ(date_string_from_sig(&sig), "2106-02-07");
}

// Each function writes its own buffer: one text stays valid while others
// are made.
TEST_F(KeyIdTest, EachTextStaysValidUntilTheSameFunctionRunsAgain) {
  dated_records r;
  signature& sig = r.sig;
  public_key& pk = r.pk;
  sig.created = 86400;
  pk.created = 2 * 86400;
  pk.expires = 3 * 86400;
  // The five texts are collected before any is compared, so two functions that shared a buffer
  // would show up as a wrong earlier date. b and d are made from the same creation time by
  // different functions.
  const char* a = date_string_from_sig(&sig);
  const char* b = date_string_from_public_key(&pk);
  const char* c = expire_string_from_public_key(&pk);
  const char* d = colon_date_from_public_key(&pk);
  const char* e = colon_time_string(4 * 86400);
  EXPECT_STREQ(a, "1970-01-02");
  EXPECT_STREQ(b, "1970-01-03");
  EXPECT_STREQ(c, "1970-01-04");
  EXPECT_STREQ(d, "1970-01-03");
  EXPECT_STREQ(e, "1970-01-05");
}

}  // namespace
}  // namespace ovk
