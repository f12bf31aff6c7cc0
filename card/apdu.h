// The APDU layer: a table of MAX_READER reader slots, each bound to one
// reader through a back end (CT-API, PC/SC, or one given by the caller),
// and the exchange of command APDUs with the card in a slot.
//
// Every operation takes a slot number first and returns 0 or the card's
// status word (SW1 << 8 | SW2, 0x9000 success) or a host status code with
// bit 0x10000 set (APDU_HOST_*), unless said otherwise. Buffers handed out
// (results of the send functions, apdu_copy_atr) belong to the caller, who
// frees them with xfree; on any failure they are NULL with length 0.
// Results that hold secrets (a decipherment's answer) come from the secure
// pool. Every command and response buffer of the layer is wiped before it
// is freed, and the card-I/O debug dumps (opt.debug bit 0x800) show the
// data of PIN, key-import and decipher exchanges only as "[N bytes]".
//
// The layer is single-threaded; nothing is locked.
#pragma once

#include <cstddef>

namespace ovk {

inline constexpr int MAX_READER = 4;

// Status words.
inline constexpr int SW_SUCCESS = 0x9000;
inline constexpr int SW_EOF_REACHED = 0x6282;
inline constexpr int SW_WRONG_LENGTH = 0x6700;

// Host status codes.
inline constexpr int APDU_HOST_OUT_OF_CORE = 0x10001;
inline constexpr int APDU_HOST_INV_VALUE = 0x10002;
inline constexpr int APDU_HOST_INCOMPLETE_CARD_RESPONSE = 0x10003;
inline constexpr int APDU_HOST_NO_DRIVER = 0x10004;
inline constexpr int APDU_HOST_NOT_SUPPORTED = 0x10005;
inline constexpr int APDU_HOST_LOCKING_FAILED = 0x10006;
inline constexpr int APDU_HOST_BUSY = 0x10007;
inline constexpr int APDU_HOST_NO_CARD = 0x10008;
inline constexpr int APDU_HOST_CARD_INACTIVE = 0x10009;
inline constexpr int APDU_HOST_CARD_IO_ERROR = 0x1000A;
inline constexpr int APDU_HOST_GENERAL_ERROR = 0x1000B;
inline constexpr int APDU_HOST_NO_READER = 0x1000C;
inline constexpr int APDU_HOST_ABORTED = 0x1000D;
inline constexpr int APDU_HOST_NO_KEYPAD = 0x1000E;
inline constexpr int APDU_HOST_ALREADY_CONNECTED = 0x1000F;

// Status bits of a reader.
inline constexpr unsigned APDU_CARD_USABLE = 1;
inline constexpr unsigned APDU_CARD_PRESENT = 2;
inline constexpr unsigned APDU_CARD_ACTIVE = 4;

// The most response data one exchange collects through GET RESPONSE: a
// card that keeps announcing more past it is broken or hostile.
inline constexpr size_t APDU_MAX_RESPONSE = 65536;

// What a PIN-pad reader would need to take a PIN itself; mode 0 means no
// PIN pad (the PIN travels in the command data).
struct pinpad_info {
  int mode;
  int minlen;
  int maxlen;
  int padlen;
};

using apdu_progress_cb = void (*)(void* opaque, const char* what, int printchar, int current,
                                  int total);

// Opens a reader: CT-API when opt.ctapi_driver is set and not empty (the
// port text is a port number, 32768 without one), else PC/SC through
// opt.pcsc_driver (the port text names the reader, else the first one
// listed). The slot number, or -1 after logging why.
[[nodiscard]] int apdu_open_reader(const char* portstr);
// Disconnects the card and closes the reader; the slot is free afterwards
// even when the disconnect fails, whose error is then returned.
[[nodiscard]] int apdu_close_reader(int slot);
// Disconnects the card and would shut the reader down; no back end can,
// so after a good disconnect it gives APDU_HOST_NOT_SUPPORTED and the slot
// stays open.
[[nodiscard]] int apdu_shutdown_reader(int slot);
// Closes every slot in use, once (a call from inside it does nothing).
void apdu_close_all_readers();
// Resets the card and reads its ATR; afterwards the card counts as usable.
[[nodiscard]] int apdu_reset_card(int slot);
[[nodiscard]] int apdu_connect_card(int slot);
[[nodiscard]] int apdu_disconnect_card(int slot);
// Resets the card when it is present but inactive or has no ATR yet.
[[nodiscard]] int apdu_activate_card(int slot);
// The reader's status bits (APDU_CARD_*) and the number of changes seen.
[[nodiscard]] int apdu_get_status(int slot, unsigned* status, unsigned* changed);
[[nodiscard]] int apdu_slot_in_use(int slot, int* in_use);
// A new copy of the ATR, or NULL when there is none.
unsigned char* apdu_copy_atr(int slot, size_t* length);
[[nodiscard]] int apdu_set_progress_handler(int slot, apdu_progress_cb cb, void* opaque);
// No back end offers a PIN pad: APDU_HOST_NOT_SUPPORTED for a good slot.
[[nodiscard]] int apdu_check_pinpad(int slot, int command, pinpad_info* info);

// The send core. `extended_mode`: 0 short APDUs only; > 0 extended length
// allowed; < 0 command chaining with chunks of -extended_mode bytes (-1
// means 255). `lc` -1: no command data; `le` -1: no Le byte, 256 is sent
// as 00 in short form. `result` NULL when no data is wanted. With a 61xx
// answer the rest is collected through GET RESPONSE; a 6Cxx answer to a
// command that carried Le is retried once with the length the card names.
// CT: the data of PIN and key-import commands and a decipherment's answer
// are copied only into secure, wiped buffers; their lengths show in the
// timing and the debug log.
[[nodiscard]] int apdu_send_simple(int slot, int extended_mode, int cla, int ins, int p1, int p2,
                                   int lc, const unsigned char* data, int le,
                                   unsigned char** result, size_t* result_len,
                                   pinpad_info* pininfo);
[[nodiscard]] int apdu_send_status_only(int slot, int extended_mode, int cla, int ins, int p1,
                                        int p2, int lc, const unsigned char* data);
[[nodiscard]] int apdu_send_receive(int slot, int extended_mode, int cla, int ins, int p1, int p2,
                                    int lc, const unsigned char* data, unsigned char** result,
                                    size_t* result_len);
[[nodiscard]] int apdu_send_receive_le(int slot, int extended_mode, int cla, int ins, int p1,
                                       int p2, int lc, const unsigned char* data, int le,
                                       unsigned char** result, size_t* result_len);
// The PIN-pad information goes to the back end, which ignores it.
[[nodiscard]] int apdu_send_with_pinpad(int slot, int cla, int ins, int p1, int p2, int lc,
                                        const unsigned char* data, int mode, int minlen,
                                        int maxlen, int padlen);
// Sends the command bytes as they are. 0 or a host status code; the result
// holds the response data followed by the status word (high byte first).
// `extended_length` between 256 and 65536 sizes the response buffer.
[[nodiscard]] int apdu_send_direct(int slot, size_t extended_length, const unsigned char* apdu,
                                   size_t apdulen, int handle_more, unsigned char** result,
                                   size_t* result_len);

// The text of a status word or host status code (static).
const char* apdu_status_text(int code);

}  // namespace ovk
