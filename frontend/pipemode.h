// Pipe mode: one continuous stream on standard input in which the caller
// frames several OpenPGP messages with two-byte escapes beginning with
// '@'. pipemode_filter turns the escapes into control packets (type 63)
// and passes the data on; run_pipe_mode runs message processing over the
// filtered stream, once per framed stream, between BEGIN_STREAM and
// END_STREAM. Only operation 'B' (a detached signature, "@t", the signed
// text, "@.") runs to completion.
//
// The signed text follows an old-format literal header of indeterminate
// length and arrives as blocks of a 2-byte length (a zero length ends
// it). Only the packet reader of a stream under this filter reads that
// framing (pipemode_push_block_reader, the packet reader's hook while the
// driver runs); anywhere else an indeterminate length means "up to the
// end of the data", as OpenPGP has it.
#pragma once

#include <cstddef>

#include "openpgp/armor.h"
#include "runtime/iobuf.h"

namespace ovk {

// Events of a pipe-mode control packet.
inline constexpr int PIPEMODE_OP_BEGINS = 1;
inline constexpr int PIPEMODE_TEXT_BEGINS = 2;
inline constexpr int PIPEMODE_TEXT_ENDS = 3;

// The filter leaves this many bytes of every buffer free for one control
// packet and the text header.
inline constexpr size_t PIPEMODE_RESERVE = 43;
// The smallest buffer the filter can fill.
inline constexpr size_t PIPEMODE_MIN_BUFFER = 44;

// Zeroed at the start; owned by the driver.
struct pipemode_context {
  int state;  // 0 outside a stream ... 7 after "@."
  int operation;
  int stop;
  int block_mode;
  armor_pump* pump;  // owned; NULL unless an armored signature is read
};

// The driver: standard input through the filter until the filter stops.
void run_pipe_mode();
// The same over the input `in` (which the caller closes).
void run_pipe_mode_over(iobuf* in);

int pipemode_filter(void* ctx, int control, iobuf* chain, unsigned char* buffer, size_t* length);

// Writes the control packet (event, operation letter) to `buffer` (at
// least 2 + 3 + the marker's length bytes); returns its length.
size_t make_control(unsigned char* buffer, int event, int letter);

// The packet reader's hook for a header of indeterminate length (see
// indeterminate_body_fn): when `a` is read through the pipe-mode filter at
// the signed text, pushes the reader of its 2-byte length blocks (which
// ends at the zero length) and returns 1; else 0. Asked whether a body
// ended, 1 when the pipe-mode filter is on top again.
int pipemode_push_block_reader(iobuf* a, int ask);

}  // namespace ovk
