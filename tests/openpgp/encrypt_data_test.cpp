// Encrypted data packets: every cipher written and read back as type 9 and
// type 18 in every cutting, the header forms, the quick check, the MDC
// against every flipped bit and every truncation, the packet-length
// bounds, write failures, and the filters' names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "crypto/cipher.h"
#include "frontend/services.h"
#include "openpgp/encrypt-data.h"
#include "openpgp/free-packet.h"
#include "openpgp/parse-packet.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "tests/support/capture.h"
#include "tests/support/encrypted_data.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/packet_fixture.h"
#include "tests/support/script_filter.h"

namespace ovk {
namespace {

using namespace test;

class EncryptDataTest : public packet_layer_test {};

const int ALL_CIPHERS[] = {CIPHER_ALGO_3DES,       CIPHER_ALGO_CAST5,       CIPHER_ALGO_BLOWFISH,
                           CIPHER_ALGO_AES,        CIPHER_ALGO_AES192,      CIPHER_ALGO_AES256,
                           CIPHER_ALGO_TWOFISH,    CIPHER_ALGO_CAMELLIA128, CIPHER_ALGO_CAMELLIA192,
                           CIPHER_ALGO_CAMELLIA256};

// The offset of the body in a packet written by the filter (header and, for
// type 18, the version byte).
size_t body_offset(const std::string& pkt) {
  unsigned char ctb = static_cast<unsigned char>(pkt[0]);
  size_t off;
  if (ctb & 0x40) {
    unsigned char c = static_cast<unsigned char>(pkt[1]);
    off = c < 192 ? 2 : c < 224 ? 3 : 6;
  } else {
    off = 1 + ((ctb & 3) == 0 ? 1 : (ctb & 3) == 1 ? 2 : (ctb & 3) == 2 ? 4 : 0);
  }
  int type = ctb & 0x40 ? ctb & 0x3F : (ctb >> 2) & 0xF;
  return off + (type == PKT_ENCRYPTED_MDC ? 1 : 0);
}

TEST_F(EncryptDataTest, EveryCipherRoundTripsInBothPacketTypes) {
  for (int algo : ALL_CIPHERS) {
    for (bool mdc : {false, true}) {
      for (size_t size :
           {size_t{0}, size_t{1}, size_t{21}, size_t{22}, size_t{23}, size_t{20000}}) {
        for (bool known : {false, true}) {
          if (known && !size) continue;  // a data length of 0 means unknown
          dek_ptr dek = fixed_dek(algo, mdc);
          std::string plain = random_bytes(size, static_cast<uint32_t>(size + 1));
          std::string pkt =
              encrypt_packet(dek.get(), plain, known ? static_cast<uint32_t>(size) : 0);
          int ctb = static_cast<unsigned char>(pkt[0]);
          // Type 18 is always new form; type 9 new form only for partial lengths.
          EXPECT_EQ(ctb, mdc ? 0xD2 : known ? 0x80 | (PKT_ENCRYPTED << 2) | (ctb & 3) : 0xC9);
          size_t blocksize = cipher_algo_blocksize(algo);
          if (known) {
            EXPECT_EQ(pkt.size(), body_offset(pkt) + blocksize + 2 + size + (mdc ? 22 : 0));
          }
          decrypted d = decrypt_packet(dek.get(), pkt);
          EXPECT_EQ(d.rc, 0) << algo << " mdc " << mdc << " size " << size;
          EXPECT_EQ(d.plain, plain) << algo << " mdc " << mdc << " size " << size;
        }
      }
    }
  }
}

TEST_F(EncryptDataTest, StreamingCutsDoNotChangeTheResult) {
  for (bool mdc : {false, true}) {
    dek_ptr dek = fixed_dek(CIPHER_ALGO_AES, mdc);
    std::string plain = random_bytes(3 * IOBUF_BUFFER_SIZE + 77, 5);
    std::string reference = encrypt_packet(dek.get(), plain, 0);
    for (const chunker& cut : all_chunkings()) {
      decrypted d = decrypt_packet(dek.get(), reference, cut);
      EXPECT_EQ(d.rc, 0) << cut.name();
      EXPECT_EQ(d.plain, plain) << cut.name();
      // Written in other pieces, the packet still reads back.
      std::string pkt = encrypt_packet(dek.get(), plain, static_cast<uint32_t>(plain.size()), cut);
      d = decrypt_packet(dek.get(), pkt);
      EXPECT_EQ(d.rc, 0) << cut.name();
      EXPECT_EQ(d.plain, plain) << cut.name();
    }
  }
}

TEST_F(EncryptDataTest, HeaderForms) {
  dek_ptr dek = fixed_dek(CIPHER_ALGO_AES, true);
  // 100 bytes: 100 + 18 + 23 = 141 after the CTB, the version byte first.
  std::string pkt = encrypt_packet(dek.get(), std::string(100, 'x'), 100);
  EXPECT_EQ(pkt.substr(0, 3), std::string("\xD2\x8D\x01", 3));
  dek->mdc_wanted = 0;
  pkt = encrypt_packet(dek.get(), std::string(100, 'x'), 100);
  EXPECT_EQ(pkt.substr(0, 2), std::string("\xA4\x76", 2));  // 118 bytes
  pkt = encrypt_packet(dek.get(), std::string(100, 'x'), 0);
  EXPECT_EQ(static_cast<unsigned char>(pkt[0]), 0xC9);
  // The PGP 2 compliance mode knows only the old form: indeterminate length.
  opt.compliance = 4;
  pkt = encrypt_packet(dek.get(), std::string(100, 'x'), 0);
  EXPECT_EQ(static_cast<unsigned char>(pkt[0]), 0xA7);
  EXPECT_EQ(pkt.size(), 1 + 18 + 100u);
  decrypted d = decrypt_packet(dek.get(), pkt);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.plain, std::string(100, 'x'));
}

TEST_F(EncryptDataTest, BeginEncryptionStatusNamesMethodAndCipher) {
  set_status_fd(1);
  fd_capture out(1);
  dek_ptr dek = fixed_dek(CIPHER_ALGO_TWOFISH, true);
  (void)encrypt_packet(dek.get(), "x", 1);
  dek->mdc_wanted = 0;
  (void)encrypt_packet(dek.get(), "x", 1);
  std::string status = out.release();
  set_status_fd(-1);
  EXPECT_NE(status.find("BEGIN_ENCRYPTION 2 10\n"), std::string::npos) << status;
  EXPECT_NE(status.find("BEGIN_ENCRYPTION 0 10\n"), std::string::npos) << status;
}

TEST_F(EncryptDataTest, QuickCheckOnlyForPassphraseKeys) {
  for (bool mdc : {false, true}) {
    dek_ptr dek = fixed_dek(CIPHER_ALGO_CAST5, mdc);
    std::string pkt = encrypt_packet(dek.get(), "some text", 9);
    fd_capture err(2);
    dek->from_passphrase = 1;
    decrypted d = decrypt_packet(dek.get(), pkt);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.plain, "some text");
    dek->key[0] ^= 1;
    d = decrypt_packet(dek.get(), pkt);
    EXPECT_EQ(d.rc, ERR_BAD_KEY);
    EXPECT_FALSE(d.processed);
    // A key from a session-key packet is not checked: the data is processed
    // (type 18 then fails at the MDC).
    dek->from_passphrase = 0;
    d = decrypt_packet(dek.get(), pkt);
    EXPECT_TRUE(d.processed);
    if (mdc) {
      EXPECT_TRUE(d.rc == ERR_BAD_SIGNATURE || d.rc == ERR_INVALID_PACKET) << d.rc;
    } else {
      EXPECT_EQ(d.rc, 0);
    }
    EXPECT_NE(d.plain, "some text");
  }
}

TEST_F(EncryptDataTest, EveryFlippedBitFailsTheMdc) {
  dek_ptr dek = fixed_dek(CIPHER_ALGO_AES, true);
  std::string plain = "the modification detection code covers this";
  std::string pkt = encrypt_packet(dek.get(), plain, static_cast<uint32_t>(plain.size()));
  size_t body = body_offset(pkt);
  fd_capture err(2);
  for (size_t i = body; i < pkt.size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      std::string bad = pkt;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      decrypted d = decrypt_packet(dek.get(), bad);
      EXPECT_TRUE(d.rc == ERR_BAD_SIGNATURE || d.rc == ERR_INVALID_PACKET)
          << "byte " << i << " bit " << bit << " rc " << d.rc;
    }
  }
  // The MDC packet's own header decrypts to something else: an encoding
  // error; its last digest byte: a mismatch.
  std::string bad = pkt;
  bad[pkt.size() - 22] ^= 1;
  err.text();
  EXPECT_EQ(decrypt_packet(dek.get(), bad).rc, ERR_INVALID_PACKET);
  EXPECT_NE(err.text().find("mdc_packet with invalid encoding"), std::string::npos);
  bad = pkt;
  bad[pkt.size() - 1] ^= 0x80;
  EXPECT_EQ(decrypt_packet(dek.get(), bad).rc, ERR_BAD_SIGNATURE);
}

TEST_F(EncryptDataTest, EveryTruncationFailsTheMdc) {
  dek_ptr dek = fixed_dek(CIPHER_ALGO_BLOWFISH, true);
  std::string plain(300, 'p');
  for (bool known : {false, true}) {
    std::string pkt = encrypt_packet(dek.get(), plain, known ? 300 : 0);
    fd_capture err(2);
    size_t body = body_offset(pkt);
    // Cuts inside the prefix leave too little for it; later cuts lose the MDC.
    for (size_t cut = body; cut < pkt.size(); cut++) {
      std::string part = pkt.substr(0, cut);
      if (!known) {
        // A partial body keeps its first chunk length: rewrite it as final.
        part = new_packet(PKT_ENCRYPTED_MDC, pkt.substr(body - 1, cut - body + 1));
      }
      decrypted d = decrypt_packet(dek.get(), part);
      // Less than the prefix and an MDC packet: nothing to compare.
      if (cut - body < 10 + 22) {
        EXPECT_EQ(d.rc, ERR_INVALID_PACKET) << cut;
      }
      EXPECT_TRUE(d.rc == ERR_INVALID_PACKET || d.rc == ERR_BAD_SIGNATURE)
          << "cut at " << cut << " rc " << d.rc;
    }
  }
}

TEST_F(EncryptDataTest, ShortBodiesAreInvalidPackets) {
  dek_ptr dek = fixed_dek(CIPHER_ALGO_AES, true);
  fd_capture err(2);
  // A known length below the prefix: refused before anything is decrypted.
  decrypted d =
      decrypt_packet(dek.get(), new_packet(PKT_ENCRYPTED_MDC, "\x01" + std::string(17, 'a')));
  EXPECT_EQ(d.rc, ERR_INVALID_PACKET);
  EXPECT_FALSE(d.processed);
  dek->mdc_wanted = 0;
  d = decrypt_packet(dek.get(), new_packet(PKT_ENCRYPTED, std::string(17, 'a')));
  EXPECT_EQ(d.rc, ERR_INVALID_PACKET);
  EXPECT_FALSE(d.processed);
  // A whole prefix and fewer than 22 bytes after it: no MDC packet.
  d = decrypt_packet(dek.get(), new_packet(PKT_ENCRYPTED_MDC, "\x01" + std::string(18 + 21, 'a')));
  EXPECT_EQ(d.rc, ERR_INVALID_PACKET);
  EXPECT_TRUE(d.processed);
  // An indeterminate length that ends inside the prefix.
  d = decrypt_packet(dek.get(), old_packet(PKT_ENCRYPTED, std::string(12, 'a'), 3));
  EXPECT_EQ(d.rc, ERR_INVALID_PACKET);
  EXPECT_FALSE(d.processed);
}

TEST_F(EncryptDataTest, PacketWithoutSourceIsInvalid) {
  dek_ptr dek = fixed_dek(CIPHER_ALGO_AES, false);
  encrypted ed{};
  ed.len = 100;
  fd_capture err(2);
  EXPECT_EQ(decrypt_data(nullptr, &ed, dek.get()), ERR_INVALID_PACKET);
  EXPECT_NE(err.release().find("problem handling encrypted packet"), std::string::npos);
}

TEST_F(EncryptDataTest, UnavailableCipherIsReportedBeforeReading) {
  dek_ptr dek = fixed_dek(CIPHER_ALGO_AES, false);
  std::string pkt = encrypt_packet(dek.get(), "abc", 3);
  dek->algo = 99;
  decrypted d = decrypt_packet(dek.get(), pkt);
  EXPECT_EQ(d.rc, ERR_UNKNOWN_CIPHER_ALGORITHM);
  EXPECT_FALSE(d.processed);
}

TEST_F(EncryptDataTest, WeakKeyOnlyWarns) {
  dek_ptr dek = fixed_dek(CIPHER_ALGO_3DES, true);
  std::memset(dek->key, 0x01, 24);  // the DES weak key in all three parts
  std::string pkt = encrypt_packet(dek.get(), "weak but readable", 17);
  fd_capture err(2);
  decrypted d = decrypt_packet(dek.get(), pkt);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.plain, "weak but readable");
  EXPECT_NE(err.release().find("message was encrypted with a weak key"), std::string::npos);
}

TEST_F(EncryptDataTest, VerboseNotesTheCipherOnce) {
  opt.verbose = 1;
  dek_ptr dek = fixed_dek(CIPHER_ALGO_CAMELLIA128, false);
  std::string pkt = encrypt_packet(dek.get(), "abc", 3);
  fd_capture err(2);
  EXPECT_EQ(decrypt_packet(dek.get(), pkt).rc, 0);
  EXPECT_EQ(decrypt_packet(dek.get(), pkt).rc, 0);
  std::string log = err.release();
  size_t at = log.find("CAMELLIA128 encrypted data");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("encrypted data", at + 20), std::string::npos);
  EXPECT_TRUE(dek->algo_noted);
}

// The bytes after a packet (of known length or in partial chunks) stay for
// the stream around it, also when the packet loop stops early: the rest of
// the body is read (and the MDC checked) before decrypt_data returns.
TEST_F(EncryptDataTest, TheBodyEndsWhereThePacketEnds) {
  for (bool mdc : {false, true}) {
    dek_ptr dek = fixed_dek(CIPHER_ALGO_AES256, mdc);
    std::string plain = random_bytes(10000, 9);
    for (auto [stop, datalen] :
         {std::pair<size_t, uint32_t>{10, 10000}, {SIZE_MAX, 10000}, {10, 0}, {SIZE_MAX, 0}}) {
      std::string message = encrypt_packet(dek.get(), plain, datalen) + "TRAILER";
      iobuf* inp = memory_input(message);
      packet pkt;
      init_packet(&pkt);
      ASSERT_EQ(parse_next_packet(inp, &pkt), 0);
      size_t seen = 0;
      process_packets_hook = [&](iobuf* a) {
        char buf[100];
        while (seen < stop) {
          int n = iobuf_read(a, buf, sizeof buf);
          if (n <= 0) break;
          seen += static_cast<size_t>(n);
          if (static_cast<size_t>(n) < sizeof buf) break;
        }
        return 0;
      };
      EXPECT_EQ(decrypt_data(nullptr, pkt.pkt.encrypted, dek.get()), 0);
      process_packets_hook = nullptr;
      EXPECT_EQ(pkt.pkt.encrypted->source, nullptr);
      free_packet(&pkt);
      if (stop == SIZE_MAX) {
        EXPECT_EQ(seen, plain.size());
      }
      char rest[16];
      EXPECT_EQ(iobuf_read(inp, rest, sizeof rest), 7);
      EXPECT_EQ(std::string(rest, 7), "TRAILER");
      (void)iobuf_close(inp);
    }
  }
}

// An output whose lowest record fails the next flush once its buffer is full.
struct failing_output {
  script_filter sink;
  iobuf* out = iobuf_temp();
  cipher_filter_context cfx{};
  explicit failing_output(DEK* dek) {
    EXPECT_EQ(iobuf_push_filter(out, script_filter_fn, &sink), 0);
    cfx.dek = dek;
    cfx.datalen = 0;
    EXPECT_EQ(iobuf_push_filter(out, cipher_filter, &cfx), 0);
  }
  // Fills the record below the cipher filter, so that its next byte flushes
  // into a failure.
  void fill_below_and_fail_next() {
    iobuf* below = out->chain;
    std::string fill(below->d.size - below->d.len, 'f');
    EXPECT_EQ(iobuf_write(below, fill.data(), static_cast<unsigned>(fill.size())), 0);
    sink.fail_flush_at = sink.flushes + 1;
  }
};

TEST_F(EncryptDataTest, FailedWritesAreFileWriteErrors) {
  dek_ptr dek = fixed_dek(CIPHER_ALGO_AES, true);
  dek->mdc_wanted = 0;
  {
    // The packet header.
    failing_output f(dek.get());
    f.cfx.datalen = 5;
    f.fill_below_and_fail_next();
    EXPECT_EQ(iobuf_write(f.out, "hello", 5), 0);
    fd_capture err(2);
    EXPECT_EQ(iobuf_flush(f.out), ERR_FILE_WRITE);
    EXPECT_NE(err.release().find("build_packet(ENCR_DATA) failed"), std::string::npos);
    (void)iobuf_cancel(f.out);
  }
  dek->mdc_wanted = 1;
  {
    // The MDC trailer: the close reports it, so the caller cancels.
    failing_output f(dek.get());
    f.cfx.datalen = 5;
    EXPECT_EQ(iobuf_write(f.out, "hello", 5), 0);
    EXPECT_EQ(iobuf_flush(f.out), 0);
    f.fill_below_and_fail_next();
    fd_capture err(2);
    EXPECT_EQ(iobuf_close(f.out), ERR_FILE_WRITE);
    EXPECT_NE(err.release().find("writing MDC packet failed"), std::string::npos);
  }
  {
    // The data.
    failing_output f(dek.get());
    EXPECT_EQ(iobuf_write(f.out, "hello", 5), 0);
    EXPECT_EQ(iobuf_flush(f.out), 0);
    f.fill_below_and_fail_next();
    EXPECT_EQ(iobuf_write(f.out, "hello", 5), 0);
    fd_capture err(2);
    EXPECT_EQ(iobuf_flush(f.out), ERR_FILE_WRITE);
    (void)iobuf_cancel(f.out);
  }
}

TEST_F(EncryptDataTest, MdcHashingNeverMakesADebugCopy) {
  temp_dir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  opt.debug = DBG_HASHING_VALUE;
  dek_ptr dek = fixed_dek(CIPHER_ALGO_AES, true);
  std::string pkt = encrypt_packet(dek.get(), "plaintext", 9);
  decrypted d = decrypt_packet(dek.get(), pkt);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(d.rc, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(EncryptDataTest, FiltersDescribeThemselves) {
  struct row {
    iobuf_filter_fn fn;
    const char* name;
  };
  for (const row& r : {row{cipher_filter, "cipher_filter"}, row{decode_filter, "decode_filter"},
                       row{mdc_decode_filter, "mdc_decode_filter"}}) {
    const char* name = nullptr;
    size_t len = 0;
    EXPECT_EQ(
        r.fn(nullptr, IOBUFCTRL_DESCRIBE, nullptr, reinterpret_cast<unsigned char*>(&name), &len),
        0);
    EXPECT_STREQ(name, r.name);
  }
  size_t len = 10;
  EXPECT_EQ(cipher_filter(nullptr, IOBUFCTRL_UNDERFLOW, nullptr, nullptr, &len), -1);
}

}  // namespace
}  // namespace ovk
