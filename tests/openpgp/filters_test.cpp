// The canonical-text filter and the clear-text copy against digests that
// hashlib computed over the canonical form, the digest filter's cap, the
// round trip of clear text through the armor reader, and progress lines.
#include "openpgp/filters.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/md.h"
#include "frontend/services.h"
#include "openpgp/armor.h"
#include "openpgp/compress.h"
#include "runtime/errors.h"
#include "tests/openpgp/filter_util.h"
#include "tests/support/capture.h"
#include "tests/support/script_filter.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using test::chunker;
using test::fd_capture;

class FiltersTest : public test::filter_fixture {};

std::string hex_digest(md_handle* md, int algo) {
  md_final(md);
  return test::to_hex(md_read(md, algo), algo == DIGEST_ALGO_SHA1 ? 20 : 32);
}

// Reads `in` through text_filter and md_filter: the canonical text and
// its SHA-1 and SHA-256.
std::string canonical_through_filters(const std::string& in_bytes, chunker cut, std::string* sha1,
                                      std::string* sha256) {
  test::script_filter below;
  iobuf* in = test::cut_input(in_bytes, &below, cut);
  text_filter_context tfx{};
  EXPECT_EQ(iobuf_push_filter(in, text_filter, &tfx), 0);
  md_filter_context mfx{};
  mfx.md = md_open(DIGEST_ALGO_SHA1, 0);
  mfx.md2 = md_open(DIGEST_ALGO_SHA256, 0);
  EXPECT_EQ(iobuf_push_filter(in, md_filter, &mfx), 0);
  std::string out = test::read_to_end(in, cut);
  *sha1 = hex_digest(mfx.md, DIGEST_ALGO_SHA1);
  *sha256 = hex_digest(mfx.md2, DIGEST_ALGO_SHA256);
  md_filter_release_context(&mfx);
  EXPECT_EQ(iobuf_close(in), 0);
  return out;
}

struct copied {
  std::string out;
  std::string sha1;
  std::string sha256;
};

copied clearsign_copy(const std::string& text, chunker cut, int escape_dash = 1,
                      int escape_from = 0) {
  test::script_filter below;
  iobuf* in = test::cut_input(text, &below, cut);
  iobuf* out = iobuf_temp();
  md_handle* md = md_open(DIGEST_ALGO_SHA1, 0);
  md_enable(md, DIGEST_ALGO_SHA256);
  EXPECT_EQ(clearsign_copy_text(out, in, md, escape_dash, escape_from, 0), 0);
  copied c;
  c.out.resize(text.size() * 2 + 100);
  c.out.resize(iobuf_temp_to_buffer(out, c.out.data(), c.out.size()));
  c.sha1 = hex_digest(md, DIGEST_ALGO_SHA1);
  c.sha256 = hex_digest(md, DIGEST_ALGO_SHA256);
  md_close(md);
  EXPECT_EQ(iobuf_close(out), 0);
  EXPECT_EQ(iobuf_close(in), 0);
  return c;
}

std::string as_string(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

TEST_F(FiltersTest, CanonicalTextDigests) {
  auto cases = test::read_vec_file(test::data_path("openpgp/text/canonical-text.vec"));
  ASSERT_GE(cases.size(), 27u);
  for (const auto& c : cases) {
    std::string in = as_string(test::hex_bytes(c.fields.at("In")));
    for (const auto& cut : test::all_chunkings()) {
      std::string sha1, sha256;
      if (c.section == "CLEARSIGN") {
        copied r = clearsign_copy(in, cut);
        sha1 = r.sha1;
        sha256 = r.sha256;
      } else {
        opt.rfc2440_text = c.section == "RFC2440";
        canonical_through_filters(in, cut, &sha1, &sha256);
      }
      EXPECT_EQ(sha1, c.fields.at("SHA1")) << c.section << " line " << c.line << " " << cut.name();
      EXPECT_EQ(sha256, c.fields.at("SHA256")) << c.section << " line " << c.line;
    }
  }
}

TEST_F(FiltersTest, TextFilterLines) {
  std::string sha1, sha256;
  opt.rfc2440_text = 1;
  EXPECT_EQ(canonical_through_filters("a  \t\r\n", chunker(), &sha1, &sha256), "a\r\n");
  opt.rfc2440_text = 0;
  EXPECT_EQ(canonical_through_filters("a  \t\r\n", chunker(), &sha1, &sha256), "a  \t\r\n");
  EXPECT_EQ(canonical_through_filters("x\ny", chunker(), &sha1, &sha256), "x\r\ny");
  // A line far longer than any buffer loses nothing.
  std::string long_line(100000, 'L');
  EXPECT_EQ(canonical_through_filters(long_line + "\n", chunker(chunker::random, 4), &sha1, &sha256),
            long_line + "\r\n");
}

TEST_F(FiltersTest, ClearsignCopyEscapes) {
  std::string text = "-dash\nFrom here\nFrom\nFrome\nplain  \n- x";
  copied c = clearsign_copy(text, chunker(), 1, 1);
  EXPECT_EQ(c.out, "- -dash\n- From here\nFrom\nFrome\nplain  \n- - x\r\n");
  // Without "From " escaping only dashes are escaped.
  EXPECT_EQ(clearsign_copy(text, chunker(), 1, 0).out,
            "- -dash\nFrom here\nFrom\nFrome\nplain  \n- - x\r\n");
  // Without dash escaping the text is hashed as it stands, with one LF
  // for the missing last line end.
  copied raw = clearsign_copy("a \nb", chunker(), 0, 1);
  EXPECT_EQ(raw.out, "a \nb\r\n");
  md_handle* md = md_open(DIGEST_ALGO_SHA1, 0);
  md_write(md, "a \nb\n", 5);
  EXPECT_EQ(raw.sha1, hex_digest(md, DIGEST_ALGO_SHA1));
  md_close(md);
}

// What the signer hashes equals what the reader hands the verifier: the
// literal text with its line ends made CR LF.
TEST_F(FiltersTest, ClearTextRoundTripThroughTheArmorReader) {
  auto cases = test::read_vec_file(test::data_path("openpgp/text/canonical-text.vec"));
  for (const auto& c : cases) {
    if (c.section != "CLEARSIGN") continue;
    std::string in = as_string(test::hex_bytes(c.fields.at("In")));
    if (in.empty()) continue;
    copied signer = clearsign_copy(in, chunker());
    std::string msg = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA1\n\n" + signer.out +
                      "-----BEGIN PGP SIGNATURE-----\n\nAA==\n-----END PGP SIGNATURE-----\n";
    iobuf* rd = test::memory_input(msg);
    armor_context actx{};
    ASSERT_EQ(iobuf_push_filter(rd, armor_filter, &actx), 0);
    std::string packets = test::read_to_end(rd, chunker());
    EXPECT_EQ(iobuf_close(rd), 0);
    // The literal text follows the control packet and the literal header.
    size_t i = 2 + static_cast<unsigned char>(packets[1]) + 9;
    std::string text;
    for (;;) {
      unsigned ch = static_cast<unsigned char>(packets[i++]);
      size_t n = ch == 0xe9 ? 512 : ch < 192 ? ch : ((ch - 192) << 8) + static_cast<unsigned char>(packets[i++]) + 192;
      text += packets.substr(i, n);
      i += n;
      if (ch != 0xe9) break;
    }
    std::string canon;
    for (size_t k = 0; k < text.size(); k++) {
      if (text[k] == '\n' && (k == 0 || text[k - 1] != '\r')) canon += '\r';
      canon += text[k];
    }
    // The literal reader does not hash a line end that ends clear text.
    if (canon.size() >= 2 && !canon.compare(canon.size() - 2, 2, "\r\n")) canon.resize(canon.size() - 2);
    md_handle* md = md_open(DIGEST_ALGO_SHA1, 0);
    md_write(md, canon.data(), canon.size());
    EXPECT_EQ(hex_digest(md, DIGEST_ALGO_SHA1), c.fields.at("SHA1")) << "line " << c.line;
    md_close(md);
  }
}

TEST_F(FiltersTest, MdFilterCap) {
  iobuf_ptr in(test::memory_input(std::string(1000, 'm')));
  md_filter_context mfx{};
  mfx.md = md_open(DIGEST_ALGO_SHA1, 0);
  mfx.maxbuf_size = 100;
  unsigned char buf[4096];
  size_t len = sizeof buf;
  EXPECT_EQ(md_filter(&mfx, IOBUFCTRL_UNDERFLOW, in.get(), buf, &len), 0);
  EXPECT_EQ(len, 100u);
  md_filter_release_context(&mfx);
  EXPECT_EQ(mfx.md, nullptr);
  EXPECT_EQ(mfx.maxbuf_size, 0u);
}

TEST_F(FiltersTest, ProgressLines) {
  opt.enable_progress_filter = 1;
  std::string data(30000, 'p');
  fd_capture out(1);
  set_status_fd(1);
  {
    iobuf_ptr in(test::memory_input(data));
    progress_filter_context pfx{};
    opt.set_filesize = 30000;
    ASSERT_EQ(push_progress_filter(&pfx, in.get(), nullptr), 0);
    iobuf_skip(in.get(), 0, 1);
  }
  set_status_fd(-1);
  std::string lines = out.release();
  // The first line at the push, the last at the end; within one second no
  // others (the run is far shorter than that, or one more line appears).
  EXPECT_EQ(lines.rfind("[ORVIK:] PROGRESS stdin ? 0 30000\n", 0), 0u) << lines;
  EXPECT_NE(lines.find("[ORVIK:] PROGRESS stdin ? 30000 30000\n"), std::string::npos) << lines;
  EXPECT_LE(std::count(lines.begin(), lines.end(), '\n'), 4);
  // Without status output nothing is pushed.
  iobuf_ptr in(test::memory_input("x"));
  progress_filter_context pfx{};
  ASSERT_EQ(push_progress_filter(&pfx, in.get(), "name"), 0);
  EXPECT_EQ(in->filter, nullptr);
}

TEST_F(FiltersTest, FiltersDescribeThemselves) {
  armor_context actx{};
  compress_context zfx{};
  md_filter_context mfx{};
  text_filter_context tfx{};
  progress_filter_context pfx{};
  const struct {
    iobuf_filter_fn fn;
    void* ctx;
    const char* name;
  } cases[] = {{armor_filter, &actx, "armor_filter"},   {compress_filter, &zfx, "compress_filter"},
               {md_filter, &mfx, "md_filter"},          {text_filter, &tfx, "text_filter"},
               {progress_filter, &pfx, "progress_filter"}};
  for (const auto& c : cases) {
    const char* name = nullptr;
    size_t len = 0;
    EXPECT_EQ(c.fn(c.ctx, IOBUFCTRL_DESCRIBE, nullptr, reinterpret_cast<unsigned char*>(&name), &len), 0);
    EXPECT_STREQ(name, c.name);
  }
}

}  // namespace
}  // namespace ovk
