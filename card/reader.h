// The reader slots and their back ends, below the APDU layer (card/apdu.h).
//
// A back end is a table of operations (reader_ops) that the APDU layer
// calls through the slot. The CT-API and PC/SC drivers are two such tables;
// tests and benchmarks open a slot over a table of their own with
// apdu_open_reader_with. A missing operation is NULL: the layer answers
// APDU_HOST_NOT_SUPPORTED for it (0 for a missing connect or disconnect).
//
// The slot record belongs to the layer; back ends fill the fields they own
// (ATR, protocol, their handles) through reader_slot_at. The layer frees
// the slot after the back end's close, whatever that returns.
#pragma once

#include <cstddef>

#include "card/apdu.h"

namespace ovk {

inline constexpr size_t MAX_ATR_LEN = 33;

struct reader_ops {
  // Run once the slot is taken, with the caller's port text (or NULL); a
  // nonzero result frees the slot again and fails the open.
  int (*open)(int slot, const char* portstr);
  int (*connect)(int slot);
  int (*disconnect)(int slot);
  // Releases what the back end holds for the slot.
  int (*close)(int slot);
  // Resets the card and reads its ATR.
  int (*reset)(int slot);
  // The status bits APDU_CARD_*.
  int (*get_status)(int slot, unsigned* status);
  // Sends `apdulen` command bytes; `*buflen` is the room in `buffer` and
  // becomes the response length (data and status word).
  int (*send_apdu)(int slot, const unsigned char* apdu, size_t apdulen, unsigned char* buffer,
                   size_t* buflen, pinpad_info* pininfo);
  void (*dump_status)(int slot);
};

struct reader_slot {
  int used;
  unsigned short port;  // CT-API port
  const reader_ops* ops;
  void* backend_data;   // for back ends given by the caller
  long pcsc_context;
  long pcsc_card;       // 0: not connected
  unsigned long pcsc_protocol;
  char* reader_name;    // owned by the slot
  int status_seen;
  unsigned last_status;
  int ct_status;
  // T=0: no extended lengths, and Le is dropped from commands with data.
  int t0_protocol;
  unsigned char atr[MAX_ATR_LEN];
  size_t atr_len;       // 0: no ATR yet, the card needs a reset
  unsigned change_count;
};

// The slot record of a slot in use, else NULL.
reader_slot* reader_slot_at(int slot);

// Takes a free slot over `ops` (t0_protocol set, status cleared, the CT-API
// port stored), runs ops->open and, with opt.verbose, dumps the reader's
// state. The slot number, or -1 (out of slots, or the open failed).
[[nodiscard]] int apdu_open_reader_with(const reader_ops* ops, void* backend_data,
                                        unsigned short port, const char* portstr);

// The reader's state and ATR, as information (the verbose dump).
void apdu_dump_reader(int slot);

// Debug dumps of the drivers: `text` then the command bytes in hex, with
// the data of PIN and key-import commands shown as "[N bytes]".
void apdu_log_command(const char* text, const unsigned char* apdu, size_t apdulen);

// ---- the drivers ----

extern const reader_ops ctapi_reader_ops;
extern const reader_ops pcsc_reader_ops;

// Loads the CT-API or PC/SC library named by the options, once per run;
// 0 when loaded, -1 after logging why not.
[[nodiscard]] int ctapi_load_driver(const char* name);
[[nodiscard]] int pcsc_load_driver(const char* name);
// Unloads the library (for the test hook below).
void ctapi_unload_driver();
void pcsc_unload_driver();

// The texts of CT-API and PC/SC results, and a PC/SC result as a host
// status code.
const char* ct_error_text(int code);
const char* pcsc_error_text(long code);
int pcsc_error_to_sw(long code);

// Test hook: closes every slot, unloads the driver libraries and clears
// the layer's state, as at process start.
void reader_test_reset();

}  // namespace ovk
