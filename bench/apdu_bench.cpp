// What the APDU layer costs over the bare transmission: 2000 exchanges
// (GET DATA of 0x6E and PUT DATA of 0x5B in turn) through
// apdu_send_receive_le and apdu_send_status_only, next to the same command
// bytes sent by a bare loop, in the same run.
//
// Over PC/SC the bare loop calls SCardTransmit of "libpcsclite.so.1"; these
// runs need a reader with a card (`make bench-card` runs them beside the
// card rig's) and are skipped, with a line saying so, when none is there.
// A reader's answers take so long, and vary so much with the machine's
// load, that the paired run decides: blocks of the layer's and the bare
// exchanges in turn over one connection, with the time per exchange of
// each and the layer's overhead in per cent as counters. The runs over a
// scripted reader always take place: there the bare loop calls the back
// end's send operation directly, so what is left is the layer's own work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "card/apdu.h"
#include "card/reader.h"
#include "frontend/services.h"
#include "platform/pcsc.h"
#include "runtime/memory.h"
#include "tests/card/scripted_reader.h"

namespace {

using namespace ovk;

constexpr int kExchanges = 2000;

const unsigned char kGetData[] = {0x00, 0xCA, 0x00, 0x6E, 0x00};
const unsigned char kPutData[] = {0x00, 0xDA, 0x00, 0x5B, 0x06, 'M', 'u', 's', 't', 'e', 'r'};
const unsigned char kName[] = {'M', 'u', 's', 't', 'e', 'r'};

// The bytes of exchange i of a round, as the layer builds them.
const unsigned char* command_of(int i, size_t* length) {
  *length = (i & 1) ? sizeof kPutData : sizeof kGetData;
  return (i & 1) ? kPutData : kGetData;
}

// `count` exchanges through the layer; false on a host failure.
bool layer_exchanges(int slot, int count = kExchanges) {
  for (int i = 0; i < count; i++) {
    int sw;
    if (i & 1) {
      sw = apdu_send_status_only(slot, 0, 0x00, 0xDA, 0x00, 0x5B, sizeof kName, kName);
    } else {
      unsigned char* r = nullptr;
      size_t n = 0;
      sw = apdu_send_receive_le(slot, 0, 0x00, 0xCA, 0x00, 0x6E, -1, nullptr, 256, &r, &n);
      xfree(r);
    }
    if (sw & 0x10000) return false;
  }
  return true;
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kExchanges);
}

// ---- over the scripted reader ----

test::bytes scripted_answer(const uint8_t* apdu, size_t) {
  if (apdu[1] == 0xCA) return test::hex("6E 0A 4F 08 D2 76 00 01 24 01 02 00 90 00");
  return test::hex("90 00");
}

// Opens the scripted reader for one run; false after telling the state.
bool open_scripted(test::scripted_reader& reader, benchmark::State& state) {
  reader_test_reset();
  reader.set_responder(scripted_answer);
  if (reader.open() >= 0) return true;
  state.SkipWithError("cannot open the scripted reader");
  return false;
}

void BM_ApduLayer_Scripted(benchmark::State& state) {
  test::scripted_reader reader;
  if (!open_scripted(reader, state)) return;
  for (auto _ : state)
    if (!layer_exchanges(reader.slot())) state.SkipWithError("exchange failed");
  report(state);
}

void BM_BareSend_Scripted(benchmark::State& state) {
  test::scripted_reader reader;
  if (!open_scripted(reader, state)) return;
  reader_slot* s = reader_slot_at(reader.slot());
  unsigned char answer[258];
  for (auto _ : state) {
    for (int i = 0; i < kExchanges; i++) {
      size_t n = sizeof answer, len;
      const unsigned char* cmd = command_of(i, &len);
      benchmark::DoNotOptimize(s->ops->send_apdu(reader.slot(), cmd, len, answer, &n, nullptr));
    }
  }
  report(state);
}

// ---- over PC/SC ----

pcsc_api pcsc;
std::string reader_name;

// Whether libpcsclite is there and lists a reader with a card in it.
bool pcsc_reader_present(std::string* why) {
  const char* error = nullptr;
  void* library = reader_library_open("libpcsclite.so.1", &error);
  if (!library) {
    *why = error;
    return false;
  }
  bool found[PCSC_ENTRIES];
  pcsc_bind(library, &pcsc, found);
  if (!pcsc.establish_context || !pcsc.list_readers || !pcsc.transmit) {
    *why = "incomplete library";
    return false;
  }
  pcsc_context_t context = 0;
  if (pcsc.establish_context(PCSC_SCOPE_SYSTEM, nullptr, nullptr, &context)) {
    *why = "no PC/SC service";
    return false;
  }
  pcsc_dword length = 0;
  bool present = false;
  if (!pcsc.list_readers(context, nullptr, nullptr, &length) && length > 1) {
    std::vector<char> list(length + 1);
    if (!pcsc.list_readers(context, nullptr, list.data(), &length)) {
      reader_name = list.data();
      pcsc_handle_t card = 0;
      pcsc_dword protocol = 0;
      present = !pcsc.connect(context, reader_name.c_str(), PCSC_SHARE_EXCLUSIVE,
                              PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, &card, &protocol);
      if (present) (void)pcsc.disconnect(card, PCSC_LEAVE_CARD);  // only probing
    }
  }
  (void)pcsc.release_context(context);  // only probing
  if (!present) *why = "no reader with a card";
  return present;
}

// Selects the OpenPGP application, so that the card answers GET DATA.
void select_openpgp(int slot) {
  static const unsigned char aid[] = {0xD2, 0x76, 0x00, 0x01, 0x24, 0x01};
  (void)apdu_send_status_only(slot, 0, 0x00, 0xA4, 0x04, 0x00, sizeof aid, aid);  // best effort
}

// Opens the reader through the layer for one run and selects the OpenPGP
// application, which connects the card; -1 after telling the state.
int open_pcsc_slot(benchmark::State& state) {
  reader_test_reset();
  opt.pcsc_driver = "libpcsclite.so.1";
  int slot = apdu_open_reader(reader_name.c_str());
  if (slot < 0) {
    state.SkipWithError("cannot open the reader");
    return -1;
  }
  select_openpgp(slot);
  return slot;
}

// The send header of a connection with `protocol`, as the driver makes it.
pcsc_io_request send_header(pcsc_dword protocol) {
  return {(protocol & PCSC_PROTOCOL_T1) ? PCSC_PROTOCOL_T1 : PCSC_PROTOCOL_T0,
          sizeof(pcsc_io_request)};
}

void BM_ApduLayer_Pcsc(benchmark::State& state) {
  int slot = open_pcsc_slot(state);
  if (slot < 0) return;
  for (auto _ : state)
    if (!layer_exchanges(slot)) state.SkipWithError("exchange failed");
  (void)apdu_close_reader(slot);  // the next run opens anew
  report(state);
}

// `count` exchanges by SCardTransmit alone; false when one fails.
bool bare_exchanges(pcsc_handle_t card, const pcsc_io_request& pci, int count = kExchanges) {
  unsigned char answer[258];
  for (int i = 0; i < count; i++) {
    pcsc_dword n = sizeof answer;
    size_t len;
    const unsigned char* cmd = command_of(i, &len);
    if (pcsc.transmit(card, &pci, cmd, len, nullptr, answer, &n)) return false;
  }
  return true;
}

void BM_Paired_Pcsc(benchmark::State& state) {
  // Even, so that every block has the same mix of commands.
  constexpr int kBlock = 100;
  using clock = std::chrono::steady_clock;
  int slot = open_pcsc_slot(state);
  if (slot < 0) return;
  // The slot's connection serves both.
  reader_slot* s = reader_slot_at(slot);
  pcsc_io_request pci = send_header(s->pcsc_protocol);
  clock::duration layer{}, bare{};
  for (auto _ : state) {
    for (int block = 0; block < kExchanges / kBlock; block++) {
      auto start = clock::now();
      if (!layer_exchanges(slot, kBlock)) state.SkipWithError("exchange failed");
      auto middle = clock::now();
      if (!bare_exchanges(s->pcsc_card, pci, kBlock)) state.SkipWithError("transmit failed");
      layer += middle - start;
      bare += clock::now() - middle;
    }
  }
  (void)apdu_close_reader(slot);  // the next run opens anew
  double exchanges = static_cast<double>(state.iterations()) * kExchanges;
  double layer_us = std::chrono::duration<double, std::micro>(layer).count() / exchanges;
  double bare_us = std::chrono::duration<double, std::micro>(bare).count() / exchanges;
  state.counters["layer_us"] = layer_us;
  state.counters["bare_us"] = bare_us;
  state.counters["overhead_pct"] = bare_us > 0 ? (layer_us / bare_us - 1) * 100 : 0;
}

void BM_BareTransmit_Pcsc(benchmark::State& state) {
  pcsc_context_t context = 0;
  pcsc_handle_t card = 0;
  pcsc_dword protocol = 0;
  if (pcsc.establish_context(PCSC_SCOPE_SYSTEM, nullptr, nullptr, &context) ||
      pcsc.connect(context, reader_name.c_str(), PCSC_SHARE_EXCLUSIVE,
                   PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, &card, &protocol)) {
    state.SkipWithError("cannot connect");
    return;
  }
  pcsc_io_request pci = send_header(protocol);
  unsigned char answer[258];
  static const unsigned char select[] = {0x00, 0xA4, 0x04, 0x00, 0x06, 0xD2,
                                         0x76, 0x00, 0x01, 0x24, 0x01};
  pcsc_dword n = sizeof answer;
  (void)pcsc.transmit(card, &pci, select, sizeof select, nullptr, answer, &n);  // best effort
  for (auto _ : state)
    if (!bare_exchanges(card, pci)) state.SkipWithError("transmit failed");
  (void)pcsc.disconnect(card, PCSC_LEAVE_CARD);  // the next run connects anew
  (void)pcsc.release_context(context);
  report(state);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_ApduLayer_Scripted", BM_ApduLayer_Scripted)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_BareSend_Scripted", BM_BareSend_Scripted)
      ->Unit(benchmark::kMillisecond);
  std::string why;
  if (pcsc_reader_present(&why)) {
    benchmark::RegisterBenchmark("BM_ApduLayer_Pcsc", BM_ApduLayer_Pcsc)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_BareTransmit_Pcsc", BM_BareTransmit_Pcsc)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_Paired_Pcsc", BM_Paired_Pcsc)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
  } else {
    std::printf("apdu_bench: skipping the PC/SC runs (%s)\n", why.c_str());
  }
  ovk::bench::run_interleaved(argc, argv, nullptr);
  return 0;
}
