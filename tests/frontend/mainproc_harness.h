// Message processing driven over fixture streams: a message is run
// through process_packets in batch mode with the run's passphrase, and
// what it wrote (log, status lines, standard output, the output file) is
// collected.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "crypto/cipher.h"
#include "frontend/mainproc.h"
#include "frontend/passphrase.h"
#include "frontend/plaintext.h"
#include "frontend/services.h"
#include "openpgp/armor.h"
#include "openpgp/compress.h"
#include "openpgp/parse-packet.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "tests/support/capture.h"
#include "tests/support/encrypted_data.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/packet_fixture.h"
#include "tests/support/script_filter.h"

namespace ovk::test {

struct processed {
  int rc = 0;
  std::string log;
  std::string status;
  std::string out;  // standard output
  int errors = 0;   // errors logged
};

class message_test : public packet_layer_test {
 protected:
  void SetUp() override {
    packet_layer_test::SetUp();
    passphrase_test_reset();
    plaintext_test_reset();
    reset_literal_count();
    opt.batch = 1;
  }
  void TearDown() override {
    passphrase_test_reset();
    plaintext_test_reset();
    packet_layer_test::TearDown();
  }

  // Runs the loop over `message` (armored input, which starts with a dash,
  // is de-armored first).
  processed run(const std::string& message) {
    processed r;
    std::string status_path = dir.file("status");
    int fd = open(status_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    set_status_fd(fd);
    {
      fd_capture err(2);
      fd_capture out(1);
      iobuf_ptr in(memory_input(message));
      armor_context* afx = nullptr;
      if (!message.empty() && message[0] == '-') {
        afx = armor_context_new();
        EXPECT_EQ(push_armor_filter(afx, in.get()), 0);
      }
      r.rc = process_packets(nullptr, in.get());
      in.reset();
      armor_context_release(afx);
      r.out = out.release();
      r.log = err.release();
    }
    set_status_fd(-1);
    r.status = read_file(status_path);
    r.errors = log_get_error_count(1);
    return r;
  }

  // Runs `fn` with status lines and the log captured.
  template <typename F>
  void captured(F fn) {
    std::string path = dir.file("status");
    set_status_fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    {
      fd_capture err(2);
      fn();
      log = err.release();
    }
    set_status_fd(-1);
    status = read_file(path);
  }

  temp_dir dir;
  std::string log, status;  // of the latest captured()
};

inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A literal packet of `data` (mode 'b' unless given), new format, known length.
inline std::string literal_packet(const std::string& name, const std::string& data, int mode = 'b') {
  return new_packet(11, std::string(1, static_cast<char>(mode)) +
                            std::string(1, static_cast<char>(name.size())) + name +
                            be32_bytes(0x5f000000) + data);
}

inline std::string compressed_packet(const std::string& inner, int algo = COMPRESS_ALGO_ZIP) {
  iobuf* out = iobuf_temp();
  compress_context zfx{};
  EXPECT_EQ(push_compress_filter(out, &zfx, algo), 0);
  EXPECT_EQ(iobuf_write(out, inner.data(), static_cast<unsigned>(inner.size())), 0);
  EXPECT_EQ(pop_filter(out, compress_filter), 0);
  std::string bytes(inner.size() + 1000, '\0');
  bytes.resize(iobuf_temp_to_buffer(out, bytes.data(), bytes.size()));
  EXPECT_EQ(iobuf_close(out), 0);
  return bytes;
}

// The key a passphrase gives by an S2K.
inline dek_ptr passphrase_dek(int cipher, const std::string& pass, int mode, int hash,
                              const uint8_t* salt, unsigned coded_count) {
  dek_ptr dek(dek_alloc());
  dek->algo = cipher;
  dek->keylen = static_cast<int>(cipher_algo_keylen(cipher) / 8);
  EXPECT_EQ(s2k_derive(hash, mode, salt, 8, mode == 3 ? s2k_decode_count(coded_count) : 0,
                       pass.data(), pass.size(), dek->key, static_cast<size_t>(dek->keylen)),
            0);
  return dek;
}

inline const uint8_t test_salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// A symmetric session-key packet (iterated S2K, SHA-256, count 0x60) and
// the encrypted packet of `inner` under the key the passphrase gives;
// `known_length` chooses a definite length over partial lengths.
inline std::string symmetric_message(const std::string& pass, const std::string& inner,
                                     int cipher = 9, bool mdc = true, bool known_length = true) {
  std::string sk = bytes({4, cipher, 3, 8}) + std::string(reinterpret_cast<const char*>(test_salt), 8) +
                   bytes({0x60});
  dek_ptr dek = passphrase_dek(cipher, pass, 3, 8, test_salt, 0x60);
  dek->mdc_wanted = mdc;
  return new_packet(3, sk) +
         encrypt_packet(dek.get(), inner, known_length ? static_cast<uint32_t>(inner.size()) : 0);
}

// An encrypted packet with no session-key packet before it: the key is a
// simple S2K (SHA-1) of the passphrase for opt.def_cipher_algo.
inline std::string passphrase_only_packet(const std::string& pass, const std::string& inner,
                                          int cipher) {
  dek_ptr dek(dek_alloc());
  dek->algo = cipher;
  dek->keylen = static_cast<int>(cipher_algo_keylen(cipher) / 8);
  EXPECT_EQ(s2k_derive(2, 0, nullptr, 0, 0, pass.data(), pass.size(), dek->key,
                       static_cast<size_t>(dek->keylen)),
            0);
  dek->mdc_wanted = 1;
  return encrypt_packet(dek.get(), inner, 0);
}

}  // namespace ovk::test
