// Parsing a key ring and writing it back must cost time linear in the ring:
// rings of 2,500 and 10,000 keys (made at start from the peers' certificates,
// each copy with its own creation times) are read plainly, parsed, written
// from records parsed before, and parsed and written back to a file. The summary prints packets per second,
// the cost per packet of both sizes and the ratio to the plain read; the
// cost per packet of the large ring must stay within twice that of the
// small one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "openpgp/build-packet.h"
#include "openpgp/free-packet.h"
#include "openpgp/parse-packet.h"
#include "runtime/iobuf.h"
#include "runtime/secmem.h"

namespace {

using namespace ovk;

constexpr double kLimit = 2.0;
constexpr int kSizes[] = {2500, 10000};
const char* const kCerts[] = {"js-alice.cert", "js-bob.cert", "sq-carol.cert", "sq-dave.cert"};

std::string workdir;
std::map<int, std::string> rings;      // file by key count
std::map<int, long> packet_counts;     // by key count
std::map<int, std::vector<packet>> parsed;  // every packet of each ring, by key count
std::map<std::string, std::map<int, std::vector<double>>> times;  // by benchmark, key count

void fail(const char* what) {
  std::fprintf(stderr, "ring_bench: %s\n", what);
  std::exit(1);
}

// Every packet of a file as records.
std::vector<packet> read_cert(const std::string& path) {
  iobuf_ptr inp(iobuf_open(path.c_str()));
  if (!inp) fail(("cannot open " + path).c_str());
  std::vector<packet> out;
  for (;;) {
    packet pkt;
    init_packet(&pkt);
    int rc = parse_packet(inp.get(), &pkt, PARSE_ALL, nullptr, nullptr, nullptr, 0, "bench",
                          __FILE__, __LINE__);
    if (rc == -1) break;
    if (rc) fail("a certificate or ring does not parse");
    out.push_back(pkt);
  }
  return out;
}

// A ring of n keys: the certificates in turn, each copy's keys created a
// second later than the copy before.
void make_ring(int n, const std::vector<std::vector<packet>>& certs) {
  std::string name = workdir + "/ring-" + std::to_string(n) + ".ovk";
  iobuf* out = iobuf_create(name.c_str());
  if (!out) fail("cannot create the ring");
  long count = 0;
  for (int k = 0; k < n; k++) {
    for (const packet& src : certs[k % certs.size()]) {
      packet p = src;
      public_key pk;
      if (p.pkttype == PKT_PUBLIC_KEY || p.pkttype == PKT_PUBLIC_SUBKEY) {
        pk = *src.pkt.public_key;
        pk.created += static_cast<uint32_t>(k);
        p.pkt.public_key = &pk;
      }
      if (build_packet(out, &p)) fail("cannot write the ring");
      count++;
    }
  }
  if (iobuf_close(out)) fail("cannot close the ring");
  rings[n] = name;
  packet_counts[n] = count;
}

void setup() {
  secmem_init(32768);
  char tmpl[] = "/tmp/ovk-ring-bench-XXXXXX";
  if (!mkdtemp(tmpl)) fail("cannot make a temporary directory");
  workdir = tmpl;
  std::vector<std::vector<packet>> certs;
  for (const char* c : kCerts)
    certs.push_back(read_cert(std::string(OVK_TEST_DATA_DIR) + "/interop/" + c));
  for (int n : kSizes) make_ring(n, certs);
  for (auto& cert : certs)
    for (packet& p : cert) free_packet(&p);
  for (int n : kSizes) parsed[n] = read_cert(rings[n]);
}

void teardown() {
  for (auto& [n, packets] : parsed)
    for (packet& p : packets) free_packet(&p);
  for (auto& [n, name] : rings) std::remove(name.c_str());
  std::remove((workdir + "/out.ovk").c_str());
  rmdir(workdir.c_str());
}

void plain_read(const std::string& name) {
  iobuf_ptr inp(iobuf_open(name.c_str()));
  static char buf[IOBUF_BUFFER_SIZE];
  long total = 0;
  for (int k; (k = iobuf_read(inp.get(), buf, sizeof buf)) > 0;) total += k;
  benchmark::DoNotOptimize(total);
}

// Parses every packet, and with `out` writes it back; the number parsed.
long parse_ring(const std::string& name, iobuf* out) {
  iobuf_ptr inp(iobuf_open(name.c_str()));
  long count = 0;
  for (;;) {
    packet pkt;
    init_packet(&pkt);
    int rc = parse_packet(inp.get(), &pkt, PARSE_ALL, nullptr, nullptr, nullptr, 0, "bench",
                          __FILE__, __LINE__);
    packet_payload_guard guard(&pkt);
    if (rc == -1) break;
    if (rc) fail("the ring does not parse");
    if (pkt.pkttype == PKT_PUBLIC_KEY) benchmark::DoNotOptimize(pkt.pkt.public_key->created);
    if (out && build_packet(out, &pkt)) fail("cannot write the ring back");
    count++;
  }
  return count;
}

template <typename F>
void timed(benchmark::State& state, const char* label, F&& body) {
  int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    body(rings[n]);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(t);
    times[label][n].push_back(t);
  }
  state.counters["packets/s"] = benchmark::Counter(
      static_cast<double>(packet_counts[n]) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_PlainRead(benchmark::State& state) { timed(state, "read", plain_read); }

void BM_Parse(benchmark::State& state) {
  timed(state, "parse", [](const std::string& name) {
    benchmark::DoNotOptimize(parse_ring(name, nullptr));
  });
}

void BM_ParseWrite(benchmark::State& state) {
  timed(state, "parse+write", [](const std::string& name) {
    iobuf* out = iobuf_create((workdir + "/out.ovk").c_str());
    if (!out) fail("cannot create the output");
    benchmark::DoNotOptimize(parse_ring(name, out));
    if (iobuf_close(out)) fail("cannot close the output");
  });
}

// Writing alone: the records parsed at start, written to a file.
void BM_Write(benchmark::State& state) {
  timed(state, "write", [](const std::string& name) {
    iobuf* out = iobuf_create((workdir + "/out.ovk").c_str());
    if (!out) fail("cannot create the output");
    for (auto& [n, file] : rings) {
      if (file != name) continue;
      for (packet& p : parsed[n])
        if (build_packet(out, &p)) fail("cannot write the ring back");
    }
    if (iobuf_close(out)) fail("cannot close the output");
  });
}

#define RING_SIZES ->Arg(2500)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_PlainRead) RING_SIZES;
BENCHMARK(BM_Parse) RING_SIZES;
BENCHMARK(BM_ParseWrite) RING_SIZES;
BENCHMARK(BM_Write) RING_SIZES;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  setup();
  ovk::bench::run_interleaved(argc, argv, nullptr);
  benchmark::Shutdown();
  teardown();
  for (const char* label : {"read", "parse", "write", "parse+write"})
    if (times[label].size() < 2) return 0;
  std::printf("\n");
  bool ok = true;
  for (const char* label : {"parse", "write", "parse+write"}) {
    double base = median(times[label][kSizes[0]]) / static_cast<double>(packet_counts[kSizes[0]]);
    for (int n : kSizes) {
      double t = median(times[label][n]);
      double per = t / static_cast<double>(packet_counts[n]);
      double read = median(times["read"][n]);
      if (n != kSizes[0]) ok &= per <= kLimit * base;
      std::printf("%-11s %5d keys, %6ld packets: %8.2f ms, %9.0f packets/s, %6.0f ns per packet, "
                  "%5.1f times the plain read (%.2f ms)\n",
                  label, n, packet_counts[n], t * 1e3, static_cast<double>(packet_counts[n]) / t,
                  per * 1e9, t / read, read * 1e3);
    }
  }
  std::printf("cost per packet of %d keys at most %.1f times that of %d keys: %s\n", kSizes[1],
              kLimit, kSizes[0], ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
