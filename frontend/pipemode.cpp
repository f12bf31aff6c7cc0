#include "frontend/pipemode.h"

#include <cstring>

#include "frontend/mainproc.h"
#include "frontend/misc.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "openpgp/parse-packet.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// The control code of pipe-mode control packets.
constexpr int CTRLPKT_PIPEMODE_CODE = 2;
// The longest run marker that fits a one-octet length with the control
// code and two data bytes.
constexpr size_t MAX_MARKER = 20;

// An old-format literal header of indeterminate length, the first block
// length (6) and its body: mode 'b', no file name, time 0.
constexpr unsigned char TEXT_HEADER[9] = {0xAF, 0x00, 0x06, 0x62, 0x00, 0x00, 0x00, 0x00, 0x00};

enum : int {
  OUTSIDE = 0,
  BEGUN = 1,
  OTHER_OP = 2,
  SIGNATURE = 4,
  SIGNATURE_DONE = 5,
  TEXT = 6,
  TEXT_DONE = 7,
};

void release_pump(pipemode_context* c) {
  armor_pump_release(c->pump);
  c->pump = nullptr;
}

// Ends pipe mode after a protocol error.
int stop_with(pipemode_context* c, const char* message) {
  log_error("%s", message);
  c->stop = 1;
  return -1;
}

// A data byte of the stream: through the armor pump when one runs.
void data_byte(pipemode_context* c, int byte, unsigned char* buffer, size_t* n) {
  if (c->pump) {
    int out = armor_pump_step(c->pump, byte);
    if (out >= 0 && out < ARMOR_PUMP_NOTHING) {
      buffer[(*n)++] = static_cast<unsigned char>(out);
    } else if (out < 0) {
      release_pump(c);
      c->state = SIGNATURE_DONE;
    }
  } else if (c->state != SIGNATURE_DONE) {
    buffer[(*n)++] = static_cast<unsigned char>(byte);
  }
}

void put_block_length(unsigned char* buffer, size_t n) {
  size_t len = n - 2;
  buffer[0] = static_cast<unsigned char>(len >> 8);
  buffer[1] = static_cast<unsigned char>(len);
}

// One escape (the byte after '@'): 1 the buffer is to be returned, 0 go
// on reading, -1 the end of input to report.
int escape(pipemode_context* c, int e, unsigned char* buffer, size_t* n) {
  switch (e) {
    case '<':
      if (c->state != OUTSIDE) return stop_with(c, _("nested begin of stream\n"));
      c->state = BEGUN;
      c->block_mode = 0;
      release_pump(c);
      return 0;
    case 'B': case 'C': case 'D': case 'E': case 'S': case 'V':
      if (c->state != BEGUN) return stop_with(c, _("invalid state for operation code\n"));
      c->operation = e;
      if (e == 'B') {
        c->state = SIGNATURE;
        if (!opt.no_armor) c->pump = armor_pump_new();
      } else {
        c->state = OTHER_OP;
      }
      *n += make_control(buffer + *n, PIPEMODE_OP_BEGINS, e);
      return 1;
    case 't':
      if (c->state == SIGNATURE_DONE) c->state = SIGNATURE;
      // An operation other than 'B' has no signed text.
      if (c->state == OTHER_OP) return stop_with(c, _("invalid operation for this state\n"));
      if (c->state != SIGNATURE) return stop_with(c, _("invalid state for @t\n"));
      release_pump(c);  // an armored signature that never ended
      c->state = TEXT;
      *n += make_control(buffer + *n, PIPEMODE_TEXT_BEGINS, 'B');
      std::memcpy(buffer + *n, TEXT_HEADER, sizeof TEXT_HEADER);
      *n += sizeof TEXT_HEADER;
      c->block_mode = 1;
      return 1;
    case '.':
      if (c->state != TEXT) return stop_with(c, _("invalid state for @.\n"));
      if (c->block_mode) {
        put_block_length(buffer, *n);
        if (*n != 2) {
          buffer[(*n)++] = 0;
          buffer[(*n)++] = 0;
        }
        c->block_mode = 0;
      }
      *n += make_control(buffer + *n, PIPEMODE_TEXT_ENDS, 'B');
      c->state = TEXT_DONE;
      return 1;
    case '>':
      if (c->state != TEXT_DONE) return stop_with(c, _("invalid state for @>\n"));
      c->state = OUTSIDE;
      return 0;
    case '@':
      if (c->state == SIGNATURE) {
        data_byte(c, '@', buffer, n);
        return 0;
      }
      if (c->state == SIGNATURE_DONE) return 0;
      // Only this stream ends; the driver starts the next one.
      log_error(_("@@ not allowed in current state\n"));
      return -1;
    default: {
      char text[64];
      std::snprintf(text, sizeof text, _("invalid escape sequence 0x%02x in stream\n"), e);
      return stop_with(c, text);
    }
  }
}

int underflow(pipemode_context* c, iobuf* chain, unsigned char* buffer, size_t* length) {
  size_t size = *length;
  if (size < PIPEMODE_MIN_BUFFER) log_bug_here("pipemode_filter");
  size_t n = c->block_mode ? 2 : 0;
  *length = 0;
  bool in_escape = false;
  while (n < size - PIPEMODE_RESERVE) {
    int byte = iobuf_get(chain);
    if (byte == -1) {
      if (c->state != OUTSIDE || in_escape) {
        log_error(_("EOF encountered at wrong state\n"));
        c->stop = 1;
        return -1;
      }
      if (!n) {
        c->stop = 1;
        return -1;
      }
      break;
    }
    if (!in_escape) {
      if (byte == '@')
        in_escape = true;
      else
        data_byte(c, byte, buffer, &n);
      continue;
    }
    in_escape = false;
    int r = escape(c, byte, buffer, &n);
    if (r < 0) return -1;
    if (r > 0) {
      *length = n;
      return 0;
    }
  }
  if (c->block_mode) put_block_length(buffer, n);
  *length = n;
  return 0;
}

// The reader of the signed text's blocks: a 2-byte length, that many
// bytes, until a zero length. Pushed over the pipe-mode filter by the
// packet reader for the literal header the filter wrote.
struct block_reader {
  unsigned left;
};

int block_reader_filter(void* opaque, int control, iobuf* chain, unsigned char* buffer,
                        size_t* length) {
  auto* r = static_cast<block_reader*>(opaque);
  if (control == IOBUFCTRL_DESCRIBE) {
    iobuf_describe_as(buffer, "pipemode_block_reader");
    return 0;
  }
  if (control != IOBUFCTRL_UNDERFLOW) return 0;
  size_t size = *length;
  *length = 0;
  if (!r->left) {
    int hi = iobuf_get(chain);
    int lo = hi == -1 ? -1 : iobuf_get(chain);
    if (lo == -1) return -1;  // the stream ended inside the text
    r->left = static_cast<unsigned>(hi) << 8 | static_cast<unsigned>(lo);
    if (!r->left) return -1;
  }
  unsigned want = r->left < size ? r->left : static_cast<unsigned>(size);
  int got = iobuf_read(chain, buffer, want);
  if (got <= 0) return -1;
  r->left -= static_cast<unsigned>(got);
  *length = static_cast<size_t>(got);
  return 0;
}

}  // namespace

size_t make_control(unsigned char* buffer, int event, int letter) {
  size_t marker_len = 0;
  const unsigned char* marker = process_session_id(&marker_len);
  if (marker_len > MAX_MARKER) log_bug_here("marker_len <= 20");
  size_t n = 0;
  buffer[n++] = 0xFF;  // new format, packet type 63
  buffer[n++] = static_cast<unsigned char>(marker_len + 3);
  std::memcpy(buffer + n, marker, marker_len);
  n += marker_len;
  buffer[n++] = CTRLPKT_PIPEMODE_CODE;
  buffer[n++] = static_cast<unsigned char>(event);
  buffer[n++] = static_cast<unsigned char>(letter);
  return n;
}

int pipemode_filter(void* opaque, int control, iobuf* chain, unsigned char* buffer, size_t* length) {
  auto* c = static_cast<pipemode_context*>(opaque);
  if (control == IOBUFCTRL_UNDERFLOW) return underflow(c, chain, buffer, length);
  if (control == IOBUFCTRL_DESCRIBE) iobuf_describe_as(buffer, "pipemode_filter");
  return 0;
}

int pipemode_push_block_reader(iobuf* a, int ask) {
  if (a->filter != pipemode_filter) return 0;
  // Read to its end, the framed text leaves the pipe-mode filter on top.
  if (ask) return 1;
  auto* c = static_cast<pipemode_context*>(a->filter_ctx);
  if (c->state != TEXT || !c->block_mode) return 0;
  auto* r = static_cast<block_reader*>(xcalloc(1, sizeof(block_reader)));
  if (int rc = iobuf_push_filter2(a, block_reader_filter, r, 1)) {
    log_error("pipemode: %s\n", error_code_text(rc));
    return 0;
  }
  return 1;
}

void run_pipe_mode_over(iobuf* in) {
  pipemode_context ctx{};
  set_indeterminate_body_hook(pipemode_push_block_reader);
  do {
    // The filter leaves the chain when it reports the end of input; a
    // stream ended by "@@" goes on with the next one through it again.
    if (in->filter != pipemode_filter && iobuf_push_filter(in, pipemode_filter, &ctx)) {
      log_error(_("can't open `%s'\n"), "[stdin]");
      break;
    }
    emit_status(STATUS_BEGIN_STREAM);
    reset_literal_count();  // each stream is a message of its own
    int rc = process_packets(nullptr, in);
    (void)rc;  // the stream's problems are logged by the loop
    emit_status(STATUS_END_STREAM);
  } while (!ctx.stop);
  // The filter's context lives here: nothing of the chain may call it later.
  if (in->filter == pipemode_filter && pop_filter(in, pipemode_filter))
    log_error(_("can't open `%s'\n"), "[stdin]");
  set_indeterminate_body_hook(nullptr);
  armor_pump_release(ctx.pump);
}

void run_pipe_mode() {
  iobuf_ptr in(iobuf_open("-"));
  if (!in) {
    log_error(_("can't open `%s'\n"), "[stdin]");
    return;
  }
  run_pipe_mode_over(in.get());
}

}  // namespace ovk
