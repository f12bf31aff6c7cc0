// Services of the card glue for the card layers: the builders of status
// lines, the debug dumps to the log, the card serial number as hex, the
// name of a digest algorithm, hashing of a buffer and MPI adaptors.
//
// Status lines built here go to a card_status_handler; a missing handler
// or callback means the line is built and dropped. Strings handed out are
// new blocks the caller frees with xfree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "card/app-common.h"
#include "runtime/logger.h"

namespace ovk {

struct mpi;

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
