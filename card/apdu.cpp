// The APDU layer: the slot table, building and sending command APDUs,
// collecting "more data" answers, and the status texts.
#include "card/apdu.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "card/cardglue.h"
#include "card/reader.h"
#include "frontend/services.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"

namespace ovk {

namespace {

// Commands for a smart card go out through a table of reader slots, each bound to a back end's
// reader_ops when it is opened. The send functions place an APDU in a buffer that wipes itself,
// hand it to send_through and split the two status bytes off the answer; a 61xx status leads on to
// collect_more, which fetches the rest. Slot numbers are checked against this table, so a reader
// has to be opened before its number works, and closing it frees the number for reuse. Host error
// codes and card status words travel in the same int return values.
reader_slot reader_table[MAX_READER];

// Room for a short command: header, Lc, 256 data bytes and Le (5 + 256 + 1).
constexpr size_t SHORT_APDU_SIZE = 262;
// Where the answer's length is not known, collected data starts this big.
constexpr size_t RESULT_CHUNK = 4096;
// Spare bytes behind every buffer of the layer.
constexpr size_t SPARE = 10;

bool card_io_debug() { return (opt.debug & DBG_CARD_IO_VALUE) != 0; }

// Commands whose data is a PIN, a Reset Code or key material: VERIFY,
// CHANGE REFERENCE DATA, RESET RETRY COUNTER, and PUT DATA of the Reset
// Code (D3), the key parts (E0-E2, E9-EB) and the key-import list (3FFF).
bool secret_command_data(int ins, int p1, int p2) {
  switch (ins) {
    case 0x20:
    case 0x24:
    case 0x2C:
      return true;
    case 0xDA:
    case 0xDB: {
      // P1 and P2 together form the tag of a PUT DATA: P1 3F with P2 FF gives 3FFF, P1 00 with P2
      // D3 gives 00D3.
      int tag = p1 << 8 | p2;
      return tag == 0x00D3 || (tag >= 0x00E0 && tag <= 0x00E2) ||
             (tag >= 0x00E9 && tag <= 0x00EB) || tag == 0x3FFF;
    }
    // Whatever lands here is logged in full and built in ordinary memory, so a new command that
    // carries a secret has to be added above.
    default:
      return false;
  }
}

// DECIPHER answers with the session key.
bool secret_answer(int ins, int p1, int p2) { return ins == 0x2A && p1 == 0x80 && p2 == 0x86; }

// A buffer of command or response bytes, from the secure pool when it may
// hold a secret, wiped before it is freed.
struct apdu_buffer {
  unsigned char* p = nullptr;
  // Counts the SPARE bytes too; the usable room is size - SPARE, and code that fills the buffer
  // has to subtract them.
  size_t size = 0;

  apdu_buffer() = default;
  apdu_buffer(const apdu_buffer&) = delete;
  apdu_buffer& operator=(const apdu_buffer&) = delete;
  ~apdu_buffer() { reset(); }

  void reset() {
    // The whole allocation is wiped, spare bytes included, and p and size are cleared so that a
    // second reset, or the destructor after an explicit one, does nothing.
    if (p) {
      wipememory(p, size);
      xfree(p);
    }
    p = nullptr;
    size = 0;
  }
  // false when memory is exhausted.
  [[nodiscard]] bool alloc(size_t n, bool secure) {
    // Old contents are wiped and freed before the new request, so after a failed alloc the buffer
    // is empty, not unchanged.
    reset();
    p = static_cast<unsigned char*>(secure ? secmem_alloc(n + SPARE) : xtrymalloc(n + SPARE));
    if (!p) return false;
    size = n + SPARE;
    std::memset(p, 0, size);
    return true;
  }
  // Grows to at least n bytes, keeping the first `keep`.
  [[nodiscard]] bool grow(size_t n, size_t keep, bool secure) {
    // The new block is filled first and then swapped in, so the old one ends up in the local,
    // whose destructor wipes and frees it. If the allocation fails, the old block and its data are
    // untouched.
    apdu_buffer bigger;
    if (!bigger.alloc(n, secure)) return false;
    if (keep) std::memcpy(bigger.p, p, keep);
    std::swap(p, bigger.p);
    std::swap(size, bigger.size);
    return true;
  }
  // Hands the block to the caller, who must free it from now on; the destructor will no longer
  // wipe it.
  unsigned char* release() {
    unsigned char* r = p;
    p = nullptr;
    size = 0;
    return r;
  }
};

// For a secret only the length reaches the log, never the bytes.
void log_data(const char* text, const unsigned char* data, size_t n, bool secret) {
  if (secret)
    log_debug("%s [%zu bytes]\n", text, n);
  else
    card_log_printhex(text, data, n);
}

// The gate for slot numbers: out of range and not open both give null, so callers need a single
// test before they touch the slot.
reader_slot* used_slot(int slot) {
  if (slot < 0 || slot >= MAX_READER || !reader_table[slot].used) return nullptr;
  return &reader_table[slot];
}

void release_slot(reader_slot* s) {
  // The name is freed before the memset, which would otherwise lose the pointer. Zeroing also
  // clears `used`, and that is what makes the slot free.
  xfree(s->reader_name);
  std::memset(s, 0, sizeof *s);
}

// Takes the lowest free slot; its index is the number callers hold from then on. -1 when all
// MAX_READER slots are in use.
int new_reader_slot(unsigned short port) {
  for (int i = 0; i < MAX_READER; i++) {
    reader_slot* s = &reader_table[i];
    if (s->used) continue;
    std::memset(s, 0, sizeof *s);
    s->used = 1;
    // While this is set, apdu_send_simple refuses extended commands and drops the Le of a command
    // that carries data. A new slot starts out that way.
    s->t0_protocol = 1;
    s->port = port;
    return i;
  }
  log_error(_("new_reader_slot: out of slots\n"));
  return -1;
}

// Returns 0 when an exchange took place, whatever the card said; its verdict is in the last two
// bytes of the response. The response must already be allocated, since the room is computed as
// size - SPARE and would wrap around for an empty buffer.
int send_through(int slot, const unsigned char* apdu, size_t apdulen, apdu_buffer& response,
                 size_t* resultlen, pinpad_info* pininfo) {
  reader_slot* s = used_slot(slot);
  if (!s) return APDU_HOST_NO_DRIVER;
  if (!s->ops->send_apdu) return APDU_HOST_NOT_SUPPORTED;
  size_t room = response.size - SPARE;
  *resultlen = room;
  int rc = s->ops->send_apdu(slot, apdu, apdulen, response.p, resultlen, pininfo);
  // A back end claiming more than the room it had has broken the buffer.
  if (!rc && *resultlen > room) rc = APDU_HOST_CARD_IO_ERROR;
  return rc;
}

// The caller must have checked that len is at least 2. An answer ending in 90 00 gives 0x9000.
int status_word(const apdu_buffer& response, size_t len) {
  return response.p[len - 2] << 8 | response.p[len - 1];
}

// The low byte of a 61xx status says how much is waiting: 6110 announces 16 bytes.
bool is_more_data(int sw) { return (sw & 0xFF00) == 0x6100; }

struct more_texts {
  const char* name;        // the sending function, for the debug lines
  const char* failed;      // error: the GET RESPONSE exchange failed
  const char* unexpected;  // info: the card ended it with another status
};

constexpr more_texts simple_texts = {
    "apdu_send_simple", N_("apdu_send_simple(%d) for get response failed: %s\n"),
    N_("apdu_send_simple(%d) got unexpected status %04X from get response\n")};
constexpr more_texts direct_texts = {
    "apdu_send_direct", N_("apdu_send_direct(%d) for get response failed: %s\n"),
    N_("apdu_send_direct(%d) got unexpected status %04X from get response\n")};

// Collects through GET RESPONSE the data that a 61xx status `*sw` announces,
// after the `first_len` bytes that came with it (in `response`). With
// `result` wanted the data lands there, `spare` bytes kept free behind it.
// *sw becomes the last status word. 0 or a host status code (then nothing
// is handed out); past APDU_MAX_RESPONSE bytes, or when the card announces
// more data and sends none, the exchange is a card I/O error.
int collect_more(int slot, int cla, int* sw, apdu_buffer& response, size_t first_len,
                 apdu_buffer* result, size_t* result_len, size_t spare, bool secret,
                 const more_texts& texts) {
  bool want = result != nullptr;
  size_t len = 0;
  if (want) {
    if (!result->alloc(std::max(RESULT_CHUNK, first_len + spare), secret))
      return APDU_HOST_OUT_OF_CORE;
    // Copied out before the loop, because each GET RESPONSE reuses `response` and overwrites what
    // came first.
    std::memcpy(result->p, response.p, first_len);
    len = first_len;
  }
  // Counted even when no result is wanted, so that APDU_MAX_RESPONSE bounds the loop in both
  // cases.
  size_t total = first_len;
  apdu_buffer get_response;
  if (!get_response.alloc(SHORT_APDU_SIZE, false)) return APDU_HOST_OUT_OF_CORE;
  unsigned char* command = get_response.p;
  // The loop has to end: a further 61xx is accepted only if it brought at least one byte, and the
  // sum of the bytes is capped.
  while (is_more_data(*sw)) {
    if (card_io_debug())
      log_debug("%s(%d): %d more bytes available\n", texts.name, slot, *sw & 0xFF);
    std::memset(command, 0, get_response.size);
    command[0] = static_cast<unsigned char>(cla);
    command[1] = 0xC0;
    // The count from the status goes back unchanged as Le, so 6110 asks for 16 bytes and 6100
    // sends 00, which as a short Le means 256.
    command[4] = static_cast<unsigned char>(*sw & 0xFF);
    size_t rlen = 0;
    int rc = send_through(slot, command, 5, response, &rlen, nullptr);
    if (!rc && rlen < 2) rc = APDU_HOST_INCOMPLETE_CARD_RESPONSE;
    // With an error, or fewer than two bytes, there is no status word to read; 0 stands in and the
    // checks below go by rc.
    int next = rc ? 0 : status_word(response, rlen);
    size_t datalen = rc ? 0 : rlen - 2;
    if (!rc && (is_more_data(next) || next == SW_SUCCESS || next == SW_EOF_REACHED)) {
      total += datalen;
      if (total > APDU_MAX_RESPONSE || (is_more_data(next) && !datalen))
        rc = APDU_HOST_CARD_IO_ERROR;
    }
    // *sw still holds the earlier 61xx status here, and the caller must go by the returned code.
    // What was collected so far is wiped with the caller's buffer.
    if (rc) {
      log_error(_(texts.failed), slot, apdu_status_text(rc));
      return rc;
    }
    *sw = next;
    if (card_io_debug()) {
      log_debug("     more: sw=%04X  datalen=%zu\n", static_cast<unsigned>(*sw), datalen);
      if (!want && (*sw == SW_SUCCESS || is_more_data(*sw)) && datalen)
        log_data("     dump: ", response.p, datalen, secret);
    }
    // Not a failure of the exchange: the data of this last answer is dropped, the parts collected
    // before it are kept, and the caller finds the odd status in *sw with a return value of 0.
    if (!is_more_data(*sw) && *sw != SW_SUCCESS && *sw != SW_EOF_REACHED) {
      log_info(_(texts.unexpected), slot, static_cast<unsigned>(*sw));
      break;
    }
    if (want) {
      // Grows by at least RESULT_CHUNK, so short answers do not reallocate each time. With room
      // for 4096, 4000 bytes held and 256 arriving, 4256 does not fit and the room becomes 8192.
      // `spare` is part of the test, so the bytes promised behind the data are there after the
      // last round too.
      if (len + datalen + spare > result->size - SPARE &&
          !result->grow(result->size - SPARE + std::max(datalen, RESULT_CHUNK), len, secret))
        return APDU_HOST_OUT_OF_CORE;
      std::memcpy(result->p + len, response.p, datalen);
      len += datalen;
    }
  }
  if (want) *result_len = len;
  return 0;
}

// The debug lines of a first answer; its data only when no result takes it.
void log_response(int sw, const apdu_buffer& response, size_t datalen, bool result_wanted,
                  bool secret) {
  if (!card_io_debug()) return;
  log_debug(" response: sw=%04X  datalen=%zu\n", static_cast<unsigned>(sw), datalen);
  if (!result_wanted && (sw == SW_SUCCESS || is_more_data(sw)) && datalen)
    log_data("    dump: ", response.p, datalen, secret);
}

// The response buffer of an exchange that allows `expected` data bytes,
// with room for the status word behind them.
size_t response_size(size_t expected) { return expected + 2; }

}  // namespace

// Gives code outside this unit the same checked access; null for a slot that is not open.
reader_slot* reader_slot_at(int slot) { return used_slot(slot); }

// ---- opening and closing ----

int apdu_open_reader_with(const reader_ops* ops, void* backend_data, unsigned short port,
                          const char* portstr) {
  int slot = new_reader_slot(port);
  if (slot < 0) return -1;
  reader_slot* s = &reader_table[slot];
  // Both fields are set before open runs, since open is given just the slot number and the port
  // string and can reach the rest only through the table.
  s->ops = ops;
  s->backend_data = backend_data;
  if (ops->open && ops->open(slot, portstr)) {
    // A failed open gives the slot back at once, so repeated attempts do not use up the table.
    release_slot(s);
    return -1;
  }
  if (opt.verbose) apdu_dump_reader(slot);
  return slot;
}

void apdu_dump_reader(int slot) {
  reader_slot* s = used_slot(slot);
  if (!s) return;
  if (s->ops->dump_status) s->ops->dump_status(slot);
  if (s->ct_status != -1 && s->atr_len) {
    log_info(_("slot %d: ATR="), slot);
    card_log_printhex("", s->atr, s->atr_len);
  }
}

int apdu_open_reader(const char* portstr) {
  // A configured CT-API driver takes precedence; PC/SC is used only when none is set. The driver
  // is loaded before the port is checked, so a load failure is reported first.
  if (opt.ctapi_driver && *opt.ctapi_driver) {
    long port = 32768;
    if (portstr) port = std::strtol(portstr, nullptr, 10);
    if (ctapi_load_driver(opt.ctapi_driver)) return -1;
    if (port < 0 || port > 65535) {
      // The message prints an int. Clamping keeps a huge request from being cut to a plausible
      // number: with a 64-bit long, 4294967297 would otherwise show as 1.
      log_error(_("open_ct_reader: invalid port %d requested\n"),
                static_cast<int>(std::clamp<long>(port, INT_MIN, INT_MAX)));
      return -1;
    }
    return apdu_open_reader_with(&ctapi_reader_ops, nullptr, static_cast<unsigned short>(port),
                                 portstr);
  }
  if (pcsc_load_driver(opt.pcsc_driver)) return -1;
  return apdu_open_reader_with(&pcsc_reader_ops, nullptr, 0, portstr);
}

int apdu_close_reader(int slot) {
  reader_slot* s = used_slot(slot);
  if (!s) return APDU_HOST_NO_DRIVER;
  // A failed disconnect does not stop the close, and the slot is released whatever either of them
  // says. The disconnect error is the one returned if both fail.
  int sw = s->ops->disconnect ? s->ops->disconnect(slot) : 0;
  int rc = s->ops->close ? s->ops->close(slot) : APDU_HOST_NOT_SUPPORTED;
  release_slot(s);
  return sw ? sw : rc;
}

int apdu_shutdown_reader(int slot) {
  reader_slot* s = used_slot(slot);
  if (!s) return APDU_HOST_NO_DRIVER;
  int sw = s->ops->disconnect ? s->ops->disconnect(slot) : 0;
  return sw ? sw : APDU_HOST_NOT_SUPPORTED;
}

void apdu_close_all_readers() {
  static bool closing = false;
  // Closing runs back-end code; should that lead back here, the inner call returns at once instead
  // of closing the same slots again.
  if (closing) return;
  closing = true;
  for (int i = 0; i < MAX_READER; i++)
    if (reader_table[i].used) (void)apdu_close_reader(i);  // at exit: nothing to report to
  closing = false;
}

int apdu_reset_card(int slot) {
  reader_slot* s = used_slot(slot);
  if (!s) return APDU_HOST_NO_DRIVER;
  // Cleared before the attempt, so that a failed reset does not leave the old bits claiming a
  // usable card.
  s->last_status = 0;
  int sw = s->ops->reset ? s->ops->reset(slot) : 0;
  if (!sw) s->last_status = APDU_CARD_USABLE | APDU_CARD_PRESENT | APDU_CARD_ACTIVE;
  return sw;
}

namespace {

// Reads the status bits; a change (or the first reading) is counted and,
// with `forget_atr`, makes the next command reset the card.
int record_status(int slot, bool forget_atr, unsigned* status, unsigned* changed) {
  reader_slot* s = used_slot(slot);
  if (!s) return APDU_HOST_NO_DRIVER;
  unsigned bits = 0;
  int sw = s->ops->get_status ? s->ops->get_status(slot, &bits) : APDU_HOST_NOT_SUPPORTED;
  if (sw) {
    s->last_status = 0;
    return sw;
  }
  // status_seen makes the first reading count even when its bits are 0 and so equal the zeroed
  // last_status. After a failed reading last_status is 0 as well, so the next one with any bit set
  // counts as a change.
  if (!s->status_seen || bits != s->last_status) {
    s->change_count++;
    // An ATR length of 0 is what apdu_activate_card takes as the sign that the card has to be
    // reset.
    if (forget_atr) s->atr_len = 0;
  }
  s->status_seen = 1;
  s->last_status = bits;
  if (status) *status = bits;
  if (changed) *changed = s->change_count;
  return 0;
}

}  // namespace

int apdu_get_status(int slot, unsigned* status, unsigned* changed) {
  return record_status(slot, true, status, changed);
}

int apdu_connect_card(int slot) {
  reader_slot* s = used_slot(slot);
  if (!s) return APDU_HOST_NO_DRIVER;
  int sw = s->ops->connect ? s->ops->connect(slot) : 0;
  // forget_atr is false because the first reading after opening counts as a change: with true, the
  // ATR length would be cleared and the next apdu_activate_card would reset the card just
  // connected.
  return sw ? sw : record_status(slot, false, nullptr, nullptr);
}

int apdu_disconnect_card(int slot) {
  reader_slot* s = used_slot(slot);
  if (!s) return APDU_HOST_NO_DRIVER;
  return s->ops->disconnect ? s->ops->disconnect(slot) : 0;
}

// Cheap when nothing has happened: the status is read, and the card is reset only if it is
// inactive or its ATR length is 0, which the reading itself brings about when it notices a change.
int apdu_activate_card(int slot) {
  unsigned bits = 0;
  int sw = apdu_get_status(slot, &bits, nullptr);
  if (sw) return sw;
  if (!(bits & APDU_CARD_PRESENT)) return APDU_HOST_NO_CARD;
  if (!(bits & APDU_CARD_ACTIVE) || !reader_table[slot].atr_len) return apdu_reset_card(slot);
  return 0;
}

int apdu_slot_in_use(int slot, int* in_use) {
  // Checks the range only and not through used_slot, because a free slot is a valid answer here (0
  // in *in_use) and not an error.
  if (slot < 0 || slot >= MAX_READER) return APDU_HOST_NO_DRIVER;
  if (in_use) *in_use = reader_table[slot].used;
  return 0;
}

unsigned char* apdu_copy_atr(int slot, size_t* length) {
  reader_slot* s = used_slot(slot);
  if (length) *length = 0;
  if (!s || !s->atr_len) return nullptr;
  // A copy the caller has to free. A null return covers both a slot that is not open and one
  // without an ATR; *length is 0 in both cases.
  unsigned char* atr = static_cast<unsigned char*>(xmalloc(s->atr_len));
  std::memcpy(atr, s->atr, s->atr_len);
  if (length) *length = s->atr_len;
  return atr;
}

int apdu_set_progress_handler(int slot, apdu_progress_cb, void*) {
  return used_slot(slot) ? 0 : APDU_HOST_NO_DRIVER;
}

int apdu_check_pinpad(int slot, int, pinpad_info*) {
  // The two codes tell a reader without pinpad support apart from a slot number that is not open.
  return used_slot(slot) ? APDU_HOST_NOT_SUPPORTED : APDU_HOST_NO_DRIVER;
}

// ---- debug dumps ----

void apdu_log_command(const char* text, const unsigned char* apdu, size_t n) {
  // Header and Lc are shown, then the data (hidden for secrets), then Le.
  size_t head = n, hidden = 0;
  // With five bytes or fewer there is nothing behind the header and its length byte, so nothing to
  // hide.
  if (n > 5 && secret_command_data(apdu[1], apdu[2], apdu[3])) {
    size_t lc, lc_bytes;
    if (apdu[4] || n < 7) {
      lc = apdu[4];
      lc_bytes = 1;
    } else {
      // A zero fifth byte with at least seven bytes in all marks an extended command, whose Lc is
      // the next two bytes: 00 01 2C is 300.
      lc = static_cast<size_t>(apdu[5]) << 8 | apdu[6];
      lc_bytes = 3;
    }
    head = 4 + lc_bytes;
    size_t rest = n > head ? n - head : 0;
    // A well-formed command ends with 0, 1 or 2 Le bytes after its data.
    hidden = rest;
    // 00 20 00 82 06 and six PIN bytes: head is 5, rest 6, and all six are hidden; with one Le
    // byte more, rest is 7 and that byte is shown. If the lengths do not fit together, everything
    // after the head stays hidden.
    if (rest >= lc && rest - lc <= (lc_bytes == 1 ? 1u : 2u)) hidden = lc;
  }
  if (!hidden) {
    card_log_printhex(text, apdu, n);
    return;
  }
  if (text && *text) log_debug("%s ", text);
  card_log_printhex(nullptr, apdu, head);
  card_log_printf(" [%zu bytes]", hidden);
  if (head + hidden < n) {
    card_log_printf(" ");
    card_log_printhex(nullptr, apdu + head + hidden, n - head - hidden);
  }
  if (text) card_log_printf("\n");
}

// ---- sending ----

int apdu_send_simple(int slot, int em, int cla, int ins, int p1, int p2, int lc,
                     const unsigned char* data, int le, unsigned char** retbuf,
                     size_t* retbuflen, pinpad_info* pininfo) {
  // Cleared before any check, so on an early return the caller sees null and 0 and has nothing to
  // free.
  if (retbuf) *retbuf = nullptr;
  if (retbuflen) *retbuflen = 0;
  reader_slot* s = used_slot(slot);
  if (!s) return APDU_HOST_NO_DRIVER;
  if (card_io_debug())
    log_debug("send apdu: c=%02X i=%02X p1=%02X p2=%02X lc=%d le=%d em=%d\n", cla, ins, p1, p2,
              lc, le, em);

  bool extended = false;
  bool chaining = false;
  int chunk = 0;
  // -1 means no Lc, and likewise no Le. `em` says what may happen to a command too long for the
  // short form: 0 refuses it, above 0 permits an extended APDU, below 0 permits chaining in chunks
  // of -em bytes, with -1 standing for 255.
  if (lc != -1 && (lc > 255 || lc < -1)) {
    if (em == 0) return SW_WRONG_LENGTH;
    if (lc < -1) return APDU_HOST_INV_VALUE;
    if (em > 0) {
      // Two bytes of Lc cannot say more.
      if (lc > 65535) return SW_WRONG_LENGTH;
      extended = true;
    } else {
      if (lc > 16384) return SW_WRONG_LENGTH;
      // Chaining marks its commands by setting 0x10 in the class byte, so a class that already
      // uses the upper four bits is turned down.
      if (cla & 0xF0) return APDU_HOST_INV_VALUE;
      chunk = (em == -1 ? 255 : -em) & 0xFF;
      // A chunk of no bytes would never finish the chain.
      if (!chunk) return APDU_HOST_INV_VALUE;
      chaining = true;
    }
  } else if (lc == -1 && em > 0) {
    // Without data a command goes out extended whenever em permits it, even for a small Le.
    extended = true;
  }
  // With em above 0 an Le of 256 already counts as too long for the short form and switches to
  // extended; otherwise 256 still fits, as the byte 00.
  if (le != -1 && (le > (em > 0 ? 255 : 256) || le < 0)) {
    if (em == 0) return SW_WRONG_LENGTH;
    if (le < -1) return APDU_HOST_INV_VALUE;
    // Two bytes of Le say at most 65536 (as 00 00).
    if (le > 65536) return SW_WRONG_LENGTH;
    if (!extended) {
      if (em < 0) return APDU_HOST_INV_VALUE;
      extended = true;
    }
  }
  // Data and Lc must come together or not at all; a null pointer with lc 0 is refused too.
  if ((!data && lc != -1) || (data && lc == -1)) return APDU_HOST_INV_VALUE;
  if (extended && s->t0_protocol) return APDU_HOST_NOT_SUPPORTED;

  bool secret_data = secret_command_data(ins, p1, p2);
  bool secret = secret_answer(ins, p1, p2);
  apdu_buffer command, response;
  // Extended is header, marker byte, two Lc bytes, data and two Le bytes: 300 data bytes need 4 +
  // 1 + 2 + 300 + 2 = 309, and a command without data 7.
  size_t command_size = extended ? 4 + 1 + (lc >= 0 ? 2 + static_cast<size_t>(lc) : 0) + 2
                                 : SHORT_APDU_SIZE;
  // An extended command without an Le leaves the answer's length open and gets RESULT_CHUNK bytes
  // of room; an Le of 2048 gets 2048; anything up to 256 gets 256.
  size_t expected = extended && (le > 256 || le < 0) ? (le < 0 ? RESULT_CHUNK : le) : 256;
  if (!command.alloc(command_size, secret_data) ||
      !response.alloc(response_size(expected), secret))
    return APDU_HOST_OUT_OF_CORE;

  const unsigned char* next = data;
  int remaining = lc;
  bool retried = false;
  size_t rlen = 0;
  int sw = 0;
  bool more_chunks;
  // One round per command sent; only chaining takes more than one. 600 bytes with em -1 go as 255,
  // 255 and 90, the first two with the chaining bit and the last with the plain class.
  do {
    unsigned char* a = command.p;
    size_t n = 0;
    bool carries_le = false;
    more_chunks = false;
    if (extended) {
      a[n++] = static_cast<unsigned char>(cla);
      a[n++] = static_cast<unsigned char>(ins);
      a[n++] = static_cast<unsigned char>(p1);
      a[n++] = static_cast<unsigned char>(p2);
      // The marker byte only before an Lc or Le: alone it would read as a
      // short Le of 256.
      if (lc >= 0 || le != -1) a[n++] = 0;
      if (lc >= 0) {
        a[n++] = static_cast<unsigned char>(lc >> 8);
        a[n++] = static_cast<unsigned char>(lc);
        std::memcpy(a + n, data, static_cast<size_t>(lc));
        n += static_cast<size_t>(lc);
      }
      if (le != -1) {
        a[n++] = static_cast<unsigned char>(le >> 8);
        a[n++] = static_cast<unsigned char>(le);
      }
    } else {
      int this_len = remaining;
      if (chaining && remaining > 255) {
        a[n++] = static_cast<unsigned char>(cla | 0x10);
        this_len = chunk;
        more_chunks = true;
      } else {
        a[n++] = static_cast<unsigned char>(cla);
      }
      a[n++] = static_cast<unsigned char>(ins);
      a[n++] = static_cast<unsigned char>(p1);
      a[n++] = static_cast<unsigned char>(p2);
      if (this_len != -1) {
        a[n++] = static_cast<unsigned char>(this_len);
        std::memcpy(a + n, next, static_cast<size_t>(this_len));
        n += static_cast<size_t>(this_len);
        next += this_len;
        remaining -= this_len;
        // A T=0 command has a single length byte, already spent on Lc here. Data in answer to such
        // a command is announced with 61xx and picked up by collect_more.
        if (s->t0_protocol) le = -1;
      }
      // Only the last command of a chain asks for an answer.
      if (le != -1 && !more_chunks) {
        a[n++] = static_cast<unsigned char>(le);  // 256 goes as 00
        carries_le = true;
      }
    }
    if (n > command.size - SPARE) log_bug_here("apdulen <= apdu_buffer_size");
    // The last chunk of a chain can be shorter than the one before; this clears what the longer
    // one left behind it.
    std::memset(a + n, 0, command.size - n);

    for (;;) {
      int rc = send_through(slot, a, n, response, &rlen, pininfo);
      if (rc || rlen < 2) {
        if (!rc) rc = APDU_HOST_INCOMPLETE_CARD_RESPONSE;
        log_info(_("apdu_send_simple(%d) failed: %s\n"), slot, apdu_status_text(rc));
        return rc;
      }
      sw = status_word(response, rlen);
      // The card names the right Le: worth one more try, and only where
      // the last byte sent was an Le byte to correct.
      if ((sw & 0xFF00) == 0x6C00 && carries_le && !retried) {
        // The Le byte is the last one sent, so correcting it in place is enough: after 6C10 the
        // same command goes out again asking for 16 bytes. `retried` is set once for the whole
        // call, so a card that keeps answering 6Cxx cannot hold it here.
        a[n - 1] = static_cast<unsigned char>(sw & 0xFF);
        retried = true;
        continue;
      }
      break;
    }
  } while (more_chunks && sw == SW_SUCCESS);

  // Cannot wrap: an answer of fewer than two bytes has already returned above.
  size_t datalen = rlen - 2;
  log_response(sw, response, datalen, retbuf != nullptr, secret);

  apdu_buffer result;
  size_t result_len = 0;
  if (is_more_data(sw)) {
    int rc = collect_more(slot, cla, &sw, response, datalen, retbuf ? &result : nullptr,
                          &result_len, 0, secret, simple_texts);
    if (rc) return rc;
  } else if ((sw == SW_SUCCESS || sw == SW_EOF_REACHED) && retbuf) {
    // An answer without data still yields a buffer, since alloc adds the spare bytes: the caller
    // gets a non-null pointer with length 0 and has to free it.
    if (!result.alloc(datalen, secret)) return APDU_HOST_OUT_OF_CORE;
    std::memcpy(result.p, response.p, datalen);
    result_len = datalen;
  }
  if (card_io_debug() && sw == SW_SUCCESS && retbuf)
    log_data("      dump: ", result.p, result_len, secret);
  // result.p is null for every status that took neither branch above, such as 6982; *retbuf then
  // stays null.
  if (retbuf && result.p) {
    *retbuf = result.release();
    if (retbuflen) *retbuflen = result_len;
  }
  // A successful command returns 0x9000 and not 0, so callers compare with SW_SUCCESS.
  return sw;
}

int apdu_send_status_only(int slot, int em, int cla, int ins, int p1, int p2, int lc,
                          const unsigned char* data) {
  return apdu_send_simple(slot, em, cla, ins, p1, p2, lc, data, -1, nullptr, nullptr, nullptr);
}

// Asks for 256 bytes, the most a short Le can express. With em above 0 this always goes out as an
// extended command.
int apdu_send_receive(int slot, int em, int cla, int ins, int p1, int p2, int lc,
                      const unsigned char* data, unsigned char** result, size_t* result_len) {
  return apdu_send_simple(slot, em, cla, ins, p1, p2, lc, data, 256, result, result_len,
                          nullptr);
}

int apdu_send_receive_le(int slot, int em, int cla, int ins, int p1, int p2, int lc,
                         const unsigned char* data, int le, unsigned char** result,
                         size_t* result_len) {
  return apdu_send_simple(slot, em, cla, ins, p1, p2, lc, data, le, result, result_len,
                          nullptr);
}

int apdu_send_with_pinpad(int slot, int cla, int ins, int p1, int p2, int lc,
                          const unsigned char* data, int mode, int minlen, int maxlen,
                          int padlen) {
  // Lives only until the call returns, so a back end must not keep the pointer. em is 0 below: a
  // pinpad command is always short and never chained.
  pinpad_info info = {mode, minlen, maxlen, padlen};
  return apdu_send_simple(slot, 0, cla, ins, p1, p2, lc, data, -1, nullptr, nullptr, &info);
}

// Sends the caller's APDU as it stands, without building, chaining or correcting an Le. Unlike
// apdu_send_simple it returns 0 once the exchange has worked, whatever the card answered; the
// status word is handed over behind the data.
int apdu_send_direct(int slot, size_t extended_length, const unsigned char* apdu,
                     size_t apdulen, int handle_more, unsigned char** retbuf,
                     size_t* retbuflen) {
  if (retbuf) *retbuf = nullptr;
  if (retbuflen) *retbuflen = 0;
  if (!used_slot(slot)) return APDU_HOST_NO_DRIVER;
  if (apdulen > 65535) return APDU_HOST_INV_VALUE;

  // Four bytes are a bare header, so only a longer command can carry secret data, while the answer
  // can be secret even then.
  bool secret_data = apdulen > 4 && secret_command_data(apdu[1], apdu[2], apdu[3]);
  bool secret = apdulen >= 4 && secret_answer(apdu[1], apdu[2], apdu[3]);
  int cla = apdulen ? apdu[0] : 0;
  apdu_buffer command, response;
  // A length outside 256 to 65536 falls back to the 256 bytes of a short answer; 2048 gives room
  // for 2048 and the status word.
  size_t expected =
      extended_length >= 256 && extended_length <= 65536 ? extended_length : 256;
  if (!command.alloc(apdulen + 5, secret_data) || !response.alloc(response_size(expected), secret))
    return APDU_HOST_OUT_OF_CORE;
  if (apdulen) std::memcpy(command.p, apdu, apdulen);

  size_t rlen = 0;
  int rc = send_through(slot, command.p, apdulen, response, &rlen, nullptr);
  // The command may hold a PIN or key material and is wiped as soon as it is sent, not after the
  // answer has been collected.
  command.reset();
  if (rc || rlen < 2) {
    if (!rc) rc = APDU_HOST_INCOMPLETE_CARD_RESPONSE;
    log_error(_("apdu_send_direct(%d) failed: %s\n"), slot, apdu_status_text(rc));
    return rc;
  }
  int sw = status_word(response, rlen);
  size_t datalen = rlen - 2;
  log_response(sw, response, datalen, retbuf != nullptr, secret);

  apdu_buffer result;
  size_t result_len = 0;
  if (handle_more && is_more_data(sw)) {
    // The 2 keeps room behind the collected data for the status word appended below.
    rc = collect_more(slot, cla, &sw, response, datalen, retbuf ? &result : nullptr, &result_len,
                      2, secret, direct_texts);
    if (rc) return rc;
  } else if (retbuf) {
    // Taken for any status, errors included, and for a 61xx when handle_more is 0: the caller then
    // sees that status and can fetch the rest itself.
    if (!result.alloc(datalen + 2, secret)) return APDU_HOST_OUT_OF_CORE;
    std::memcpy(result.p, response.p, datalen);
    result_len = datalen;
  }
  if (retbuf) {
    // Data 01 02 with status 9000 becomes 01 02 90 00, length 4, so a result always has at least
    // two bytes.
    result.p[result_len++] = static_cast<unsigned char>(sw >> 8);
    result.p[result_len++] = static_cast<unsigned char>(sw);
    if (card_io_debug()) log_data("      dump: ", result.p, result_len, secret);
    *retbuf = result.release();
    if (retbuflen) *retbuflen = result_len;
  }
  return 0;
}

// ---- status texts ----

const char* apdu_status_text(int code) {
  // The table only marks its texts with N_; the translation happens at lookup, in the language
  // then in force. Card status words and host codes share it, as callers pass either kind.
  static constexpr struct {
    int code;
    const char* text;
  } texts[] = {
      {0x6282, N_("eof reached")},
      {0x6581, N_("eeprom failure")},
      {0x6700, N_("wrong length")},
      {0x6982, N_("CHV wrong")},
      {0x6983, N_("CHV blocked")},
      {0x6985, N_("use conditions not satisfied")},
      {0x6A80, N_("bad parameter")},
      {0x6A81, N_("not supported")},
      {0x6A82, N_("file not found")},
      {0x6A83, N_("record not found")},
      {0x6A87, N_("bad Lc")},
      {0x6A88, N_("reference not found")},
      {0x6B00, N_("bad P0 or P1")},
      {0x6D00, N_("instruction not supported")},
      {0x6E00, N_("class not supported")},
      {0x9000, N_("success")},
      {APDU_HOST_OUT_OF_CORE, N_("out of core")},
      {APDU_HOST_INV_VALUE, N_("invalid value")},
      {APDU_HOST_NO_DRIVER, N_("no driver")},
      {APDU_HOST_NOT_SUPPORTED, N_("not supported")},
      {APDU_HOST_LOCKING_FAILED, N_("locking failed")},
      {APDU_HOST_BUSY, N_("busy")},
      {APDU_HOST_NO_CARD, N_("no card")},
      {APDU_HOST_CARD_INACTIVE, N_("card inactive")},
      {APDU_HOST_CARD_IO_ERROR, N_("card I/O error")},
      {APDU_HOST_GENERAL_ERROR, N_("general error")},
      {APDU_HOST_NO_READER, N_("no reader")},
      {APDU_HOST_ABORTED, N_("aborted")},
      {APDU_HOST_NO_KEYPAD, N_("no keypad")},
      {APDU_HOST_ALREADY_CONNECTED, N_("already connected")},
  };
  for (const auto& t : texts)
    if (t.code == code) return _(t.text);
  if (is_more_data(code)) return _("more data available");
  // A card's status word fits in 16 bits, so this bit can only come from a host code, here one
  // that the table does not list.
  if (code & 0x10000) return _("unknown host status error");
  return _("unknown status error");
}

// ---- tests ----

void reader_test_reset() {
  // Through the back ends, so that no context or card connection outlives
  // the library that holds it.
  for (int i = 0; i < MAX_READER; i++)
    if (reader_table[i].used) (void)apdu_close_reader(i);  // the slot is free whatever it says
  ctapi_unload_driver();
  pcsc_unload_driver();
}

}  // namespace ovk
