// Card reader libraries loaded at run time: opening a shared object and
// looking names up in it (dlopen/dlsym), and the PC/SC entry points of
// "libpcsclite.so.1" with the few types and constants its callers need.
//
// Nothing here logs: the opener hands back the loader's error text and the
// reader drivers (card/) report it. A library handle, once bound, belongs to
// the caller, who closes it with reader_library_close.
//
// pcsc-lite's ABI on LP64 Linux: DWORD is `unsigned long` and LONG is
// `long` (64 bits), contexts and card handles are LONG, and results are
// LONG values of the 0x80100000 family (positive here, since the codes are
// not sign-extended).
#pragma once

#include <cstddef>

namespace ovk {

// ---- shared objects ----

// Opens a shared object by name (as dlopen searches for it). NULL on
// failure, with `*error` set to the loader's text (static, valid until the
// next loader call).
void* reader_library_open(const char* name, const char** error);
// The address of `name` in the library, or NULL; a NULL handle or name
// yields NULL too.
void* reader_library_symbol(void* library, const char* name);
void reader_library_close(void* library);

// ---- PC/SC ----

using pcsc_dword = unsigned long;
using pcsc_long = long;
using pcsc_context_t = long;
using pcsc_handle_t = long;

inline constexpr pcsc_dword PCSC_SCOPE_SYSTEM = 2;
inline constexpr pcsc_dword PCSC_SHARE_EXCLUSIVE = 1;
inline constexpr pcsc_dword PCSC_PROTOCOL_T0 = 1;
inline constexpr pcsc_dword PCSC_PROTOCOL_T1 = 2;
inline constexpr pcsc_dword PCSC_PROTOCOL_RAW = 4;
inline constexpr pcsc_dword PCSC_LEAVE_CARD = 0;
inline constexpr pcsc_dword PCSC_STATE_PRESENT = 0x20;
inline constexpr pcsc_dword PCSC_STATE_MUTE = 0x200;
inline constexpr pcsc_long PCSC_E_TIMEOUT = 0x8010000A;
inline constexpr pcsc_long PCSC_E_NO_SMARTCARD = 0x8010000C;
// The longest ATR a card may send (ISO 7816-3).
inline constexpr size_t PCSC_MAX_ATR_SIZE = 33;

// SCARD_IO_REQUEST: the protocol control header of a transmission.
struct pcsc_io_request {
  pcsc_dword protocol;
  pcsc_dword pci_length;
};

// SCARD_READERSTATE.
struct pcsc_readerstate {
  const char* reader;
  void* user_data;
  pcsc_dword current_state;
  pcsc_dword event_state;
  pcsc_dword atr_len;
  unsigned char atr[PCSC_MAX_ATR_SIZE];
};

// The entry points, in the order of pcsc_entry_names; the first
// PCSC_REQUIRED_ENTRIES must all be present for a library to be accepted.
struct pcsc_api {
  pcsc_long (*establish_context)(pcsc_dword scope, const void* reserved1, const void* reserved2,
                                 pcsc_context_t* context);
  pcsc_long (*release_context)(pcsc_context_t context);
  pcsc_long (*list_readers)(pcsc_context_t context, const char* groups, char* readers,
                            pcsc_dword* length);
  pcsc_long (*get_status_change)(pcsc_context_t context, pcsc_dword timeout,
                                 pcsc_readerstate* states, pcsc_dword count);
  pcsc_long (*connect)(pcsc_context_t context, const char* reader, pcsc_dword share_mode,
                       pcsc_dword protocols, pcsc_handle_t* card, pcsc_dword* active_protocol);
  pcsc_long (*reconnect)(pcsc_handle_t card, pcsc_dword share_mode, pcsc_dword protocols,
                         pcsc_dword initialization, pcsc_dword* active_protocol);
  pcsc_long (*disconnect)(pcsc_handle_t card, pcsc_dword disposition);
  pcsc_long (*status)(pcsc_handle_t card, char* reader_name, pcsc_dword* name_length,
                      pcsc_dword* state, pcsc_dword* protocol, unsigned char* atr,
                      pcsc_dword* atr_length);
  pcsc_long (*begin_transaction)(pcsc_handle_t card);
  pcsc_long (*end_transaction)(pcsc_handle_t card, pcsc_dword disposition);
  pcsc_long (*transmit)(pcsc_handle_t card, const pcsc_io_request* send_pci,
                        const unsigned char* send_buffer, pcsc_dword send_length,
                        pcsc_io_request* recv_pci, unsigned char* recv_buffer,
                        pcsc_dword* recv_length);
  pcsc_long (*set_timeout)(pcsc_context_t context, pcsc_dword timeout);
};

inline constexpr int PCSC_ENTRIES = 12;
inline constexpr int PCSC_REQUIRED_ENTRIES = 11;

// Looks every entry point up in `library`, trying the name with the suffix
// "A" second where the ANSI form exists. found[i] tells whether entry i
// (in pcsc_api order) was found.
void pcsc_bind(void* library, pcsc_api* api, bool found[PCSC_ENTRIES]);

}  // namespace ovk
