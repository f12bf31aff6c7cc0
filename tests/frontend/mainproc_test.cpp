// Message processing over fixture streams: messages of the peers and
// hand-made ones, the loop's status reports, the nesting limit, the
// integrity failures that take back an output file, and key listings.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openpgp/keyid.h"
#include "tests/frontend/mainproc_harness.h"

namespace ovk {
namespace {

using test::fd_capture;
using test::has;

constexpr const char* PASS = "interop-pass";

class MainprocTest : public test::message_test {};

std::string interop(const std::string& name) {
  return test::read_file(test::data_path((name.find("sq-sym-") == 0 && name != "sq-sym.pgp" ? "mainproc/" : "interop/") + name));
}

// The plaintext of sq-sym-large.pgp (see tests/interop/make-mainproc-fixtures.py).
std::string large_plaintext() {
  std::string s(300000, '\0');
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>((i * 13 + (i >> 9)) & 0xFF);
  return s;
}

bool exists(const std::string& path) {
  struct stat st;
  return !stat(path.c_str(), &st);
}

// Every symmetric message of the peers: each cipher, compressed or not,
// partial lengths, binary or armored.
TEST_F(MainprocTest, PeerSymmetricMessagesDecrypt) {
  const std::string plain = interop("plain.txt");
  const std::string large = interop("large.bin");
  struct row {
    const char* file;
    const std::string* expect;
  };
  for (row r : {row{"js-sym-tripledes.pgp", &plain}, row{"js-sym-cast5.pgp", &plain},
                row{"js-sym-blowfish.pgp", &plain}, row{"js-sym-aes128.pgp", &plain},
                row{"js-sym-aes192.pgp", &plain}, row{"js-sym-aes256.pgp", &plain},
                row{"js-sym-twofish.pgp", &plain}, row{"sq-sym.pgp", &plain},
                row{"js-sym-zip-partial.pgp", &large}, row{"sq-sym-armored.asc", &plain},
                row{"sq-sym-empty.pgp", nullptr}, row{"sq-sym-utf8-pass.pgp", &plain},
                row{"sq-sym-zlib.pgp", &plain}, row{"sq-sym-large.pgp", nullptr}}) {
    SCOPED_TRACE(r.file);
    std::string pass = has(r.file, "utf8") ? "p\xc3\xa4ss-\xe2\x82\xac" : PASS;
    store_static_passphrase(pass.c_str());
    std::string outfile = dir.file(std::string(r.file) + ".out");
    opt.outfile = outfile.data();
    test::processed p = run(interop(r.file));
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.errors, 0) << p.log;
    EXPECT_TRUE(has(p.status, "[ORVIK:] DECRYPTION_OKAY\n[ORVIK:] GOODMDC\n")) << p.status;
    EXPECT_TRUE(has(p.status, "[ORVIK:] NEED_PASSPHRASE_SYM ")) << p.status;
    std::string got = test::read_file(outfile);
    if (r.expect)
      EXPECT_EQ(got, *r.expect);
    else if (has(r.file, "empty"))
      EXPECT_EQ(got, "");
    else
      EXPECT_EQ(got, large_plaintext());
    EXPECT_FALSE(has(p.log + p.status, pass)) << "the passphrase reached a log or status line";
    opt.outfile = nullptr;
    passphrase_test_reset();
    reset_literal_count();
  }
}

TEST_F(MainprocTest, WrongPassphraseFailsWithoutOutput) {
  store_static_passphrase("not-the-pass");
  std::string outfile = dir.file("out");
  opt.outfile = outfile.data();
  test::processed p = run(interop("js-sym-aes256.pgp"));
  EXPECT_TRUE(has(p.status, "[ORVIK:] DECRYPTION_FAILED\n")) << p.status;
  EXPECT_TRUE(has(p.log, "decryption failed: ")) << p.log;
  EXPECT_GT(p.errors, 0);
  EXPECT_FALSE(exists(outfile));
  opt.outfile = nullptr;
}

// Hand-made messages of every cipher, with and without integrity
// protection, of known and partial lengths, compressed or not.
TEST_F(MainprocTest, HandMadeSymmetricMessages) {
  std::string data = test::random_bytes(70000, 7);
  for (int cipher : {2, 3, 4, 7, 8, 9, 10, 11, 12, 13}) {
    if (cipher_check_algo(cipher)) continue;
    for (int variant = 0; variant < 4; variant++) {
      SCOPED_TRACE(testing::Message() << "cipher " << cipher << " variant " << variant);
      bool mdc = variant != 1;
      std::string inner = test::literal_packet("data", data);
      if (variant == 3) inner = test::compressed_packet(inner, COMPRESS_ALGO_ZLIB);
      store_static_passphrase(PASS);
      opt.outfile = const_cast<char*>("-");
      test::processed p = run(test::symmetric_message(PASS, inner, cipher, mdc, variant != 2));
      EXPECT_EQ(p.rc, 0);
      EXPECT_EQ(p.out, data);
      EXPECT_TRUE(has(p.status, "[ORVIK:] DECRYPTION_OKAY\n")) << p.status;
      EXPECT_EQ(has(p.status, "GOODMDC"), mdc);
      // Without integrity protection the message still decrypts, with the warning.
      EXPECT_EQ(has(p.log, "WARNING: message was not integrity protected"), !mdc) << p.log;
      EXPECT_EQ(p.errors, 0) << p.log;
      opt.outfile = nullptr;
      passphrase_test_reset();
      reset_literal_count();
    }
  }
}

// A damaged message whose plaintext went to a file this run created: the
// file is removed, and DECRYPTION_FAILED and the error report it.
TEST_F(MainprocTest, IntegrityFailureRemovesTheOutputFile) {
  std::string data = test::random_bytes(20000, 3);
  std::string good = test::symmetric_message(PASS, test::literal_packet("x", data), 9, true, false);
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x01;
  std::string known = test::symmetric_message(PASS, test::literal_packet("x", data), 9, true, true);
  std::string truncated = known.substr(0, known.size() - 10);
  struct row {
    const char* what;
    const std::string* message;
    const char* status;
  };
  for (row r : {row{"bad MDC", &flipped, "[ORVIK:] BADMDC\n[ORVIK:] DECRYPTION_FAILED\n"},
                row{"truncated", &truncated, "[ORVIK:] DECRYPTION_FAILED\n"}}) {
    SCOPED_TRACE(r.what);
    store_static_passphrase(PASS);
    std::string outfile = dir.file("out");
    opt.outfile = outfile.data();
    test::processed p = run(*r.message);
    EXPECT_TRUE(has(p.status, r.status)) << p.status;
    EXPECT_FALSE(has(p.status, "DECRYPTION_OKAY"));
    EXPECT_GT(p.errors, 0);
    EXPECT_FALSE(exists(outfile)) << "the damaged plaintext stayed in " << outfile;
    EXPECT_TRUE(has(p.log, "removed `" + outfile + "'")) << p.log;
    // To standard output the data cannot be called back: it is written and
    // the failure reported after it.
    opt.outfile = const_cast<char*>("-");
    passphrase_test_reset();
    reset_literal_count();
    store_static_passphrase(PASS);
    p = run(*r.message);
    if (r.message == &flipped) {
      EXPECT_GT(p.out.size(), 0u);
    }
    EXPECT_TRUE(has(p.status, r.status)) << p.status;
    EXPECT_LT(p.status.find("PLAINTEXT"), p.status.find("DECRYPTION_FAILED"));
    EXPECT_GT(p.errors, 0);
    opt.outfile = nullptr;
    passphrase_test_reset();
    reset_literal_count();
  }
  // An existing file is not this run's to remove: refused for overwriting
  // it keeps its content; overwritten (--yes) it stays with what was written.
  std::string kept = dir.file("kept");
  { FILE* f = std::fopen(kept.c_str(), "w"); std::fputs("mine", f); std::fclose(f); }
  opt.outfile = kept.data();
  store_static_passphrase(PASS);
  test::processed p = run(flipped);
  EXPECT_EQ(test::read_file(kept), "mine");
  reset_literal_count();
  opt.answer_yes = 1;
  p = run(flipped);
  EXPECT_TRUE(has(p.status, "[ORVIK:] DECRYPTION_FAILED\n")) << p.status;
  EXPECT_TRUE(exists(kept));
  EXPECT_FALSE(has(p.log, "removed `"));
  opt.answer_yes = 0;
  opt.outfile = nullptr;
}

// Compressed and encrypted packets nest at most MAX_NESTING_DEPTH levels;
// both kinds count.
TEST_F(MainprocTest, NestingDepthIsLimited) {
  opt.def_cipher_algo = 7;
  auto nested = [](int levels) {
    std::string s = test::literal_packet("deep", "bottom");
    for (int i = 0; i < levels; i++)
      s = i % 3 == 1 ? test::passphrase_only_packet(PASS, s, 7) : test::compressed_packet(s);
    return s;
  };
  for (int levels : {MAX_NESTING_DEPTH, MAX_NESTING_DEPTH + 1, 200}) {
    SCOPED_TRACE(levels);
    store_static_passphrase(PASS);
    opt.outfile = const_cast<char*>("-");
    test::processed p = run(nested(levels));
    if (levels <= MAX_NESTING_DEPTH) {
      EXPECT_EQ(p.out, "bottom");
      EXPECT_EQ(p.errors, 0) << p.log;
    } else {
      EXPECT_EQ(p.out, "");
      EXPECT_TRUE(has(p.log, "nested too deeply")) << p.log;
      EXPECT_GT(p.errors, 0);
    }
    opt.outfile = nullptr;
    passphrase_test_reset();
    reset_literal_count();
  }
}

// The loop's reports: empty input, an invalid packet, unexpected packets
// of the restricted modes, and no signature in signatures-only mode.
TEST_F(MainprocTest, LoopReports) {
  test::processed p = run("");
  EXPECT_EQ(p.rc, -1);
  EXPECT_EQ(p.status, "[ORVIK:] NODATA 2\n");

  p = run(std::string("\x7f garbage", 9));
  EXPECT_EQ(p.rc, 0);
  EXPECT_TRUE(has(p.status, "[ORVIK:] NODATA 3\n")) << p.status;

  {
    iobuf_ptr in(test::memory_input(test::literal_packet("a", "text")));
    fd_capture err(2);
    fd_capture out(1);
    EXPECT_EQ(process_signatures_only(nullptr, in.get(), nullptr, nullptr), ERR_NO_DATA);
    EXPECT_TRUE(has(err.release(), "no signature found"));
  }
  {
    iobuf_ptr in(test::memory_input(test::symmetric_message(PASS, test::literal_packet("a", "b"))));
    fd_capture err(2);
    EXPECT_EQ(process_signatures_only(nullptr, in.get(), nullptr, nullptr), ERR_UNEXPECTED_DATA);
  }
  {
    iobuf_ptr in(test::memory_input(test::new_packet(13, "Someone")));
    fd_capture err(2);
    EXPECT_EQ(process_encryption_only(nullptr, in.get()), ERR_UNEXPECTED_DATA);
  }
  p = run(test::new_packet(13, "Orphan") + test::new_packet(14, test::v4_rsa_key_body(1, 1)));
  EXPECT_TRUE(has(p.log, "orphaned user ID")) << p.log;
  EXPECT_TRUE(has(p.log, "subkey w/o mainkey")) << p.log;
}

// Session-key packets: a refused size, a public-key packet without a
// usable key, and encrypted data after it that asks for no passphrase.
TEST_F(MainprocTest, SessionKeyPackets) {
  std::string inner = test::literal_packet("a", "b");
  dek_ptr dek = test::passphrase_dek(9, PASS, 3, 8, test::test_salt, 0x60);
  dek->mdc_wanted = 1;
  std::string body = test::encrypt_packet(dek.get(), inner, static_cast<uint32_t>(inner.size()));
  std::string salt(reinterpret_cast<const char*>(test::test_salt), 8);
  for (size_t esk : {16u, 34u}) {
    SCOPED_TRACE(esk);
    store_static_passphrase(PASS);
    test::processed p = run(test::new_packet(3, test::bytes({4, 9, 3, 8}) + salt + test::bytes({0x60}) +
                                                    std::string(esk, 'k')) +
                            body);
    EXPECT_TRUE(has(p.log, "weird size for an encrypted session key (" + std::to_string(esk) + ")"))
        << p.log;
    passphrase_test_reset();
  }
  // Key ID 1122334455667788, RSA, one MPI.
  std::string pkesk = test::new_packet(
      1, test::bytes({3, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 1}) + test::wire_mpi("\x01\x02"));
  test::processed p = run(pkesk + body);
  EXPECT_TRUE(has(p.status, "[ORVIK:] ENC_TO 1122334455667788 1 0\n")) << p.status;
  EXPECT_TRUE(has(p.status, "[ORVIK:] NO_SECKEY 1122334455667788\n")) << p.status;
  EXPECT_TRUE(has(p.log, "decryption failed: ")) << p.log;
  EXPECT_FALSE(has(p.log, "can't query passphrase")) << p.log;
  EXPECT_FALSE(has(p.status, "NEED_PASSPHRASE"));
}

// Literal packets: the second one of a run is refused unless several
// messages are allowed; "_CONSOLE" data is not written without --output.
TEST_F(MainprocTest, LiteralPackets) {
  opt.outfile = const_cast<char*>("-");
  std::string two = test::literal_packet("a", "first") + test::literal_packet("b", "second");
  test::processed p = run(two);
  EXPECT_EQ(p.out, "first");
  EXPECT_TRUE(has(p.log, "WARNING: multiple plaintexts seen")) << p.log;
  EXPECT_TRUE(has(p.status, "[ORVIK:] ERROR proc_pkt.plaintext 89_BAD_DATA\n")) << p.status;
  EXPECT_GT(p.errors, 0);
  reset_literal_count();
  opt.flags |= OPT_FLAG_ALLOW_MULTIPLE_MESSAGES;
  p = run(two);
  EXPECT_EQ(p.out, "firstsecond");
  EXPECT_EQ(p.errors, 0);
  reset_literal_count();
  opt.outfile = nullptr;
  p = run(test::literal_packet("_CONSOLE", "eyes only"));
  EXPECT_EQ(p.out, "");
  EXPECT_TRUE(has(p.log, "for-your-eyes-only")) << p.log;
  EXPECT_TRUE(has(p.log, "data not saved")) << p.log;
}

// An embedded file name is used only as its last path component; a name
// that is no plain file name is refused and nothing is written.
TEST_F(MainprocTest, EmbeddedFileNames) {
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  mkdir("sub", 0700);
  opt.flags |= OPT_FLAG_USE_EMBEDDED_FILENAME;
  struct row {
    std::string name;
    const char* written;  // nullptr: refused
  };
  for (const row& r : {row{"plain.txt", "plain.txt"}, row{"../../etc/escape", "escape"},
                       row{"/abs/path/file", "file"}, row{"sub/", nullptr}, row{"", nullptr},
                       row{".", nullptr}, row{"..", nullptr}, row{"a/..", nullptr},
                       row{"-rf", nullptr}, row{"x/-o", nullptr},
                       row{std::string("bad\nname"), nullptr}, row{std::string("nul\0x", 5), nullptr},
                       row{"del\x7f", nullptr}}) {
    SCOPED_TRACE(r.name);
    test::processed p = run(test::literal_packet(r.name, "payload"));
    if (r.written) {
      EXPECT_EQ(test::read_file(dir.file(r.written)), "payload");
      EXPECT_EQ(p.errors, 0) << p.log;
      unlink(r.written);
    } else {
      EXPECT_TRUE(has(p.log, "refused")) << p.log;
      EXPECT_GT(p.errors, 0);
    }
    reset_literal_count();
  }
  EXPECT_EQ(rmdir("sub"), 0) << "a refused name wrote into a directory";
  ASSERT_EQ(chdir(cwd), 0);
}

// Signed messages write their data and hand every signature to the
// check, which cannot find the signer's key here (one error, the missing
// key); clear-signed text takes the control-packet path.
TEST_F(MainprocTest, SignedMessages) {
  opt.outfile = const_cast<char*>("-");
  struct row {
    const char* file;
    bool clear;
  };
  for (row r : {row{"js-signed.pgp", false}, row{"js-signed-zip.pgp", false},
                row{"js-signed-partial.pgp", false}, row{"js-clearsigned.asc", true},
                row{"sq-signed.pgp", false}}) {
    SCOPED_TRACE(r.file);
    test::processed p = run(interop(r.file));
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.errors, 1) << p.log;
    EXPECT_TRUE(has(p.log, "Can't check signature: public key not found")) << p.log;
    if (has(r.file, "partial"))
      EXPECT_EQ(p.out, interop("large.bin"));
    else if (!r.clear)
      EXPECT_EQ(p.out, interop("plain.txt"));
    else
      EXPECT_TRUE(has(p.out, "Dear peer,")) << p.out;
    reset_literal_count();
  }
  opt.outfile = nullptr;
}

// Key blocks met in the input are listed.
TEST_F(MainprocTest, KeyBlocksAreListed) {
  std::string key = test::new_packet(6, test::v4_rsa_key_body(1500000000, 5));
  std::string uid = test::new_packet(13, "Alice <alice@example.org>");
  std::string sub = test::new_packet(14, test::v4_rsa_key_body(1500000001, 6));
  // A revocation as the first child prints "[revoked]".
  uint32_t kid[2];
  test::key_body_keyid(test::v4_rsa_key_body(1500000000, 5), kid);
  std::string rev = test::new_packet(
      2, test::v4_signature(0x20, 1, test::subpacket(2, test::be32_bytes(1500000100)),
                            test::subpacket(16, test::be32_bytes(kid[0]) + test::be32_bytes(kid[1])),
                            test::wire_mpi(std::string(128, '\x55'))));
  test::processed p = run(key + uid + sub);
  EXPECT_TRUE(has(p.out, "pub  ")) << p.out;
  EXPECT_TRUE(has(p.out, "Alice <alice@example.org>\nsub  ")) << p.out;
  p = run(key + rev + uid);
  EXPECT_TRUE(has(p.out, " [revoked]\n")) << p.out << p.log;
  // Without user IDs the key line ends plainly; without --verbose no
  // signature is listed.
  p = run(key);
  EXPECT_EQ(p.out.back(), '\n');
  EXPECT_FALSE(has(p.out, "sig"));
  // With --verbose signatures are listed, with a blank mark unless checked.
  opt.verbose = 1;
  p = run(key + rev + uid);
  EXPECT_TRUE(has(p.out, std::string("rev        ") + keystr(kid) + " 2017-07-14   [selfsig]\n"))
      << p.out;
  opt.verbose = 0;
  // A secret key block.
  std::string sec = test::new_packet(5, test::rsa_secret_key_body(test::v4_rsa_key_body(1500000000, 5), false));
  p = run(sec + uid);
  EXPECT_EQ(p.out.rfind("sec  ", 0), 0u) << p.out;
  EXPECT_TRUE(has(p.out, "Alice <alice@example.org>\n")) << p.out;
  opt.with_colons = ':';
  opt.fast_list_mode = 1;
  p = run(key + uid + sub);
  EXPECT_TRUE(has(p.out, "\nuid:") || has(p.out, ":Alice <alice@example.org>:\n")) << p.out;
  EXPECT_TRUE(has(p.out, "\nsub::")) << p.out;
}

}  // namespace
}  // namespace ovk
