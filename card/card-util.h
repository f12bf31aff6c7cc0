// The card editor ("--card-edit") and the PIN menu ("--change-pin"), both
// declared for the front end in frontend/card-services.h. The editor shows
// the card status, reads commands at "ovk/card> " (or from a list) and
// changes the card's data objects and PINs through the card glue; the key
// commands are in card/card-keys.h.
//
// Wrong input is explained on the terminal and touches no card; a failed
// card operation is logged once and the editor goes on with the next
// command. An answer that is the end of the input (0x04) is no answer, so
// it never reaches the card. PINs are asked for only by the glue's PIN
// callback.
#pragma once

#include <cstddef>

#include "frontend/card-services.h"

namespace ovk {

// The most bytes of the card's URL, login data and private data objects.
inline constexpr size_t CARD_DATA_MAX = 254;
// The most characters of the cardholder name ("surname<<given").
inline constexpr size_t CARD_NAME_MAX = 39;
// The most bytes of a certificate file (the card's certificate object).
inline constexpr size_t CARD_CERT_MAX = 16384;

// Reads at most `maxlen` bytes of `fname` into a new buffer (*buffer, the
// caller frees it; empty with a maximum of 0). A longer file is cut at the
// maximum. The count, or -1 when the file cannot be opened (reported).
int read_card_data_file(const char* fname, size_t maxlen, char** buffer);

// Asks for a part of the cardholder's name until it is plain ASCII without
// "<" and double blanks. The trimmed answer (caller frees) or NULL when
// the user gave none.
char* ask_cardholder_name_part(const char* keyword, const char* prompt);

}  // namespace ovk
