// The compression filter: ZIP and ZLIB written (checked with zlib itself)
// and read back in every chunking, the peers' compressed messages,
// bodies of known length with padding and a packet after them, truncated
// and corrupt streams, the write failure of the header, the
// level option and the nesting limit.
#include "openpgp/compress.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <string>

#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/parse-packet.h"
#include "runtime/errors.h"
#include "tests/openpgp/filter_util.h"
#include "tests/support/capture.h"
#include "tests/support/script_filter.h"

namespace ovk {
namespace {

using test::chunker;
using test::fd_capture;

class CompressTest : public test::filter_fixture {};

// A compressed packet of `data`, written in the pieces `cut` chooses.
std::string compress_packet(const std::string& data, int algo, chunker cut = chunker()) {
  iobuf* out = iobuf_temp();
  compress_context zfx{};
  EXPECT_EQ(push_compress_filter(out, &zfx, algo), 0);
  for (size_t i = 0; i < data.size();) {
    size_t k = cut.next(data.size() - i);
    EXPECT_EQ(iobuf_write(out, data.data() + i, static_cast<unsigned>(k)), 0);
    i += k;
  }
  if (algo) {
    EXPECT_EQ(pop_filter(out, compress_filter), 0);
  }
  std::string bytes(data.size() + 100000, '\0');
  bytes.resize(iobuf_temp_to_buffer(out, bytes.data(), bytes.size()));
  EXPECT_EQ(iobuf_close(out), 0);
  return bytes;
}

// zlib's own inflation of a body: raw for ZIP, zlib format for ZLIB.
std::string zlib_inflate(const std::string& body, int algo) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, algo == COMPRESS_ALGO_ZIP ? -15 : 15), Z_OK);
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  int zrc;
  do {
    unsigned char buf[4096];
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    zrc = inflate(&zs, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - zs.avail_out);
  } while (zrc == Z_OK);
  EXPECT_EQ(zrc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

struct inflated {
  std::string bytes;
  int rc = 0;        // of process_compressed_packet
  bool error = false;  // the stream's error flag after reading
  int algo = -1;
};

struct read_args {
  inflated* r;
  chunker cut;
};

int read_all(iobuf* stream, void* arg) {
  auto* a = static_cast<read_args*>(arg);
  a->r->bytes = test::read_to_end(stream, a->cut);
  a->r->error = stream->error;
  return 0;
}

// Parses the compressed packet at the start of `packet_bytes` and reads its
// contents; the record below delivers the bytes in `cut`'s pieces.
inflated read_packet(const std::string& packet_bytes, chunker cut = chunker()) {
  inflated r;
  test::script_filter below;
  iobuf* in = test::cut_input(packet_bytes, &below, cut);
  packet pkt;
  init_packet(&pkt);
  EXPECT_EQ(parse_next_packet(in, &pkt), 0);
  EXPECT_EQ(pkt.pkttype, PKT_COMPRESSED);
  if (pkt.pkttype == PKT_COMPRESSED) {
    r.algo = pkt.pkt.compressed->algorithm;
    read_args args{&r, cut};
    r.rc = process_compressed_packet(nullptr, pkt.pkt.compressed, read_all, &args);
    EXPECT_EQ(pkt.pkt.compressed->source, nullptr);
  }
  free_packet(&pkt);
  (void)iobuf_close(in);
  return r;
}

TEST_F(CompressTest, WrittenStreamsAreWhatZlibReads) {
  std::string data = test::random_bytes(3000, 1) + std::string(50000, 'a') + "end";
  for (int algo : {COMPRESS_ALGO_ZIP, COMPRESS_ALGO_ZLIB}) {
    std::string whole = compress_packet(data, algo);
    // Old-format header of indeterminate length, then the algorithm.
    ASSERT_GT(whole.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(whole[0]), 0xa3);
    EXPECT_EQ(whole[1], algo);
    EXPECT_LT(whole.size(), data.size() / 2);
    EXPECT_EQ(zlib_inflate(whole.substr(2), algo), data);
    for (const auto& cut : test::all_chunkings())
      EXPECT_EQ(compress_packet(data, algo, cut), whole) << cut.name();
  }
  // A negative algorithm is ZIP; 0 pushes nothing.
  EXPECT_EQ(compress_packet(data, -1), compress_packet(data, COMPRESS_ALGO_ZIP));
  EXPECT_EQ(compress_packet(data, COMPRESS_ALGO_NONE), data);
}

TEST_F(CompressTest, ReadBackInEveryChunking) {
  for (size_t n : {0u, 1u, 2047u, 2048u, 9000u, 70000u}) {
    std::string data = test::random_bytes(n / 2, static_cast<uint32_t>(n)) + std::string(n - n / 2, 'q');
    for (int algo : {COMPRESS_ALGO_ZIP, COMPRESS_ALGO_ZLIB}) {
      std::string pkt = compress_packet(data, algo);
      for (const auto& cut : test::all_chunkings()) {
        inflated r = read_packet(pkt, cut);
        EXPECT_EQ(r.rc, 0);
        EXPECT_FALSE(r.error) << n << " " << algo << " " << cut.name();
        EXPECT_EQ(r.bytes, data) << n << " " << algo << " " << cut.name();
      }
    }
  }
}

TEST_F(CompressTest, EmptyOutputIsAWholeStream) {
  for (int algo : {COMPRESS_ALGO_ZIP, COMPRESS_ALGO_ZLIB}) {
    std::string pkt = compress_packet("", algo);
    EXPECT_EQ(zlib_inflate(pkt.substr(2), algo), "");
    EXPECT_EQ(read_packet(pkt).bytes, "");
  }
}

TEST_F(CompressTest, PeersCompressedMessages) {
  for (const char* name : {"js-signed-zip.pgp", "js-signed-zlib.pgp"}) {
    std::string pkt = test::read_file(test::data_path(std::string("interop/") + name));
    int algo = std::string(name).find("zlib") != std::string::npos ? 2 : 1;
    for (const auto& cut : test::all_chunkings()) {
      inflated r = read_packet(pkt, cut);
      EXPECT_EQ(r.algo, algo);
      EXPECT_FALSE(r.error) << name;
      ASSERT_GT(r.bytes.size(), 2u);
      // A one-pass signature packet starts the signed message.
      EXPECT_EQ(static_cast<unsigned char>(r.bytes[0]), 0xc4) << name;
      // Skip the packet header of the peer (new format, one- or two-byte length).
      size_t hdr = static_cast<unsigned char>(pkt[1]) < 192 ? 2 : 3;
      EXPECT_EQ(r.bytes, zlib_inflate(pkt.substr(hdr + 1), algo)) << name << " " << cut.name();
    }
  }
}

// A new-format packet header of tag 8 with a five-byte length.
std::string known_length_header(size_t body_len) {
  std::string h("\xc8\xff", 2);
  for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>((body_len >> shift) & 0xff);
  return h;
}

const std::string marker_packet("\xa8\x03PGP", 5);

// Reads the compressed packet at the start of `bytes` and then the packet
// after it, which must be whole: the inflated bytes, the result of the
// compressed packet and the type of the next packet (or the parse error).
struct then_next {
  inflated r;
  int next = 0;
};
int read_to_short_read(iobuf* stream, void* arg) {
  auto* a = static_cast<read_args*>(arg);
  a->r->bytes = test::read_to_short_read(stream, a->cut);
  a->r->error = stream->error;
  return 0;
}

then_next read_packet_then_next(const std::string& bytes, chunker cut) {
  then_next t;
  test::script_filter below;
  iobuf_ptr in(test::cut_input(bytes, &below, cut));
  packet pkt;
  init_packet(&pkt);
  EXPECT_EQ(parse_next_packet(in.get(), &pkt), 0);
  if (pkt.pkttype == PKT_COMPRESSED) {
    read_args args{&t.r, cut};
    t.r.rc = process_compressed_packet(nullptr, pkt.pkt.compressed, read_to_short_read, &args);
  }
  free_packet(&pkt);
  int rc = parse_next_packet(in.get(), &pkt);
  t.next = rc ? rc : pkt.pkttype;
  free_packet(&pkt);
  return t;
}

TEST_F(CompressTest, KnownLengthBodiesEndAtTheirLength) {
  // Senders may pad after the end of the compressed stream inside a packet
  // of known length; padding longer than the input buffer used to be read
  // as packets, and the read-ahead ate the start of the next packet.
  std::string data = test::random_bytes(30000, 7) + std::string(40000, 'z');
  for (int algo : {COMPRESS_ALGO_ZIP, COMPRESS_ALGO_ZLIB}) {
    std::string stream = compress_packet(data, algo).substr(2);
    for (size_t pad : {size_t{0}, size_t{1}, size_t{100}, size_t{COMPRESS_INBUF_SIZE} * 2 + 5}) {
      std::string body = std::string(1, static_cast<char>(algo)) + stream + std::string(pad, '\x5d');
      std::string bytes = known_length_header(body.size()) + body + marker_packet;
      for (const auto& cut : test::all_chunkings()) {
        then_next t = read_packet_then_next(bytes, cut);
        EXPECT_EQ(t.r.rc, 0);
        EXPECT_FALSE(t.r.error) << algo << " " << pad << " " << cut.name();
        EXPECT_EQ(t.r.bytes.size(), data.size()) << algo << " " << pad << " " << cut.name();
        EXPECT_TRUE(t.r.bytes == data) << algo << " " << pad << " " << cut.name();
        EXPECT_EQ(t.next, PKT_MARKER) << algo << " " << pad << " " << cut.name();
      }
    }
    // A length that ends inside the stream ends the compressed data there;
    // the next packet is not read as its rest.
    std::string body = std::string(1, static_cast<char>(algo)) + stream.substr(0, stream.size() / 2);
    fd_capture err(2);
    then_next t = read_packet_then_next(known_length_header(body.size()) + body + marker_packet,
                                        chunker());
    std::string log = err.release();
    EXPECT_TRUE(t.r.error);
    EXPECT_NE(log.find("compressed data ended early"), std::string::npos) << log;
    EXPECT_EQ(t.r.bytes, data.substr(0, t.r.bytes.size()));
  }
}

TEST_F(CompressTest, RefusedKnownLengthBodiesArePassedOver) {
  // An unknown algorithm, and a packet freed without being processed (as
  // the packet loop does with algorithm 0): the next packet is read.
  std::string body("\x07not deflate at all", 19);
  std::string bytes = known_length_header(body.size()) + body + marker_packet;
  then_next t = read_packet_then_next(bytes, chunker());
  EXPECT_EQ(t.r.rc, ERR_UNKNOWN_COMPRESS_ALGORITHM);
  EXPECT_EQ(t.next, PKT_MARKER);

  body[0] = COMPRESS_ALGO_NONE;
  iobuf_ptr in(test::memory_input(known_length_header(body.size()) + body + marker_packet));
  packet pkt;
  init_packet(&pkt);
  ASSERT_EQ(parse_next_packet(in.get(), &pkt), 0);
  EXPECT_EQ(pkt.pkttype, PKT_COMPRESSED);
  free_packet(&pkt);
  ASSERT_EQ(parse_next_packet(in.get(), &pkt), 0);
  EXPECT_EQ(pkt.pkttype, PKT_MARKER);
  free_packet(&pkt);
}

TEST_F(CompressTest, TruncatedAndCorruptStreamsAreErrors) {
  std::string data = test::random_bytes(20000, 2);
  for (int algo : {COMPRESS_ALGO_ZIP, COMPRESS_ALGO_ZLIB}) {
    std::string pkt = compress_packet(data, algo);
    for (size_t cut_at : {pkt.size() - 1, pkt.size() - 4, pkt.size() / 2, size_t{3}}) {
      fd_capture err(2);
      inflated r = read_packet(pkt.substr(0, cut_at));
      std::string log = err.release();
      EXPECT_TRUE(r.error) << algo << " " << cut_at;
      EXPECT_NE(log.find("compressed data ended early"), std::string::npos) << log;
      // What came before the cut is delivered.
      EXPECT_EQ(r.bytes, data.substr(0, r.bytes.size()));
      if (cut_at > pkt.size() / 2) {
        EXPECT_GT(r.bytes.size(), data.size() / 3);
      }
    }
    std::string bad = pkt;
    for (size_t i = 2 + 20; i < 2 + 60; i++) bad[i] = static_cast<char>(~bad[i]);
    fd_capture err(2);
    inflated r = read_packet(bad);
    std::string log = err.release();
    EXPECT_TRUE(r.error);
    EXPECT_NE(log.find("zlib inflate problem: "), std::string::npos) << log;
    EXPECT_NE(r.bytes, data);
  }
}

TEST_F(CompressTest, FailedHeaderWriteIsAWriteError) {
  iobuf* out = iobuf_temp();
  test::script_filter below;
  below.fail_flush_at = 1;
  ASSERT_EQ(iobuf_push_filter(out, test::script_filter_fn, &below), 0);
  std::string fill(IOBUF_BUFFER_SIZE, 'f');
  ASSERT_EQ(iobuf_write(out, fill.data(), static_cast<unsigned>(fill.size())), 0);
  compress_context zfx{};
  zfx.algo = COMPRESS_ALGO_ZLIB;
  unsigned char data[] = "data";
  size_t len = 4;
  fd_capture err(2);
  EXPECT_EQ(compress_filter(&zfx, IOBUFCTRL_FLUSH, out, data, &len), ERR_FILE_WRITE);
  EXPECT_NE(err.release().find("build_packet(PKT_COMPRESSED) failed"), std::string::npos);
  EXPECT_EQ(compress_filter(&zfx, IOBUFCTRL_FREE, out, nullptr, &len), 0);
  (void)iobuf_cancel(out);  // the failed stream is thrown away
}

TEST_F(CompressTest, InvalidLevelsUseTheDefault) {
  std::string data = test::random_bytes(1000, 3) + std::string(10000, 'z');
  opt.compress_level = -1;
  std::string def = compress_packet(data, COMPRESS_ALGO_ZLIB);
  for (int level : {0, 10}) {
    opt.compress_level = level;
    fd_capture err(2);
    EXPECT_EQ(compress_packet(data, COMPRESS_ALGO_ZLIB), def);
    EXPECT_NE(err.release().find("invalid compression level; using default level"),
              std::string::npos);
  }
  opt.compress_level = 1;
  std::string fast = compress_packet(data, COMPRESS_ALGO_ZLIB);
  EXPECT_NE(fast, def);
  EXPECT_EQ(zlib_inflate(fast.substr(2), COMPRESS_ALGO_ZLIB), data);
}

TEST_F(CompressTest, UnknownAlgorithmIsRefusedBeforeAnyPush) {
  iobuf_ptr in(test::memory_input("x"));
  compressed cd{};
  cd.algorithm = 3;
  cd.source = in.get();
  EXPECT_EQ(process_compressed_packet(nullptr, &cd, read_all, nullptr),
            ERR_UNKNOWN_COMPRESS_ALGORITHM);
  EXPECT_EQ(in->filter, nullptr);
  EXPECT_EQ(cd.source, nullptr);
}

[[maybe_unused]] int read_nothing(iobuf*, void*) { return 0; }  // unused under the sanitizers

TEST_F(CompressTest, UncompressedPacketsReadTheStreamAsIs) {
  // Algorithm 0: no filter, and no context left behind.
  iobuf_ptr in(test::memory_input("plain bytes"));
#if !defined(__SANITIZE_ADDRESS__)
  {
    compressed cd{};
    cd.source = in.get();
    size_t before = mallinfo2().uordblks;
    EXPECT_EQ(process_compressed_packet(nullptr, &cd, read_nothing, nullptr), 0);
    EXPECT_EQ(mallinfo2().uordblks, before);
  }
#endif
  compressed cd{};
  cd.algorithm = COMPRESS_ALGO_NONE;
  cd.source = in.get();
  inflated r;
  read_args args{&r, chunker()};
  EXPECT_EQ(process_compressed_packet(nullptr, &cd, read_all, &args), 0);
  EXPECT_EQ(r.bytes, "plain bytes");
}

// A stand-in for the packet loop: reads the next packet and goes into it
// when it is compressed, as process_packets does.
struct nest_args {
  int deepest = 0;
  int depth = 0;
  int literal_rc = -100;
};

int nested_loop(iobuf* stream, void* arg) {
  auto* a = static_cast<nest_args*>(arg);
  a->depth++;
  if (a->depth > a->deepest) a->deepest = a->depth;
  packet pkt;
  init_packet(&pkt);
  int rc = parse_next_packet(stream, &pkt);
  if (!rc && pkt.pkttype == PKT_COMPRESSED)
    rc = process_compressed_packet(nullptr, pkt.pkt.compressed, nested_loop, arg);
  else if (!rc)
    a->literal_rc = pkt.pkttype;
  free_packet(&pkt);
  a->depth--;
  return rc;
}

TEST_F(CompressTest, NestingIsLimited) {
  // A marker packet at the bottom of `levels` compressed packets.
  auto nested = [](int levels) {
    std::string s("\xa8\x03PGP", 5);
    for (int i = 0; i < levels; i++) s = compress_packet(s, i % 2 ? COMPRESS_ALGO_ZIP : COMPRESS_ALGO_ZLIB);
    return s;
  };
  {
    iobuf_ptr in(test::memory_input(nested(COMPRESS_MAX_NESTING)));
    nest_args a;
    EXPECT_EQ(nested_loop(in.get(), &a), 0);
    EXPECT_EQ(a.literal_rc, PKT_MARKER);
    EXPECT_EQ(a.deepest, COMPRESS_MAX_NESTING + 1);
  }
  {
    iobuf_ptr in(test::memory_input(nested(COMPRESS_MAX_NESTING + 1)));
    nest_args a;
    fd_capture err(2);
    EXPECT_EQ(nested_loop(in.get(), &a), ERR_INVALID_PACKET);
    EXPECT_NE(err.release().find("compressed packets nested too deeply"), std::string::npos);
    EXPECT_EQ(a.literal_rc, -100);
  }
  // Far deeper input is refused the same way, without exhausting the stack.
  {
    iobuf_ptr in(test::memory_input(nested(200)));
    nest_args a;
    fd_capture err(2);
    EXPECT_EQ(nested_loop(in.get(), &a), ERR_INVALID_PACKET);
    EXPECT_EQ(a.deepest, COMPRESS_MAX_NESTING + 1);
  }
}

}  // namespace
}  // namespace ovk
