// What the card glue and the layers below it cost over the bare
// transmission: 200 card_pksign (PIN verified once, the signature PIN not
// forced) and 200 card_pkdecrypt with the card's RSA 3072 keys, through
// the whole stack (glue, card application, ISO 7816 commands, APDU layer,
// PC/SC driver), next to the same command APDUs sent by a bare
// SCardTransmit loop over the same connection, and the card's own time per
// command (the answer times of pcscd's APDU trace, which the rig keeps in
// $CARD_RIG_DIR/pcscd.log), in one run.
//
// It needs the rig with the card of tests/data/card/rsa3k-card-a.img
// (`make bench-card` runs it so) and is skipped, with a line saying so,
// without one. Goal: the stack adds at most 10% to the bare loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "card/apdu.h"
#include "card/cardglue.h"
#include "card/reader.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "frontend/passphrase.h"
#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/keyid.h"
#include "openpgp/packet.h"
#include "openpgp/parse-packet.h"
#include "platform/pcsc.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "tests/support/keyring_fixture.h"

namespace {

using namespace ovk;
using clock_type = std::chrono::steady_clock;

constexpr int kOperations = 200;

pcsc_api pcsc;
std::string card_image;      // the rig's copy of the card's image
std::string trace_path;      // pcscd's APDU trace
std::string keyref_sign, keyref_decrypt;
std::vector<unsigned char> cryptogram;

// ---- the commands of one operation, as the layer sends them ----

std::vector<std::vector<unsigned char>> recorded;
reader_ops recording_ops;

int record_send(int slot, const unsigned char* apdu, size_t apdulen, unsigned char* buffer,
                size_t* buflen, pinpad_info* pininfo) {
  recorded.emplace_back(apdu, apdu + apdulen);
  return pcsc_reader_ops.send_apdu(slot, apdu, apdulen, buffer, buflen, pininfo);
}

// ---- the fixtures ----

std::string image_fpr(const std::string& image, const char* tag) {
  std::smatch m;
  if (!std::regex_search(image, m, std::regex(std::string("\ndo ") + tag + " ([0-9A-F ]+)\n")))
    return "";
  std::string fpr;
  for (char c : m[1].str())
    if (c != ' ') fpr += c;
  return fpr;
}

// A PKCS#1 session-key frame encrypted to the public key with fingerprint
// `fpr` in the committed key file.
bool make_cryptogram(const std::string& fpr) {
  iobuf_ptr in(iobuf_open(OVK_TEST_DATA_DIR "/card/rsa3k.pub"));
  if (!in) return false;
  for (;;) {
    packet pkt;
    init_packet(&pkt);
    if (parse_next_packet(in.get(), &pkt)) return false;
    packet_payload_guard guard(&pkt);
    if (pkt.pkttype != PKT_PUBLIC_SUBKEY) continue;
    public_key* pk = pkt.pkt.public_key;
    unsigned char f[MAX_FINGERPRINT_LEN];
    size_t n = 0;
    fingerprint_from_public_key(pk, f, &n);
    if (test::hex(f, n) != fpr) continue;
    // 02, 362 bytes of padding, 00, AES-128 (7), 16 key bytes and their
    // checksum: 383 bytes under a 3072-bit modulus.
    std::vector<unsigned char> frame(383, 0x5A);
    frame[0] = 0x02;
    frame[363] = 0x00;
    frame[364] = 7;
    unsigned sum = 0;
    for (int i = 0; i < 16; i++) sum += frame[365 + i] = static_cast<unsigned char>(i + 1);
    frame[381] = static_cast<unsigned char>(sum >> 8);
    frame[382] = static_cast<unsigned char>(sum);
    mpi_ptr plain(mpi_alloc(0));
    mpi_set_from_bytes(plain.get(), frame.data(), unsigned(frame.size()), 0);
    mpi* result[PUBKEY_MAX_NENC] = {};
    if (pubkey_encrypt(PUBKEY_ALGO_RSA, result, plain.get(), pk->public_mpis)) return false;
    mpi_ptr owner(result[0]);
    unsigned len = 0;
    xptr<unsigned char> bytes(mpi_to_bytes(result[0], &len, nullptr));
    cryptogram.assign(bytes.get(), bytes.get() + len);
    return true;
  }
}

bool rig_present(std::string* why) {
  const char* dir = std::getenv("CARD_RIG_DIR");
  const char* card = std::getenv("CARD_RIG_CARD");
  if (!dir || !card) {
    *why = "not inside the card rig";
    return false;
  }
  std::ifstream f(card);
  std::stringstream text;
  text << f.rdbuf();
  card_image = text.str();
  trace_path = std::string(dir) + "/pcscd.log";
  std::string sign = image_fpr(card_image, "C7"), decrypt = image_fpr(card_image, "C8");
  std::string serial = image_fpr(card_image, "4F");
  if (sign.empty() || decrypt.empty() || serial.size() != 32) {
    *why = "the card in the rig has no keys (use tests/data/card/rsa3k-card-a.img)";
    return false;
  }
  keyref_sign = serial + "/" + sign;
  keyref_decrypt = serial + "/" + decrypt;
  if (!make_cryptogram(decrypt)) {
    *why = "cannot encrypt to the card's key";
    return false;
  }
  const char* error = nullptr;
  void* library = reader_library_open("libpcsclite.so.1", &error);
  if (!library) {
    *why = error;
    return false;
  }
  bool found[PCSC_ENTRIES];
  pcsc_bind(library, &pcsc, found);
  if (!pcsc.transmit) {
    *why = "incomplete PC/SC library";
    return false;
  }
  return true;
}

// The card's answer times (microseconds) in pcscd's trace from `offset` on:
// each "SW:" line carries the time since the command before it.
double card_time_us(std::streamoff offset, std::streamoff* end) {
  std::ifstream f(trace_path);
  f.seekg(offset);
  std::string line;
  double us = 0;
  static const std::regex sw(R"(^(\d{8}) .*SW: )");
  std::smatch m;
  while (std::getline(f, line))
    if (std::regex_search(line, m, sw)) us += std::stod(m[1].str());
  f.clear();
  f.seekg(0, std::ios::end);
  *end = f.tellg();
  return us;
}

std::streamoff trace_end() {
  std::ifstream f(trace_path, std::ios::ate);
  return f.tellg();
}

using operation = int (*)();

int sign_once() {
  static const unsigned char digest[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
                                           31, 32};
  unsigned char* sig = nullptr;
  size_t n = 0;
  int rc = card_pksign(keyref_sign.c_str(), 8, digest, sizeof digest, &sig, &n);
  xfree(sig);
  return rc;
}

int decrypt_once() {
  unsigned char* frame = nullptr;
  size_t n = 0;
  int rc = card_pkdecrypt(keyref_decrypt.c_str(), cryptogram.data(), cryptogram.size(), &frame, &n);
  xfree(frame);
  return rc;
}

void run(benchmark::State& state, operation op) {
  // The PIN is asked (and verified) once, before the runs.
  if (int rc = op()) {
    state.SkipWithError(("the card operation failed: " + std::string(error_code_text(rc))).c_str());
    return;
  }
  reader_slot* s = reader_slot_at(card_current()->slot);
  recording_ops = *s->ops;
  recording_ops.send_apdu = record_send;
  recorded.clear();
  s->ops = &recording_ops;
  int rc = op();
  s->ops = &pcsc_reader_ops;
  if (rc) {
    state.SkipWithError("the card operation failed");
    return;
  }
  std::vector<std::vector<unsigned char>> commands = recorded;
  pcsc_io_request pci = {(s->pcsc_protocol & PCSC_PROTOCOL_T1) ? PCSC_PROTOCOL_T1 : PCSC_PROTOCOL_T0,
                         sizeof(pcsc_io_request)};
  // Blocks of the stack's and the bare operations in turn, so that both
  // meet the same load of the machine.
  constexpr int kBlock = 20;
  double stack_us = 0, bare_us = 0, stack_card_us = 0, bare_card_us = 0;
  std::vector<unsigned char> answer(65538);
  for (auto _ : state) {
    for (int block = 0; block < kOperations / kBlock; block++) {
      std::streamoff mark = trace_end(), next;
      auto start = clock_type::now();
      for (int i = 0; i < kBlock; i++)
        if (op()) state.SkipWithError("the card operation failed");
      auto middle = clock_type::now();
      stack_card_us += card_time_us(mark, &next);
      auto bare_start = clock_type::now();
      for (int i = 0; i < kBlock; i++) {
        for (const auto& cmd : commands) {
          pcsc_dword n = pcsc_dword(answer.size());
          if (pcsc.transmit(s->pcsc_card, &pci, cmd.data(), cmd.size(), nullptr, answer.data(), &n))
            state.SkipWithError("transmit failed");
        }
      }
      auto end = clock_type::now();
      bare_card_us += card_time_us(next, &mark);
      stack_us += std::chrono::duration<double, std::micro>(middle - start).count();
      bare_us += std::chrono::duration<double, std::micro>(end - bare_start).count();
    }
  }
  double ops = double(state.iterations()) * kOperations;
  state.counters["apdus_per_op"] = double(commands.size());
  state.counters["stack_ms_per_op"] = stack_us / ops / 1000;
  state.counters["bare_ms_per_op"] = bare_us / ops / 1000;
  state.counters["card_ms_stack"] = stack_card_us / ops / 1000;
  state.counters["card_ms_bare"] = bare_card_us / ops / 1000;
  state.counters["overhead_pct"] = bare_us > 0 ? (stack_us / bare_us - 1) * 100 : 0;
}

void BM_CardPksign(benchmark::State& state) { run(state, sign_once); }
void BM_CardPkdecrypt(benchmark::State& state) { run(state, decrypt_once); }

}  // namespace

int main(int argc, char** argv) {
  // The card application notes every signature; the log is not what is
  // measured.
  int null_fd = std::getenv("OVK_BENCH_LOG") ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd > 2) log_set_logfile(nullptr, null_fd);
  secmem_init(32768);
  opt.pcsc_driver = "libpcsclite.so.1";
  opt.batch = 1;
  store_static_passphrase("123456");
  std::string why;
  if (rig_present(&why)) {
    benchmark::RegisterBenchmark("BM_CardPksign", BM_CardPksign)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_CardPkdecrypt", BM_CardPkdecrypt)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  } else {
    std::printf("cardglue_bench: skipping the card runs (%s)\n", why.c_str());
  }
  ovk::bench::run_interleaved(argc, argv, nullptr);
  card_close();
  return 0;
}
