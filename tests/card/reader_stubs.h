// The state of the stub PC/SC and CT-API libraries the reader tests load:
// what each entry point answers, and what it was called with. A test opens
// the stub library itself first, takes the state through the exported
// pcsc_stub_state() or ctapi_stub_state(), and then lets the drivers load
// the same library.
#pragma once

#include <cstddef>

namespace ovk::test {

struct pcsc_stub {
  // Results of the entry points (0 success).
  long establish_rc, list_rc, connect_rc, status_rc, transmit_rc, disconnect_rc, status_change_rc;
  // The reader list, NULs included; `list_length` is the length reported
  // (the list's own when 0).
  char readers[128];
  size_t readers_size;
  unsigned long list_length;
  // The ATR SCardStatus reports: at most 33 bytes are written, but
  // `atr_len` is what it claims.
  unsigned char atr[33];
  unsigned long atr_len;
  unsigned long protocol;     // the active protocol connect gives
  unsigned long event_state;  // what SCardGetStatusChange reports
  unsigned char answer[300];  // what SCardTransmit answers
  size_t answer_len;
  // Records.
  char connect_reader[64];
  unsigned long connect_share, connect_protocols, disconnect_disposition, scope;
  unsigned long send_protocol, send_pci_length;
  unsigned char last_command[300];
  size_t last_command_len;
  int connects, disconnects, releases, transmits;
};

struct ctapi_stub {
  signed char init_rc, data_rc;
  bool status_fails, activation_fails;  // 90 xx missing from the answer
  unsigned char atr[40];
  size_t atr_len;
  unsigned char icc;          // the status byte after the ATR
  unsigned char answer[300];  // what the card answers
  size_t answer_len;
  // Records.
  unsigned short init_terminal, init_port, last_room;
  unsigned char last_command[300];
  size_t last_command_len;
  int inits, closes, activations, card_commands;
};

}  // namespace ovk::test
