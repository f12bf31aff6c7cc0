// Parse and write back every file the interop peers made (keys,
// certificates, signatures, messages; armored ones decoded first), then compare the two streams packet
// by packet: bodies byte for byte, headers by the writer's rules. The
// bodies of compressed and encrypted packets are not serialised by the
// writer; they are copied through after its header and leading bytes.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "openpgp/build-packet.h"
#include "openpgp/free-packet.h"
#include "openpgp/parse-packet.h"
#include "runtime/logger.h"
#include "tests/support/capture.h"
#include "tests/support/dearmor.h"
#include "tests/support/script_filter.h"
#include "tests/support/packet_fixture.h"
#include "tests/fuzz/build_packet_check.h"

namespace ovk {
namespace {

using namespace test;

// One packet as it stands in a stream, split without the parser.
struct raw_packet {
  size_t offset;
  int type;
  bool new_form;
  bool partial;        // new form, partial body lengths
  bool indeterminate;  // old form, length type 3
  std::string header;  // CTB and length bytes (the first length only when partial)
  std::string body;    // the whole body, partial chunks joined
};

// Splits `data`; false with a reason when it does not parse as packets.
bool split_packets(const std::string& data, std::vector<raw_packet>* out, std::string* why) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  size_t p = 0;
  while (p < data.size()) {
    raw_packet r{p, 0, false, false, false, "", ""};
    unsigned ctb = byte(p);
    if (!(ctb & 0x80)) {
      *why = "no CTB at offset " + std::to_string(p);
      return false;
    }
    r.new_form = ctb & 0x40;
    size_t q = p + 1;
    auto new_length = [&](size_t& at, uint64_t* len, bool* partial) {
      if (at >= data.size()) return false;
      unsigned c = byte(at++);
      *partial = false;
      if (c < 192) {
        *len = c;
      } else if (c < 224) {
        if (at >= data.size()) return false;
        *len = ((c - 192) << 8) + byte(at++) + 192;
      } else if (c == 255) {
        if (at + 4 > data.size()) return false;
        *len = (uint64_t{byte(at)} << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
        at += 4;
      } else {
        *len = uint64_t{1} << (c & 0x1F);
        *partial = true;
      }
      return true;
    };
    uint64_t len = 0;
    if (r.new_form) {
      r.type = ctb & 0x3F;
      bool partial;
      if (!new_length(q, &len, &partial)) break;
      r.header = data.substr(p, q - p);
      r.partial = partial;
      while (partial) {
        if (q + len > data.size()) break;
        r.body += data.substr(q, len);
        q += len;
        if (!new_length(q, &len, &partial)) break;
      }
    } else {
      r.type = (ctb >> 2) & 15;
      int lentype = ctb & 3;
      if (lentype == 3) {
        r.indeterminate = true;
        len = data.size() - q;
      } else {
        int n = 1 << lentype;
        if (q + n > data.size()) break;
        for (int i = 0; i < n; i++) len = (len << 8) | byte(q++);
      }
      r.header = data.substr(p, q - p);
    }
    if (q + len > data.size()) {
      *why = "body beyond the end at offset " + std::to_string(p);
      return false;
    }
    r.body += data.substr(q, len);
    p = q + len;
    out->push_back(r);
  }
  if (p < data.size()) {
    *why = "header cut short at offset " + std::to_string(p);
    return false;
  }
  return true;
}

std::string hex_of(const std::string& s, size_t max = 12) {
  std::string h;
  char buf[4];
  for (size_t i = 0; i < s.size() && i < max; i++) {
    std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", static_cast<unsigned char>(s[i]));
    h += buf;
  }
  if (s.size() > max) h += " ...";
  return h;
}

// One line per packet: offset, type, form, header and body length.
std::string dump(const std::vector<raw_packet>& packets) {
  std::ostringstream o;
  for (const raw_packet& r : packets)
    o << "  @" << r.offset << " type " << r.type << (r.new_form ? " new" : " old")
      << (r.partial ? " partial" : "") << (r.indeterminate ? " indeterminate" : "") << " header ["
      << hex_of(r.header) << "] body " << r.body.size() << " bytes\n";
  return o.str();
}

// Copies n bytes (or, with n = UINT64_MAX, everything up to the end of the
// body) from the packet's source to the output.
bool copy_through(iobuf* src, iobuf* out, uint64_t n) {
  char buf[4096];
  while (n) {
    unsigned want = static_cast<unsigned>(std::min<uint64_t>(n, sizeof buf));
    int k = iobuf_read(src, buf, want);
    if (k <= 0) return n == UINT64_MAX;
    if (iobuf_write(out, buf, static_cast<unsigned>(k))) return false;
    if (n != UINT64_MAX) n -= static_cast<unsigned>(k);
  }
  return true;
}

// Parses every packet of `data` and writes it back; data packets get the
// writer's header and leading bytes and their body copied through.
std::string rewrite(const std::string& data, std::string* errors) {
  script_filter collect;
  iobuf* out = iobuf_temp();
  EXPECT_EQ(iobuf_push_filter(out, script_filter_fn, &collect), 0);
  iobuf_ptr inp(memory_input(data));
  for (int i = 0; i < 10000; i++) {
    packet pkt;
    init_packet(&pkt);
    int rc = parse_packet(inp.get(), &pkt, PARSE_ALL, nullptr, nullptr, nullptr, 0, "rt",
                          __FILE__, __LINE__);
    packet_payload_guard guard(&pkt);
    if (rc == -1) break;
    if (rc) {
      *errors += "parse_packet: " + std::to_string(rc) + "\n";
      continue;
    }
    bool ok = true;
    switch (pkt.pkttype) {
      case PKT_COMPRESSED: {
        compressed* cd = pkt.pkt.compressed;
        ok = !build_packet(out, &pkt) && copy_through(cd->source, out, UINT64_MAX);
        if (ok && cd->new_format) ok = !set_partial_block_mode(out, 0);
        cd->source = nullptr;
        break;
      }
      case PKT_ENCRYPTED:
      case PKT_ENCRYPTED_MDC: {
        encrypted* ed = pkt.pkt.encrypted;
        // The parser's length is the whole body; the writer's is the data
        // the cipher filter will encrypt, without the version byte and MDC.
        uint64_t rest = UINT64_MAX;
        if (ed->len) {
          rest = ed->len - (ed->mdc_method ? 1 : 0);
          if (ed->mdc_method) ed->len -= 23;
        }
        ok = !build_packet(out, &pkt) && copy_through(ed->source, out, rest);
        if (ok && !ed->len && (ed->new_format || pkt.pkttype == PKT_ENCRYPTED_MDC))
          ok = !set_partial_block_mode(out, 0);
        ed->source = nullptr;
        break;
      }
      default:
        ok = !build_packet(out, &pkt);
    }
    if (!ok) *errors += "writing packet type " + std::to_string(pkt.pkttype) + " failed\n";
  }
  EXPECT_EQ(iobuf_close(out), 0);
  return collect.flushed;
}

// The packet types of known length whose header the writer always writes
// in the old form, whatever form they were read in.
bool written_old_form(int type) {
  return type < 16 && type != PKT_COMPRESSED && type != PKT_ENCRYPTED && type != PKT_PLAINTEXT;
}

// Empty when `out` is `in` written back; otherwise the first difference.
std::string compare(const std::vector<raw_packet>& in, const std::vector<raw_packet>& out) {
  for (size_t i = 0; i < std::max(in.size(), out.size()); i++) {
    if (i >= in.size() || i >= out.size()) return "packet count " + std::to_string(in.size()) +
                                                 " read, " + std::to_string(out.size()) +
                                                 " written";
    const raw_packet& a = in[i];
    const raw_packet& b = out[i];
    std::string where = "packet " + std::to_string(i) + " (type " + std::to_string(a.type) +
                        ", @" + std::to_string(a.offset) + " read, @" +
                        std::to_string(b.offset) + " written): ";
    if (a.type != b.type) return where + "type " + std::to_string(b.type) + " written";
    if (a.body != b.body) {
      size_t k = 0;
      while (k < a.body.size() && k < b.body.size() && a.body[k] == b.body[k]) k++;
      return where + "bodies differ from body byte " + std::to_string(k) + ": read [" +
             hex_of(a.body.substr(k)) + "], written [" + hex_of(b.body.substr(k)) + "]";
    }
    if (a.new_form && written_old_form(a.type)) {
      if (b.new_form) return where + "written in the new form";
    } else if (a.partial || b.partial || a.indeterminate || b.indeterminate) {
      // Chunking is the writer's own; the kind of length must agree.
      if (a.partial != b.partial || a.indeterminate != b.indeterminate || a.new_form != b.new_form)
        return where + "header [" + hex_of(a.header) + "] written as [" + hex_of(b.header) + "]";
    } else if (a.header != b.header) {
      return where + "header [" + hex_of(a.header) + "] written as [" + hex_of(b.header) + "]";
    }
  }
  return "";
}

struct stream {
  std::string name;
  std::string bytes;
};

// Every packet stream the peers made: the binary files as they are, and
// each block of the armored ones decoded.
std::vector<stream> peer_streams() {
  std::vector<std::string> names;
  DIR* d = opendir(data_path("interop").c_str());
  if (!d) return {};
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // The plaintexts of the messages, the list of fixtures and the session keys.
    if (n[0] != '.' && n != "MANIFEST.txt" && n != "plain.txt" && n != "large.bin" &&
        n != "session-keys.txt")
      names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<stream> out;
  for (const std::string& n : names) {
    std::string data = read_file(data_path("interop/" + n));
    if (!data.empty() && (static_cast<unsigned char>(data[0]) & 0x80)) {
      out.push_back({n, data});
      continue;
    }
    std::vector<std::string> blocks;
    std::string why;
    EXPECT_TRUE(dearmor_blocks(data, &blocks, &why)) << n << ": " << why;
    EXPECT_FALSE(blocks.empty()) << n;
    for (size_t k = 0; k < blocks.size(); k++)
      out.push_back({n + (blocks.size() > 1 ? " block " + std::to_string(k) : ""), blocks[k]});
  }
  return out;
}

class RoundTripTest : public packet_layer_test {};

TEST_F(RoundTripTest, PeerFixturesAreWrittenBackAsRead) {
  std::vector<stream> streams = peer_streams();
  ASSERT_EQ(streams.size(), 34u) << "fixtures under " << data_path("interop");
  std::vector<int> types_seen;
  for (const auto& [name, data] : streams) {
    SCOPED_TRACE(name);
    std::vector<raw_packet> in, out;
    std::string why;
    ASSERT_TRUE(split_packets(data, &in, &why)) << why;
    std::string errors;
    std::string log;
    std::string written;
    {
      fd_capture err(2);
      written = rewrite(data, &errors);
      log = err.release();
    }
    EXPECT_EQ(errors, "") << log;
    ASSERT_TRUE(split_packets(written, &out, &why)) << why << "\nwritten:\n" << dump(out);
    std::string diff = compare(in, out);
    EXPECT_EQ(diff, "") << "\nread:\n" << dump(in) << "written:\n" << dump(out) << log;
    for (const raw_packet& r : in) types_seen.push_back(r.type);
  }
  // The fixtures cover the packets a peer writes: session keys, signatures
  // and one-pass signatures, secret and public keys and subkeys, compressed,
  // literal and encrypted data, user IDs.
  for (int type : {1, 2, 3, 4, 5, 6, 7, 8, 11, 13, 14, 18})
    EXPECT_NE(std::find(types_seen.begin(), types_seen.end(), type), types_seen.end()) << type;
}

TEST_F(RoundTripTest, ComparisonFindsEachKindOfDifference) {
  std::string key = read_file(data_path("interop/js-alice.cert"));
  std::vector<raw_packet> in, out;
  std::string why, errors;
  ASSERT_TRUE(split_packets(key, &in, &why));
  {
    fd_capture err(2);
    ASSERT_TRUE(split_packets(rewrite(key, &errors), &out, &why));
  }
  ASSERT_EQ(compare(in, out), "");
  std::vector<raw_packet> b = out;
  b[1].body[3] ^= 1;
  EXPECT_NE(compare(in, b).find("packet 1 (type 13, @272 read, @272 written): bodies differ from "
                                "body byte 3"),
            std::string::npos)
      << compare(in, b);
  b = out;
  b[0].new_form = true;
  EXPECT_NE(compare(in, b).find("written in the new form"), std::string::npos);
  b = out;
  b.pop_back();
  EXPECT_NE(compare(in, b).find("packet count 8 read, 7 written"), std::string::npos);
  // Packets read in the old form keep their header bytes.
  b = out;
  std::vector<raw_packet> old = out;
  b[2].header[1] ^= 1;
  EXPECT_NE(compare(old, b).find("header [89 01 91] written as [89 00 91]"), std::string::npos)
      << compare(old, b);
}

// The inputs that once broke writing back what the parser accepts, and the
// parser's fuzzing seeds, hold the harness's property.
TEST_F(RoundTripTest, FuzzingInputsWriteBackAlike) {
  // As in the harness, a garbled length fails the parse instead of ending
  // the program.
  set_packet_garbled_handler([] {});
  int files = 0;
  for (const char* dir : {"build_packet", "parse_packet"}) {
    std::string path = data_path(std::string("../fuzz/") + dir);
    DIR* d = opendir(path.c_str());
    ASSERT_NE(d, nullptr) << path;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string data = read_file(path + "/" + e->d_name);
      fd_capture err(2);
      EXPECT_TRUE(fuzz::write_back_holds(reinterpret_cast<const uint8_t*>(data.data()),
                                         data.size()))
          << dir << "/" << e->d_name;
      files++;
    }
    closedir(d);
  }
  set_packet_garbled_handler(nullptr);
  EXPECT_GE(files, 8);
}

}  // namespace
}  // namespace ovk
