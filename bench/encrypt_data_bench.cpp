// The encrypted data packets' cost over their cryptography: 256 MiB written
// through the cipher filter as one type-18 packet (no compression) and read
// back through decrypt_data and the MDC filter, against AES-128 CFB through
// the cipher handle plus SHA-1 over the same bytes, in the same run. The
// summary gives filter time / raw time; the goal is at most 1.2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "crypto/cipher.h"
#include "crypto/md.h"
#include "frontend/services.h"
#include "openpgp/encrypt-data.h"
#include "openpgp/free-packet.h"
#include "openpgp/parse-packet.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/secmem.h"

namespace ovk {

namespace {
unsigned char* reader_buffer = nullptr;
constexpr size_t READ_CHUNK = 64u << 10;
}  // namespace

// The packet loop's place: reads the decrypted stream as a consumer would.
int process_packets(packet_context*, iobuf* a) {
  for (;;) {
    int n = iobuf_read(a, reader_buffer, READ_CHUNK);
    if (n < static_cast<int>(READ_CHUNK)) return 0;
  }
}

}  // namespace ovk

namespace {

using namespace ovk;

constexpr size_t TOTAL = 256u << 20;
constexpr size_t CHUNK = 64u << 10;  // bytes per write, as a stream filter passes them
constexpr size_t BUFFER = 1u << 20;  // plaintext cycled through

// The fastest of the runs of each, so that the load of a shared machine
// decides as little as possible.
std::map<std::string, double> seconds;
constexpr int RUNS = 5;
// The most the packet layer may cost over its cryptography.
constexpr double GOAL = 1.2;

void keep_fastest(const std::string& what, double t) {
  auto it = seconds.find(what);
  if (it == seconds.end() || t < it->second) seconds[what] = t;
}

std::vector<unsigned char>& plaintext() {
  static std::vector<unsigned char> b = [] {
    std::vector<unsigned char> v(BUFFER);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
  }();
  return b;
}

// The packet as written: header, prefix, body, MDC.
std::vector<unsigned char>& packet_bytes() {
  static std::vector<unsigned char> v;
  return v;
}

// Output into memory that is already mapped, so that page faults are not
// counted as the filters' cost.
struct memory_sink {
  std::vector<unsigned char>* out;
  size_t at;
};

int sink_filter(void* ctx, int control, iobuf*, unsigned char* buf, size_t* len) {
  auto* s = static_cast<memory_sink*>(ctx);
  if (control == IOBUFCTRL_FLUSH) {
    if (s->at + *len > s->out->size()) return ERR_FILE_WRITE;
    std::memcpy(s->out->data() + s->at, buf, *len);
    s->at += *len;
  }
  return 0;
}

struct memory_source {
  const std::vector<unsigned char>* in;
  size_t at;
};

int source_filter(void* ctx, int control, iobuf*, unsigned char* buf, size_t* len) {
  auto* s = static_cast<memory_source*>(ctx);
  if (control != IOBUFCTRL_UNDERFLOW) return 0;
  size_t n = std::min(*len, s->in->size() - s->at);
  std::memcpy(buf, s->in->data() + s->at, n);
  s->at += n;
  *len = n;
  return n ? 0 : -1;
}

dek_ptr bench_dek() {
  dek_ptr dek(dek_alloc());
  dek->algo = CIPHER_ALGO_AES;
  dek->keylen = 16;
  for (int i = 0; i < 16; i++) dek->key[i] = static_cast<unsigned char>(i * 7 + 1);
  dek->mdc_wanted = 1;
  return dek;
}

void bm_filters_encrypt(benchmark::State& state) {
  dek_ptr dek = bench_dek();
  auto& buf = plaintext();
  auto& out = packet_bytes();
  out.assign(TOTAL + 64, 0);
  memory_sink sink{&out, 0};
  for (auto _ : state) {
    sink.at = 0;
    iobuf* a = iobuf_temp();
    cipher_filter_context cfx{};
    cfx.dek = dek.get();
    cfx.datalen = TOTAL;
    auto start = std::chrono::steady_clock::now();
    if (iobuf_push_filter(a, sink_filter, &sink) || iobuf_push_filter(a, cipher_filter, &cfx))
      state.SkipWithError("push failed");
    for (size_t done = 0; done < TOTAL; done += CHUNK)
      if (iobuf_write(a, buf.data() + done % BUFFER, CHUNK)) state.SkipWithError("write failed");
    if (iobuf_close(a)) state.SkipWithError("close failed");
    std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
    keep_fastest("filters/enc", t.count());
  }
  out.resize(sink.at);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

void bm_filters_decrypt(benchmark::State& state) {
  dek_ptr dek = bench_dek();
  auto& in = packet_bytes();
  std::vector<unsigned char> reader(READ_CHUNK);
  reader_buffer = reader.data();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    memory_source src{&in, 0};
    iobuf* a = iobuf_temp();
    a->use = IOBUF_USE_INPUT;
    if (iobuf_push_filter(a, source_filter, &src)) state.SkipWithError("push failed");
    packet pkt;
    init_packet(&pkt);
    if (parse_next_packet(a, &pkt) || pkt.pkttype != PKT_ENCRYPTED_MDC)
      state.SkipWithError("no encrypted packet");
    else if (decrypt_data(nullptr, pkt.pkt.encrypted, dek.get()))
      state.SkipWithError("decryption failed");
    free_packet(&pkt);
    (void)iobuf_close(a);
    std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
    keep_fastest("filters/dec", t.count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

// AES-128 CFB and SHA-1 over the same bytes, in the same pieces.
void bm_raw(benchmark::State& state, bool decrypt) {
  dek_ptr dek = bench_dek();
  auto& buf = plaintext();
  std::vector<unsigned char> work(CHUNK);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<cipher_handle, cipher_closer> h(
        cipher_open(CIPHER_ALGO_AES, CIPHER_MODE_CFB, 1));
    if (cipher_setkey(h.get(), dek->key, 16)) state.SkipWithError("key set-up failed");
    cipher_setiv(h.get(), nullptr, 0);
    md_ptr md(md_open(DIGEST_ALGO_SHA1, 0));
    for (size_t done = 0; done < TOTAL; done += CHUNK) {
      std::memcpy(work.data(), buf.data() + done % BUFFER, CHUNK);
      if (decrypt) {
        cipher_decrypt(h.get(), work.data(), work.data(), CHUNK);
        md_write(md.get(), work.data(), CHUNK);
      } else {
        md_write(md.get(), work.data(), CHUNK);
        cipher_encrypt(h.get(), work.data(), work.data(), CHUNK);
      }
    }
    md_final(md.get());
    benchmark::DoNotOptimize(md_read(md.get(), 0));
    std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
    keep_fastest(decrypt ? "raw/dec" : "raw/enc", t.count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

void print_summary() {
  std::printf("\nType 18, AES-128, 256 MiB, fastest of %d runs, seconds:\n", RUNS);
  std::printf("%-4s %8s %8s %7s  (ratio = filters / raw CFB + SHA-1; goal <= %.2f)\n", "dir",
              "filters", "raw", "ratio", GOAL);
  for (const char* dir : {"enc", "dec"}) {
    double f = seconds[std::string("filters/") + dir];
    double r = seconds[std::string("raw/") + dir];
    std::printf("%-4s %8.3f %8.3f %7.2f\n", dir, f, r, r > 0 ? f / r : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  secmem_init(65536);
  // Encryption first: it makes the packet that decryption reads.
  benchmark::RegisterBenchmark("filters/encrypt", bm_filters_encrypt)
      ->Iterations(RUNS)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("filters/decrypt", bm_filters_decrypt)
      ->Iterations(RUNS)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("raw/encrypt", bm_raw, false)
      ->Iterations(RUNS)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("raw/decrypt", bm_raw, true)
      ->Iterations(RUNS)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  return 0;
}
