// What the armor and compression filters cost next to the tools they wrap:
// 256 MiB are armored and dearmored through the armor filter, and coreutils
// `base64` encodes and decodes the same data as a subprocess; the same size
// is deflated at level 6 and inflated through the compression filter, and
// by zlib's API directly. Every round runs each variant once; the summary
// prints the medians and the ratios. Goals: armor within 1.5 times
// base64's time, compression within 1.1 times raw zlib.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "frontend/services.h"
#include "openpgp/armor.h"
#include "openpgp/compress.h"
#include "runtime/iobuf.h"

namespace {

constexpr size_t kSize = size_t{256} << 20;
constexpr unsigned kChunk = 8192;
constexpr int kRounds = 3;
constexpr double kArmorLimit = 1.5;
constexpr double kCompressLimit = 1.1;
constexpr int kLevel = 6;

std::string dir, raw_file, armored_file, b64_file;
std::vector<unsigned char> text_data, compressed_data;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void write_file(const std::string& name, const unsigned char* p, size_t n) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, p, n) != static_cast<ssize_t>(n) || ::close(fd)) std::abort();
}

void setup() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/ovk-bench-XXXXXX";
  if (!mkdtemp(templ.data())) std::abort();
  dir = templ;
  raw_file = dir + "/raw";
  armored_file = dir + "/armored";
  b64_file = dir + "/b64";
  // Random bytes for the armor (radix-64 does not care), text-like bytes
  // for compression, where the deflater has matches to find.
  std::vector<unsigned char> random(kSize);
  uint32_t x = 12345;
  for (auto& b : random) b = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 24);
  write_file(raw_file, random.data(), random.size());
  static const char* words[] = {"the ", "key ", "ring ", "signature ", "of ", "a ", "message ",
                                "packet ", "trust ", "\n", "armor ", "0x1F2E ", "subkey ", "user "};
  text_data.reserve(kSize);
  while (text_data.size() < kSize) {
    const char* w = words[(x = x * 1103515245 + 12345) >> 28 & 0xf ? (x >> 20) % 14 : 9];
    for (const char* p = w; *p && text_data.size() < kSize; p++) text_data.push_back(*p);
  }
}

void ovk_armor() {
  ovk::iobuf* in = ovk::iobuf_open(raw_file.c_str());
  ovk::iobuf* out = ovk::iobuf_create(armored_file.c_str());
  ovk::armor_context ctx{};
  if (!in || !out || ovk::push_armor_filter(&ctx, out)) std::abort();
  static unsigned char buf[kChunk];
  for (int n; (n = ovk::iobuf_read(in, buf, sizeof buf)) > 0;)
    if (ovk::iobuf_write(out, buf, static_cast<unsigned>(n))) std::abort();
  if (ovk::iobuf_close(in) || ovk::iobuf_close(out)) std::abort();
  (void)ovk::fd_cache_invalidate(nullptr);  // dropping the cache cannot fail in a way that matters here
}

void ovk_dearmor() {
  ovk::iobuf* in = ovk::iobuf_open(armored_file.c_str());
  ovk::iobuf* out = ovk::iobuf_create("/dev/null");
  ovk::armor_context ctx{};
  if (!in || !out || ovk::push_armor_filter(&ctx, in)) std::abort();
  static unsigned char buf[kChunk];
  size_t total = 0;
  for (int n; (n = ovk::iobuf_read(in, buf, sizeof buf)) > 0; total += static_cast<size_t>(n))
    if (ovk::iobuf_write(out, buf, static_cast<unsigned>(n))) std::abort();
  if (ovk::iobuf_close(in) || ovk::iobuf_close(out) || total != kSize) std::abort();
  (void)ovk::fd_cache_invalidate(nullptr);  // dropping the cache cannot fail in a way that matters here
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str())) std::abort();
}

void base64_encode() { run("base64 < " + raw_file + " > " + b64_file); }
void base64_decode() { run("base64 -d < " + b64_file + " > /dev/null"); }

// Compression from memory to nothing, 8 KiB at a time on both sides.
void ovk_deflate() {
  ovk::iobuf* out = ovk::iobuf_create("/dev/null");
  ovk::compress_context zfx{};
  if (!out || ovk::push_compress_filter(out, &zfx, ovk::COMPRESS_ALGO_ZLIB)) std::abort();
  for (size_t i = 0; i < text_data.size(); i += kChunk)
    if (ovk::iobuf_write(out, text_data.data() + i,
                         static_cast<unsigned>(std::min<size_t>(kChunk, text_data.size() - i))))
      std::abort();
  if (ovk::iobuf_close(out)) std::abort();
}

void ovk_inflate() {
  ovk::iobuf* in = ovk::iobuf_temp_with_content(compressed_data.data() + 2, compressed_data.size() - 2);
  in->use = ovk::IOBUF_USE_INPUT;
  ovk::compress_context zfx{};
  if (ovk::push_compress_filter(in, &zfx, ovk::COMPRESS_ALGO_ZLIB)) std::abort();
  static unsigned char buf[kChunk];
  size_t total = 0;
  for (int n; (n = ovk::iobuf_read(in, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
  if (ovk::iobuf_close(in) || total != kSize) std::abort();
}

// With `keep`, the stream is kept (after two bytes for the packet header)
// for the inflaters; the timed runs discard it, as ovk's does.
void zlib_deflate_into(bool keep) {
  z_stream zs{};
  if (deflateInit(&zs, kLevel) != Z_OK) std::abort();
  static unsigned char out[kChunk];
  if (keep) compressed_data.assign(2, 0);
  for (size_t i = 0; i <= text_data.size(); i += kChunk) {
    size_t n = std::min<size_t>(kChunk, text_data.size() - i);
    zs.next_in = text_data.data() + i;
    zs.avail_in = static_cast<uInt>(n);
    int flush = i + n >= text_data.size() ? Z_FINISH : Z_NO_FLUSH;
    int zrc;
    do {
      zs.next_out = out;
      zs.avail_out = sizeof out;
      zrc = deflate(&zs, flush);
      if (keep) compressed_data.insert(compressed_data.end(), out, out + (sizeof out - zs.avail_out));
    } while (zs.avail_in || (flush == Z_FINISH && zrc != Z_STREAM_END));
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&zs);
}

void zlib_deflate() { zlib_deflate_into(false); }

void zlib_inflate() {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) std::abort();
  zs.next_in = compressed_data.data() + 2;
  zs.avail_in = static_cast<uInt>(compressed_data.size() - 2);
  static unsigned char out[kChunk];
  size_t total = 0;
  int zrc;
  do {
    zs.next_out = out;
    zs.avail_out = sizeof out;
    zrc = inflate(&zs, Z_NO_FLUSH);
    total += sizeof out - zs.avail_out;
  } while (zrc == Z_OK);
  inflateEnd(&zs);
  if (zrc != Z_STREAM_END || total != kSize) std::abort();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct variant {
  const char* name;
  std::function<void()> fn;
  std::vector<double> times;
};

}  // namespace

int main() {
  ovk::opt.no_version = 1;
  ovk::opt.compress_level = kLevel;
  setup();
  zlib_deflate_into(true);
  std::vector<variant> v = {
      {"ovk armor", ovk_armor, {}},       {"base64 encode", base64_encode, {}},
      {"ovk dearmor", ovk_dearmor, {}},   {"base64 decode", base64_decode, {}},
      {"ovk deflate 6", ovk_deflate, {}}, {"zlib deflate 6", zlib_deflate, {}},
      {"ovk inflate", ovk_inflate, {}},   {"zlib inflate", zlib_inflate, {}},
  };
  for (int r = 0; r < kRounds; r++)
    for (auto& x : v) {
      double t0 = now();
      x.fn();
      x.times.push_back(now() - t0);
    }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("%d rounds over %.0f MiB (medians)\n", kRounds, mib);
  for (auto& x : v)
    std::printf("  %-16s %8.1f ms  %8.1f MiB/s\n", x.name, median(x.times) * 1e3,
                mib / median(x.times));
  auto ratio = [&](int a, int b) { return median(v[a].times) / median(v[b].times); };
  double armor = (median(v[0].times) + median(v[2].times)) / (median(v[1].times) + median(v[3].times));
  double deflate = ratio(4, 5), inflate = ratio(6, 7);
  std::printf("armor + dearmor / base64 both ways: %.3f (limit %.2f) %s\n", armor, kArmorLimit,
              armor <= kArmorLimit ? "PASS" : "FAIL");
  std::printf("  armor %.3f, dearmor %.3f\n", ratio(0, 1), ratio(2, 3));
  std::printf("deflate / zlib: %.3f (limit %.2f) %s\n", deflate, kCompressLimit,
              deflate <= kCompressLimit ? "PASS" : "FAIL");
  std::printf("inflate / zlib: %.3f (limit %.2f) %s\n", inflate, kCompressLimit,
              inflate <= kCompressLimit ? "PASS" : "FAIL");
  return armor <= kArmorLimit && deflate <= kCompressLimit && inflate <= kCompressLimit ? 0 : 1;
}
