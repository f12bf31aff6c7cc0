// CFB encryption and decryption of 256 MiB with every cipher through the
// handles, and with OpenSSL's libcrypto in the same run where it has the
// cipher; the summary at the end gives ovk's speed as a ratio of OpenSSL's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "runtime/secmem.h"

namespace {

using namespace ovk;

// Registers one handle benchmark per row of the case table and direction, plus a libcrypto one
// where the row names an OpenSSL cipher, with a single iteration each. Both kinds set the same key
// bytes and a zero IV, push the same shared plaintext through in equal calls and store the
// throughput from their own clock in one map. The summary finds the results there by rebuilding
// the same key strings, so it has to run after the benchmarks.
constexpr size_t TOTAL = 256u << 20;  // bytes per measurement
constexpr size_t CHUNK = 64u << 10;   // bytes per call, as a stream filter passes them
// A whole multiple of CHUNK (16 chunks), so a chunk that starts at done % BUFFER never runs past
// the end of the buffer.
constexpr size_t BUFFER = 1u << 20;   // cycled through, so memory speed does not decide

struct cipher_case {
  int algo;
  const char* label;
  const char* openssl;  // NULL: OpenSSL does not have it
};

// Static storage matters: main hands the address of each row to a benchmark that runs only later.
const cipher_case cases[] = {
    {CIPHER_ALGO_AES, "AES-128", "AES-128-CFB"},
    {CIPHER_ALGO_AES192, "AES-192", "AES-192-CFB"},
    {CIPHER_ALGO_AES256, "AES-256", "AES-256-CFB"},
    {CIPHER_ALGO_TWOFISH, "TWOFISH", nullptr},
    {CIPHER_ALGO_BLOWFISH, "BLOWFISH", "BF-CFB"},
    {CIPHER_ALGO_CAST5, "CAST5", "CAST5-CFB"},
    {CIPHER_ALGO_3DES, "3DES", "DES-EDE3-CFB"},
    {CIPHER_ALGO_CAMELLIA128, "CAMELLIA128", "CAMELLIA-128-CFB"},
    {CIPHER_ALGO_CAMELLIA192, "CAMELLIA192", "CAMELLIA-192-CFB"},
    {CIPHER_ALGO_CAMELLIA256, "CAMELLIA256", "CAMELLIA-256-CFB"},
};

// Bytes per second of each run, by "label/direction/who".
std::map<std::string, double> speeds;

// Filled on the first call, which both benchmarks make before their timed loop. The factor 131 is
// odd, so each stretch of 256 bytes holds every byte value once.
std::vector<unsigned char>& buffer() {
  static std::vector<unsigned char> b = [] {
    std::vector<unsigned char> v(BUFFER);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
  }();
  return b;
}

// The decrypt direction also reads the plaintext buffer: CFB has no padding or integrity check, so
// any bytes decrypt at full cost and the output is simply dropped.
void bm_ovk(benchmark::State& state, const cipher_case* c, bool decrypt) {
  std::unique_ptr<cipher_handle, cipher_closer> h(cipher_open(c->algo, CIPHER_MODE_CFB, 1));
  unsigned char key[32], iv[16] = {};
  for (int i = 0; i < 32; i++) key[i] = static_cast<unsigned char>(i * 7 + 1);
  // The key length comes in bits and is passed in bytes: AES-128 takes the first 128 / 8 = 16 of
  // the 32 key bytes, AES-256 takes them all.
  if (cipher_setkey(h.get(), key, cipher_algo_keylen(c->algo) / 8) != 0) {
    state.SkipWithError("key set-up failed");
    return;
  }
  // The IV is one block long, so ciphers with 8-byte blocks such as Blowfish use only half of the
  // array.
  cipher_setiv(h.get(), iv, cipher_algo_blocksize(c->algo));
  auto& buf = buffer();
  std::vector<unsigned char> out(CHUNK);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < TOTAL; done += CHUNK) {
      // With done at 1 MiB + 64 KiB the offset is 64 KiB, the second chunk of the second pass over
      // the buffer.
      const unsigned char* in = buf.data() + done % BUFFER;
      if (decrypt)
        cipher_decrypt(h.get(), out.data(), in, CHUNK);
      else
        cipher_encrypt(h.get(), out.data(), in, CHUNK);
    }
    benchmark::DoNotOptimize(out.data());
    std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
    // The key, for example "AES-128/enc/ovk", must match what print_summary builds. A further run
    // of the same benchmark would overwrite the value.
    speeds[std::string(c->label) + (decrypt ? "/dec" : "/enc") + "/ovk"] = TOTAL / t.count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

void bm_openssl(benchmark::State& state, const cipher_case* c, bool decrypt) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c->openssl, nullptr);
  if (!cipher) {
    state.SkipWithError("OpenSSL does not offer this cipher here");
    return;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char key[32], iv[16] = {};
  for (int i = 0; i < 32; i++) key[i] = static_cast<unsigned char>(i * 7 + 1);
  // Key and IV are set once, before the clock starts, so key set-up is left out of the time as it
  // is in bm_ovk.
  EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, decrypt ? 0 : 1);
  auto& buf = buffer();
  // An update call may in general write up to a block more than it was given; CFB writes exactly
  // its input length, so the extra 32 bytes stay spare.
  std::vector<unsigned char> out(CHUNK + 32);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < TOTAL; done += CHUNK) {
      int n = 0;
      EVP_CipherUpdate(ctx, out.data(), &n, buf.data() + done % BUFFER, static_cast<int>(CHUNK));
    }
    benchmark::DoNotOptimize(out.data());
    std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
    speeds[std::string(c->label) + (decrypt ? "/dec" : "/enc") + "/openssl"] = TOTAL / t.count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

void print_summary() {
  std::printf("\nCFB, 256 MiB per run, MiB/s (ovk / OpenSSL = ratio):\n");
  std::printf("%-12s %-4s %10s %10s %7s\n", "cipher", "dir", "ovk", "OpenSSL", "ratio");
  for (const auto& c : cases) {
    for (const char* dir : {"enc", "dec"}) {
      std::string base = std::string(c.label) + "/" + dir;
      // Looked up with count first, so that a benchmark that did not run reads as 0 and adds no
      // entry to the map.
      double ours = speeds.count(base + "/ovk") ? speeds[base + "/ovk"] / (1 << 20) : 0;
      double theirs = speeds.count(base + "/openssl") ? speeds[base + "/openssl"] / (1 << 20) : 0;
      // No OpenSSL figure means the cipher has no name there, could not be fetched or was filtered
      // out on the command line; dashes then avoid a division by zero.
      if (theirs > 0)
        std::printf("%-12s %-4s %10.1f %10.1f %7.2f\n", c.label, dir, ours, theirs, ours / theirs);
      else
        std::printf("%-12s %-4s %10.1f %10s %7s\n", c.label, dir, ours, "-", "-");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  secmem_init(65536);
  // Blowfish and CAST5 live in OpenSSL's legacy provider.
  OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading any provider explicitly turns off OpenSSL's automatic loading of the default one, so
  // without this line AES and the other non-legacy ciphers could not be fetched.
  OSSL_PROVIDER_load(nullptr, "default");
  for (const auto& c : cases) {
    for (bool decrypt : {false, true}) {
      std::string dir = decrypt ? "decrypt" : "encrypt";
      benchmark::RegisterBenchmark(("ovk/" + std::string(c.label) + "/" + dir).c_str(), bm_ovk, &c,
                                   decrypt)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      if (c.openssl)
        benchmark::RegisterBenchmark(("openssl/" + std::string(c.label) + "/" + dir).c_str(),
                                     bm_openssl, &c, decrypt)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
