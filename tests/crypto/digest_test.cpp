// The seven digest algorithms against published vectors, fed in every way,
// on the hardware paths and on the portable code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/digests.h"
#include "crypto/md.h"
#include "platform/platform.h"
#include "tests/support/capture.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using test::hex_bytes;
using test::to_hex;

enum class feed { whole, bytewise_write, bytewise_putc, random_splits, copied };
constexpr feed all_feeds[] = {feed::whole, feed::bytewise_write, feed::bytewise_putc,
                              feed::random_splits, feed::copied};

std::string result(md_handle* h, int algo) {
  md_final(h);
  return to_hex(md_read(h, algo), static_cast<size_t>(md_algo_digest_len(algo)));
}

std::string hash_fed(int algo, const std::string& input, feed how, std::mt19937& rng) {
  md_ptr h(md_open(algo, 0));
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  size_t n = input.size();
  switch (how) {
    case feed::whole:
      md_write(h.get(), p, n);
      break;
    case feed::bytewise_write:
      for (size_t i = 0; i < n; i++) md_write(h.get(), p + i, 1);
      break;
    case feed::bytewise_putc:
      for (size_t i = 0; i < n; i++) md_putc(h.get(), p[i]);
      break;
    case feed::random_splits:
      for (size_t i = 0; i < n;) {
        size_t k = std::min<size_t>(n - i, rng() % 300);
        if (rng() % 3 == 0)
          for (size_t j = 0; j < k; j++) md_putc(h.get(), p[i + j]);
        else
          md_write(h.get(), p + i, k);
        if (rng() % 4 == 0) md_flush(h.get());
        i += k;
      }
      break;
    case feed::copied: {
      // Some bytes wait in the handle's buffer when the copy is taken.
      size_t cut = n ? rng() % (n + 1) : 0;
      size_t putc_from = cut - std::min<size_t>(cut, 7);
      md_write(h.get(), p, putc_from);
      for (size_t i = putc_from; i < cut; i++) md_putc(h.get(), p[i]);
      md_ptr c(md_copy(h.get()));
      md_write(c.get(), p + cut, n - cut);
      md_write(h.get(), p + cut, n - cut);
      std::string from_copy = result(c.get(), algo);
      EXPECT_EQ(from_copy, result(h.get(), algo)) << "source and copy differ";
      return from_copy;
    }
  }
  return result(h.get(), algo);
}

struct section_algo {
  const char* section;
  int algo;
};
constexpr section_algo sections[] = {
    {"MD5", DIGEST_ALGO_MD5},         {"SHA-1", DIGEST_ALGO_SHA1},
    {"RIPEMD-160", DIGEST_ALGO_RIPEMD160}, {"SHA-224", DIGEST_ALGO_SHA224},
    {"SHA-256", DIGEST_ALGO_SHA256},  {"SHA-384", DIGEST_ALGO_SHA384},
    {"SHA-512", DIGEST_ALGO_SHA512},
};

class DigestTest : public ::testing::Test {
 protected:
  void TearDown() override { platform_force_portable(false); }
};

TEST_F(DigestTest, PublishedVectorsInEveryFeedOnBothPaths) {
  std::map<int, int> counted;
  std::mt19937 rng(20240601);
  for (const char* file : {"hash/md5.vec", "hash/sha1.vec", "hash/ripemd160.vec",
                           "hash/sha2_32.vec", "hash/sha2_64.vec"}) {
    for (const auto& c : test::read_vec_file(test::data_path(file))) {
      int algo = 0;
      for (const auto& s : sections)
        if (c.section == s.section) algo = s.algo;
      if (!algo) continue;  // a digest ovk does not offer (SHA-512/256)
      counted[algo]++;
      std::vector<unsigned char> in = hex_bytes(c.fields.at("In"));
      std::string input(in.begin(), in.end());
      std::vector<unsigned char> out = hex_bytes(c.fields.at("Out"));
      std::string expected = to_hex(out.data(), out.size());
      for (bool portable : {false, true}) {
        platform_force_portable(portable);
        for (feed how : all_feeds)
          ASSERT_EQ(hash_fed(algo, input, how, rng), expected)
              << file << ":" << c.line << " feed " << static_cast<int>(how)
              << (portable ? " portable" : " hardware");
      }
    }
  }
  for (const auto& s : sections) EXPECT_GE(counted[s.algo], 3) << s.section;
}

TEST_F(DigestTest, MillionTimesA) {
  // From RFC 1321's test suite, FIPS 180-2 appendices and the RIPEMD-160
  // authors' page.
  const section_algo* algos = sections;
  const char* expected[] = {
      "7707D6AE4E027C70EEA2A935C2296F21",
      "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F",
      "52783243C1697BDBE16D37F97F68F08325DC1528",
      "20794655980C91D8BBB4C1EA97618A4BF03F42581948B2EE4EE7AD67",
      "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0",
      "9D0E1809716474CB086E834E310A4A1CED149E9C00F248527972CEC5704C2A5B"
      "07B8B3DC38ECC4EBAE97DDD87F3D8985",
      "E718483D0CE769644E2E42C7BC15B4638E1F98B13B2044285632A803AFA973EB"
      "DE0FF244877EA60A4CB0432CE577C31BEB009C5C2C49AA2E4EADB217AD8CC09B",
  };
  const std::string chunk(1000, 'a');
  for (size_t i = 0; i < std::size(sections); i++) {
    int algo = algos[i].algo;
    for (bool portable : {false, true}) {
      platform_force_portable(portable);
      md_ptr whole(md_open(algo, 0)), bytewise(md_open(algo, 0));
      for (int k = 0; k < 1000; k++) {
        md_write(whole.get(), chunk.data(), chunk.size());
        for (char ch : chunk) md_putc(bytewise.get(), ch);
      }
      EXPECT_EQ(result(whole.get(), algo), expected[i]) << algos[i].section << portable;
      EXPECT_EQ(result(bytewise.get(), algo), expected[i]) << algos[i].section << portable;
    }
  }
}

// A message of B - 9 bytes is padded within its last block, one more byte
// needs a second block: each length around that edge against a reference.
TEST_F(DigestTest, PaddingEdgesAgainstReference) {
  struct ref {
    int algo;
    unsigned char* (*fn)(const unsigned char*, size_t, unsigned char*);
    size_t block;
  };
  const ref refs[] = {{DIGEST_ALGO_MD5, MD5, 64},       {DIGEST_ALGO_SHA1, SHA1, 64},
                      {DIGEST_ALGO_RIPEMD160, RIPEMD160, 64}, {DIGEST_ALGO_SHA224, SHA224, 64},
                      {DIGEST_ALGO_SHA256, SHA256, 64},  {DIGEST_ALGO_SHA384, SHA384, 128},
                      {DIGEST_ALGO_SHA512, SHA512, 128}};
  std::string msg;
  for (int i = 0; i < 300; i++) msg.push_back(static_cast<char>(i * 7 + 3));
  for (const auto& r : refs) {
    for (size_t len : {r.block - 9, r.block - 8, r.block - 1, r.block, r.block + 1,
                       2 * r.block - 9, 2 * r.block - 8}) {
      unsigned char want[64];
      r.fn(reinterpret_cast<const unsigned char*>(msg.data()), len, want);
      md_ptr h(md_open(r.algo, 0));
      md_write(h.get(), msg.data(), len);
      EXPECT_EQ(result(h.get(), r.algo), to_hex(want, static_cast<size_t>(md_algo_digest_len(r.algo))))
          << r.algo << " length " << len;
    }
  }
}

// The block counter is 64 bits wide: a message past 2^32 blocks (256 GiB
// for 64-byte blocks) still encodes its true length, and SHA-384/512 carry
// it into the high half of their 128-bit length. The state is set to what
// it holds after that many blocks that left the chaining words unchanged,
// and OpenSSL, given the same bit count, says what the digest must be.
void set_nblocks(md_handle* h, int algo, uint64_t nblocks) {
  void* st = md_node_state(h->list);
  switch (algo) {
    case DIGEST_ALGO_MD5: static_cast<md5_state*>(st)->nblocks = nblocks; break;
    case DIGEST_ALGO_SHA1: static_cast<sha1_state*>(st)->nblocks = nblocks; break;
    case DIGEST_ALGO_RIPEMD160: static_cast<rmd160_state*>(st)->nblocks = nblocks; break;
    case DIGEST_ALGO_SHA224:
    case DIGEST_ALGO_SHA256: static_cast<sha256_state*>(st)->nblocks = nblocks; break;
    default: static_cast<sha512_state*>(st)->nblocks = nblocks; break;
  }
}

// OpenSSL's bit counter of 512-bit blocks: two 32-bit words.
template <class Ctx>
void set_blocks(Ctx& c, uint64_t nblocks) {
  c.Nl = static_cast<uint32_t>(nblocks * 512);
  c.Nh = static_cast<uint32_t>((nblocks * 512) >> 32);
}
// SHA-512 counts bits of 1024-bit blocks in two 64-bit words.
void set_blocks(SHA512_CTX& c, uint64_t nblocks) {
  c.Nl = nblocks << 10;
  c.Nh = nblocks >> 54;
}

// OpenSSL's digest of the 3-byte `tail` after `nblocks` blocks, with the
// length counter set directly.
template <class Ctx, int (*init)(Ctx*), int (*update)(Ctx*, const void*, size_t),
          int (*final)(unsigned char*, Ctx*)>
void openssl_after_blocks(uint64_t nblocks, const unsigned char* tail, unsigned char* out) {
  Ctx c;
  init(&c);
  set_blocks(c, nblocks);
  update(&c, tail, 3);
  final(out, &c);
}

TEST_F(DigestTest, LengthCounterPastTwoToThe32Blocks) {
  const unsigned char tail[] = "abc";
  struct row {
    int algo;
    uint64_t nblocks;
    void (*reference)(uint64_t nblocks, const unsigned char* tail, unsigned char* out);
  };
  const row rows[] = {
      {DIGEST_ALGO_MD5, (uint64_t{1} << 32) + 3,
       openssl_after_blocks<MD5_CTX, MD5_Init, MD5_Update, MD5_Final>},
      {DIGEST_ALGO_SHA1, (uint64_t{1} << 32) + 3,
       openssl_after_blocks<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final>},
      {DIGEST_ALGO_RIPEMD160, (uint64_t{1} << 32) + 3,
       openssl_after_blocks<RIPEMD160_CTX, RIPEMD160_Init, RIPEMD160_Update, RIPEMD160_Final>},
      {DIGEST_ALGO_SHA256, (uint64_t{1} << 40) + 5,
       openssl_after_blocks<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>},
      {DIGEST_ALGO_SHA512, (uint64_t{1} << 55) + 3,
       openssl_after_blocks<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final>},
  };
  for (const auto& r : rows) {
    unsigned char want[64];
    r.reference(r.nblocks, tail, want);
    md_ptr h(md_open(r.algo, 0));
    set_nblocks(h.get(), r.algo, r.nblocks);
    md_write(h.get(), tail, 3);
    EXPECT_EQ(result(h.get(), r.algo),
              to_hex(want, static_cast<size_t>(md_algo_digest_len(r.algo))))
        << md_algo_name(r.algo);
  }
}

TEST_F(DigestTest, RipemdMixblockAndOneShot) {
  unsigned char out[20];
  rmd160_hash_buffer(out, "abc", 3);
  EXPECT_EQ(to_hex(out, 20), "8EB208F7E05D987A9B044A8E98C6B087F15A0BFC");

  rmd160_state s;
  rmd160_init(&s);
  unsigned char a[64], b[64];
  for (int i = 0; i < 64; i++) a[i] = static_cast<unsigned char>(i);
  std::memcpy(b, a, 64);
  rmd160_mixblock(&s, a);
  rmd160_mixblock(&s, b);  // same block, advanced state
  EXPECT_NE(std::memcmp(a, b, 20), 0);
  for (int i = 20; i < 64; i++) EXPECT_EQ(a[i], i);
  EXPECT_EQ(s.nblocks, 0u);
  EXPECT_EQ(s.count, 0);
  // The first 20 bytes are the chaining words, least significant byte first.
  for (int w = 0; w < 5; w++)
    for (int k = 0; k < 4; k++) EXPECT_EQ(b[4 * w + k], static_cast<unsigned char>(s.h[w] >> (8 * k)));
}

}  // namespace
}  // namespace ovk
