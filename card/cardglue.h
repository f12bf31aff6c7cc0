// The card glue: the one door between the rest of the system and the
// OpenPGP card. It keeps at most one open card (opened on demand, with an
// insert-card dialogue), turns key operations into card operations with
// the PIN callback pin_cb, and parses what the card application reports
// as status lines into a card_info. The operations the front end uses are
// declared in frontend/card-services.h.
//
// For the card layers it also offers the builders of status lines, the
// debug dumps to the log, the card serial number as hex, the name of a
// digest algorithm, hashing of a buffer and MPI adaptors.
//
// Status lines built here go to a card_status_handler; a missing handler
// or callback means the line is built and dropped. Strings handed out are
// new blocks the caller frees with xfree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "card/app-common.h"
#include "frontend/card-services.h"
#include "runtime/logger.h"

namespace ovk {

struct mpi;

// ---- the current card ----

// Opens a reader and selects the OpenPGP application into a new current
// card (closing an open one first). Without a card in the reader it asks
// for one (CARDCTRL 1) unless in batch mode or past
// opt.limit_card_insert_tries; a failure is announced as CARDCTRL 4 (no
// card) or 5 (no reader). The record, or NULL.
card_app* card_open();
// The open card, or NULL.
card_app* card_current();

// Every operation below opens the card first when none is open
// (ERR_GENERAL when that fails). A failure of the card's own operation is
// announced with SC_OP_FAILURE: "1" for ERR_CANCELED, "2" for a wrong PIN
// (ERR_BAD_PASSPHRASE), no text for anything else.

// Clears `info`, then fills it with the serial number, everything the
// application reports and the key attributes.
[[nodiscard]] int card_learn(card_info* info);
[[nodiscard]] int card_setattr(const char* name, const unsigned char* value, size_t valuelen,
                               const char* serialno);
// chvno: 1 change the PIN, 3 the Admin PIN, 2 a new PIN with the Reset
// Code; 100 more is the reset mode (101 unblock the PIN, 102 set the
// Reset Code).
[[nodiscard]] int card_passwd(int chvno, const char* serialno);
// Forgets the cached PIN of the card whose serial number (or key
// reference) `text` begins with; nothing for another text.
void card_forget_pin(const char* text);
// `serialno` may carry "[CHV3]" after the digits to check the Admin PIN.
[[nodiscard]] int card_checkpin(const char* serialno);
// card_writekey and card_genkey: frontend/card-services.h.
// Certificates are not kept on the card here: ERR_NOT_SUPPORTED.
[[nodiscard]] int card_readcert(const char* certid, unsigned char** result, size_t* resultlen);
[[nodiscard]] int card_writecert(const char* certid, const unsigned char* data, size_t length);

// Test-only, off by default: a card that makes its keys at its own
// `created_at` (0: the suggested time) and whose report of a new key may
// lack n or e. NULL ends it.
struct card_genkey_quirks {
  uint32_t created_at;
  bool without_n, without_e;
};
void card_genkey_test_quirks(const card_genkey_quirks* quirks);

// ---- services for the card layers ----

// The PIN callback: `opaque` is the address of the caller's serial-number
// or key-reference text (or NULL); `info` may start with "|flags|" (A:
// Admin PIN, N: a new PIN, asked twice). 0 with a new PIN from the secure
// pool (caller frees), ERR_CANCELED or ERR_GENERAL.
// CT: the two entries of a new PIN are compared byte by byte; lengths show.
int pin_cb(void* opaque, const char* info, char** pin);

// Parse one status line into the card_info (or card_genkey_info) at
// `opaque`; unknown keywords are ignored. Always 0.
int card_learn_status_cb(void* opaque, const char* line);
int card_genkey_status_cb(void* opaque, const char* line);

// The most counted characters of a line built by card_send_status_info:
// the keyword, each blank and each source byte count one.
inline constexpr size_t CARD_STATUS_LINE_MAX = 948;
// The most bytes of a line built by card_send_status_direct, with its NUL.
inline constexpr size_t CARD_STATUS_DIRECT_MAX = 950;

// One value of a status line: `length` bytes at `bytes`.
struct card_status_value {
  const void* bytes;
  size_t length;
};

// "KEYWORD value value...": each value with a nonzero length after a blank,
// escaped so that the line stays one line of text: a blank as "+", and
// "+", "%" and every byte below 0x20 as "%" and two upper-case hex digits.
void card_send_status_info(const card_status_handler* handler, const char* keyword,
                           std::initializer_list<card_status_value> values);
// "KEYWORD text" (the keyword alone without text), unchanged; a text with
// a line feed is refused with an error line.
void card_send_status_direct(const card_status_handler* handler, const char* keyword,
                             const char* text);

// The record's serial number as a new upper-case hex string; the time
// stamp is set to 0. ERR_INVALID_ARGUMENT when an argument is missing.
[[nodiscard]] int card_app_serial_hex(const card_app* app, char** serial, uint32_t* stamp);

// Writes to the log stream without any prefix.
void card_log_printf(const char* fmt, ...) OVK_PRINTF(1, 2);
// A debug dump: "<text> " after the debug prefix when the text is given and
// not empty, the bytes as "%02X" separated by blanks, and a line feed when
// a text (even an empty one) was given.
void card_log_printhex(const char* text, const void* bytes, size_t length);

// The digest algorithm's name, or "?".
const char* card_digest_name(int algo);
// Hashes `length` bytes into `digest` (md_algo_digest_len bytes); an
// algorithm that cannot be opened is an internal error.
void plox_md_hash_buffer(int algo, unsigned char* digest, const void* data, size_t length);

void card_mpi_release(mpi* a);
mpi* card_mpi_set_opaque(mpi* a, void* data, unsigned length);

}  // namespace ovk
