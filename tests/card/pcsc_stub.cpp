// A PC/SC library for the reader tests, built in variants that export
// different sets of entry points:
//   0 every entry point under its plain name;
//   1 the ANSI names ("A") where they exist, and no SCardSetTimeout;
//   2 no SCardReconnect under either name;
//   3 no SCardTransmit and no SCardSetTimeout.
#include <cstring>

#include "platform/pcsc.h"
#include "tests/card/reader_stubs.h"

using namespace ovk;

namespace {

// The stub answers a reader driver from one struct shared by the whole library, and notes in the
// same struct what it was asked. A test fills in result codes, reader names, ATR and card answer;
// the entry points hand these out and leave counts and arguments behind. The order of calls is not
// checked, and the handles passed in are not looked at, so a transmit works without a connect. The
// initialiser describes a working reader with a T=1 card, so a test sets only what should go
// differently.
test::pcsc_stub state = [] {
  test::pcsc_stub s{};
  // The literal ends in a written NUL and the compiler's own, and sizeof counts both: 9 + 9 + 1 =
  // 19 bytes, the last being the empty name that closes a PC/SC reader list.
  static const char readers[] = "Reader A\0Reader B\0";
  std::memcpy(s.readers, readers, sizeof readers);
  s.readers_size = sizeof readers;
  static const unsigned char atr[] = {0x3B, 0xDA, 0x18, 0xFF};
  std::memcpy(s.atr, atr, sizeof atr);
  s.atr_len = sizeof atr;
  s.protocol = PCSC_PROTOCOL_T1;
  s.event_state = PCSC_STATE_PRESENT;
  // The rest of the array is zero from s{}, so the two bytes sent are 90 00, the status word for
  // success.
  s.answer[0] = 0x90;
  s.answer_len = 2;
  return s;
}();

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT test::pcsc_stub* pcsc_stub_state() { return &state; }

EXPORT pcsc_long SCardEstablishContext(pcsc_dword scope, const void*, const void*,
                                       pcsc_context_t* context) {
  state.scope = scope;
  *context = 0x1234;
  return state.establish_rc;
}

EXPORT pcsc_long SCardReleaseContext(pcsc_context_t) {
  state.releases++;
  return 0;
}

namespace {

pcsc_long list_readers(pcsc_context_t, const char*, char* readers, pcsc_dword* length) {
  if (state.list_rc) return state.list_rc;
  // A nonzero list_length changes only the length reported, while the copy goes by the true size:
  // with 5 set, the caller is told 5 although 19 bytes exist.
  pcsc_dword own = state.list_length ? state.list_length : state.readers_size;
  // A null buffer asks for the length alone. A short buffer gets what fits, and still a success
  // code.
  if (readers)
    std::memcpy(readers, state.readers, *length < state.readers_size ? *length : state.readers_size);
  *length = own;
  return 0;
}

pcsc_long get_status_change(pcsc_context_t, pcsc_dword, pcsc_readerstate* states, pcsc_dword) {
  states[0].event_state = state.event_state;
  return state.status_change_rc;
}

pcsc_long connect(pcsc_context_t, const char* reader, pcsc_dword share, pcsc_dword protocols,
                  pcsc_handle_t* card, pcsc_dword* active) {
  // Counting and recording come before the failure exit, so a refused connect leaves its traces
  // too.
  state.connects++;
  std::strncpy(state.connect_reader, reader, sizeof state.connect_reader - 1);
  state.connect_share = share;
  state.connect_protocols = protocols;
  if (state.connect_rc) return state.connect_rc;
  *card = 0x5678;
  *active = state.protocol;
  return 0;
}

// Variant 2 compiles no caller for this, hence the attribute.
[[maybe_unused]] pcsc_long reconnect(pcsc_handle_t, pcsc_dword, pcsc_dword, pcsc_dword,
                                     pcsc_dword*) {
  return 0x80100001;
}

pcsc_long status(pcsc_handle_t, char* name, pcsc_dword* name_length, pcsc_dword* st,
                 pcsc_dword* protocol, unsigned char* atr, pcsc_dword* atr_length) {
  if (state.status_rc) return state.status_rc;
  std::strncpy(name, "Reader A", *name_length);
  *name_length = 9;
  *st = 0x34;
  *protocol = state.protocol;
  // The copy is bounded by the caller's room and the 33-byte array, but the length reported is
  // atr_len as set: with 34, at most 33 bytes are written and 34 are claimed.
  size_t room = *atr_length < sizeof state.atr ? *atr_length : sizeof state.atr;
  std::memcpy(atr, state.atr, state.atr_len < room ? state.atr_len : room);
  *atr_length = state.atr_len;
  return 0;
}

}  // namespace

// Variant 1 exports the names with the suffix "A" where they have one.
#if PCSC_STUB_VARIANT == 1
#define ANSI(name) name##A
#else
#define ANSI(name) name
#endif

EXPORT pcsc_long ANSI(SCardListReaders)(pcsc_context_t c, const char* g, char* r, pcsc_dword* l) {
  return list_readers(c, g, r, l);
}
EXPORT pcsc_long ANSI(SCardGetStatusChange)(pcsc_context_t c, pcsc_dword t, pcsc_readerstate* s,
                                            pcsc_dword n) {
  return get_status_change(c, t, s, n);
}
EXPORT pcsc_long ANSI(SCardConnect)(pcsc_context_t c, const char* r, pcsc_dword s, pcsc_dword p,
                                    pcsc_handle_t* h, pcsc_dword* a) {
  return connect(c, r, s, p, h, a);
}
#if PCSC_STUB_VARIANT != 2
EXPORT pcsc_long ANSI(SCardReconnect)(pcsc_handle_t h, pcsc_dword s, pcsc_dword p, pcsc_dword i,
                                      pcsc_dword* a) {
  return reconnect(h, s, p, i, a);
}
#endif
EXPORT pcsc_long ANSI(SCardStatus)(pcsc_handle_t h, char* n, pcsc_dword* nl, pcsc_dword* s,
                                   pcsc_dword* p, unsigned char* a, pcsc_dword* al) {
  return status(h, n, nl, s, p, a, al);
}

EXPORT pcsc_long SCardDisconnect(pcsc_handle_t, pcsc_dword disposition) {
  state.disconnects++;
  state.disconnect_disposition = disposition;
  return state.disconnect_rc;
}

EXPORT pcsc_long SCardBeginTransaction(pcsc_handle_t) { return 0x80100001; }
EXPORT pcsc_long SCardEndTransaction(pcsc_handle_t, pcsc_dword) { return 0x80100001; }

#if PCSC_STUB_VARIANT != 3
EXPORT pcsc_long SCardTransmit(pcsc_handle_t, const pcsc_io_request* send_pci,
                               const unsigned char* send, pcsc_dword send_length,
                               pcsc_io_request*, unsigned char* recv, pcsc_dword* recv_length) {
  state.transmits++;
  state.send_protocol = send_pci->protocol;
  state.send_pci_length = send_pci->pci_length;
  // A command of 300 bytes or more is recorded with length 0 rather than cut short.
  state.last_command_len = send_length < sizeof state.last_command ? send_length : 0;
  std::memcpy(state.last_command, send, state.last_command_len);
  if (state.transmit_rc) return state.transmit_rc;
  // Too little room fails before anything is written: the default answer needs 2 bytes, so room
  // for 1 leaves both the buffer and its length as they were.
  if (*recv_length < state.answer_len) return 0x80100008;
  std::memcpy(recv, state.answer, state.answer_len);
  *recv_length = state.answer_len;
  return 0;
}
#endif

#if PCSC_STUB_VARIANT == 0 || PCSC_STUB_VARIANT == 2
EXPORT pcsc_long SCardSetTimeout(pcsc_context_t, pcsc_dword) { return 0x80100001; }
#endif
