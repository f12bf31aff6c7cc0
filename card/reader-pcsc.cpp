// The PC/SC reader driver over the library named by the pcsc-driver option
// (pcsc-lite's "libpcsclite.so.1"), loaded once per run. A slot holds a
// context and a reader name until the first reset or command connects the
// card exclusively.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "card/cardglue.h"
#include "card/reader.h"
#include "frontend/services.h"
#include "platform/pcsc.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

bool pcsc_loaded = false;
void* pcsc_library = nullptr;
// Filled by pcsc_bind and cleared on unload; the slot functions call through it without checking
// that a driver is loaded.
pcsc_api pcsc;

// Room for the reader name SCardStatus reports.
constexpr pcsc_dword READER_NAME_ROOM = 249;

reader_slot* slot_of(int slot) {
  reader_slot* s = reader_slot_at(slot);
  if (!s) log_bug_here("slot in use");
  return s;
}

// Results print as the 32-bit codes the PC/SC documentation lists.
unsigned long code_of(pcsc_long rc) { return static_cast<uint32_t>(rc); }

// Tests the bits shared by the PC/SC codes; the low 16 bits then select the meaning. For example
// -2146435060 is 0x8010000C, which passes and leaves 0x0C.
bool in_family(pcsc_long rc) { return (code_of(rc) & 0x80100000) == 0x80100000; }

int pcsc_open(int slot, const char* portstr) {
  reader_slot* s = slot_of(slot);
  pcsc_long rc = pcsc.establish_context(PCSC_SCOPE_SYSTEM, nullptr, nullptr, &s->pcsc_context);
  if (rc) {
    log_error(_("pcsc_establish_context failed: %s (0x%lx)\n"), pcsc_error_text(rc),
              code_of(rc));
    return -1;
  }
  pcsc_dword nreader = 0;
  // The first call has no buffer and only asks for the size of the list; the second one fills it.
  rc = pcsc.list_readers(s->pcsc_context, nullptr, nullptr, &nreader);
  xptr<char> list;
  size_t room = 0;
  if (!rc) {
    // The second call overwrites nreader, so the allocated size is kept apart to bound the scan.
    room = nreader;
    // Two NULs behind the room, so that a list without its end stays bounded.
    list.reset(static_cast<char*>(xmalloc_zeroed(room + 2)));
    rc = pcsc.list_readers(s->pcsc_context, nullptr, list.get(), &nreader);
  }
  if (rc) {
    log_error(_("pcsc_list_readers failed: %s (0x%lx)\n"), pcsc_error_text(rc), code_of(rc));
    (void)pcsc.release_context(s->pcsc_context);  // the open has failed already
    return -1;
  }
  // The smaller of the two counts holds the scan inside the allocation even if the second call
  // reports a longer list.
  size_t remaining = std::min<size_t>(nreader, room);
  const char* p = list.get();
  // The list is a run of NUL-terminated names closed by an empty one. With "A", "B" and the
  // closing NUL, 5 bytes, the steps take 2 and 2; the last byte and the padding behind it then end
  // the loop.
  while (remaining) {
    if (!*p && !p[1]) break;
    if (*p) log_info(_("detected reader `%s'\n"), p);
    size_t len = std::strlen(p) + 1;
    // The terminator found lies beyond the reported data, in the padding, so the name was cut
    // short.
    if (remaining < len) {
      log_error(_("invalid response from pcsc_list_readers\n"));
      break;
    }
    remaining -= len;
    p += len;
  }
  // Without port text the first listed reader is taken, since the copy stops at the first NUL. An
  // empty list gives an empty name.
  s->reader_name = xstrdup(portstr ? portstr : list.get());
  s->last_status = 0;
  s->pcsc_card = 0;
  s->atr_len = 0;
  return 0;
}

// Connects and reads the ATR. The old ATR and status are cleared before the attempt, so a failure
// cannot leave those of an earlier card in the slot.
int pcsc_connect_card(int slot) {
  reader_slot* s = slot_of(slot);
  if (s->pcsc_card) return APDU_HOST_ALREADY_CONNECTED;
  s->atr_len = 0;
  s->last_status = 0;
  s->t0_protocol = 0;
  pcsc_dword active = 0;
  pcsc_long rc = pcsc.connect(s->pcsc_context, s->reader_name, PCSC_SHARE_EXCLUSIVE,
                              PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, &s->pcsc_card, &active);
  if (rc) {
    // A nonzero handle means connected to the other functions, so whatever the failed call left
    // there is dropped.
    s->pcsc_card = 0;
    // A missing card is the caller's to report: the glue asks for one.
    if (code_of(rc) != static_cast<unsigned long>(PCSC_E_NO_SMARTCARD))
      log_error(_("pcsc_connect failed: %s (0x%lx)\n"), pcsc_error_text(rc), code_of(rc));
    return pcsc_error_to_sw(rc);
  }
  // The protocol the connection settled on; pcsc_send_apdu picks its request header by it.
  s->pcsc_protocol = active;
  char name[READER_NAME_ROOM];
  // The name and ATR lengths go in as room and come back as actual sizes. MAX_ATR_LEN is the size
  // of s->atr.
  pcsc_dword namelen = sizeof name, state = 0, protocol = 0, atrlen = MAX_ATR_LEN;
  rc = pcsc.status(s->pcsc_card, name, &namelen, &state, &protocol, s->atr, &atrlen);
  // If the status call fails, the handle stays set while atr_len stays 0. The next command
  // therefore goes through pcsc_reset_reader, which disconnects and connects again.
  int sw = pcsc_error_to_sw(rc);
  if (rc) {
    log_error(_("pcsc_status failed: %s (0x%lx) %lu\n"), pcsc_error_text(rc), code_of(rc),
              namelen);
  } else if (atrlen > MAX_ATR_LEN) {
    // No card sends more; a driver that says so cannot be trusted with
    // the buffer, and the card stays unusable.
    log_error(_("ATR returned by pcsc_status is too large\n"));
    sw = APDU_HOST_CARD_IO_ERROR;
  } else {
    // A nonzero length is what lets pcsc_send_apdu skip the reset, so it is set only once the ATR
    // has been accepted.
    s->atr_len = atrlen;
    s->last_status = APDU_CARD_USABLE | APDU_CARD_PRESENT | APDU_CARD_ACTIVE;
    s->t0_protocol = (protocol & PCSC_PROTOCOL_T0) != 0;
  }
  if (opt.verbose) apdu_dump_reader(slot);
  return sw;
}

// Leaves the card as it is rather than resetting or ejecting it. On failure the handle is kept, so
// the slot still counts as connected; the ATR is left for pcsc_connect_card to clear.
int pcsc_disconnect_card(int slot) {
  reader_slot* s = slot_of(slot);
  // Having no connection counts as success, which lets a reset serve as the first connect.
  if (!s->pcsc_card) return 0;
  pcsc_long rc = pcsc.disconnect(s->pcsc_card, PCSC_LEAVE_CARD);
  if (rc) {
    log_error(_("pcsc_disconnect failed: %s (0x%lx)\n"), pcsc_error_text(rc), code_of(rc));
    return APDU_HOST_CARD_IO_ERROR;
  }
  s->pcsc_card = 0;
  return 0;
}

// The disconnect must come first, because pcsc_connect_card refuses a slot that still has a
// handle. If it fails, its code is returned and no connect is tried.
int pcsc_reset_reader(int slot) {
  int sw = pcsc_disconnect_card(slot);
  return sw ? sw : pcsc_connect_card(slot);
}

int pcsc_get_status(int slot, unsigned* status) {
  reader_slot* s = slot_of(slot);
  // Zeroed, the record claims no known state, so the call reports the present one instead of
  // waiting for a change.
  pcsc_readerstate state{};
  state.reader = s->reader_name;
  pcsc_long rc = pcsc.get_status_change(s->pcsc_context, 0, &state, 1);
  // With a wait of 0 a timeout only says that nothing changed, so it is not an error.
  if (code_of(rc) == static_cast<unsigned long>(PCSC_E_TIMEOUT)) rc = 0;
  if (rc) {
    log_error(_("pcsc_get_status_change failed: %s (0x%lx)\n"), pcsc_error_text(rc),
              code_of(rc));
    return pcsc_error_to_sw(rc);
  }
  unsigned bits = 0;
  if (state.event_state & PCSC_STATE_PRESENT) bits |= APDU_CARD_PRESENT;
  // A present card that is mute is not usable.
  if (!(state.event_state & PCSC_STATE_MUTE)) bits |= APDU_CARD_ACTIVE;
  // Both bits of the mask are needed: 6 passes, 2 or 4 alone does not.
  if ((bits & 6) == 6) bits |= APDU_CARD_USABLE;
  *status = bits;
  return 0;
}

int pcsc_send_apdu(int slot, const unsigned char* apdu, size_t apdulen, unsigned char* buffer,
                   size_t* buflen, pinpad_info*) {
  reader_slot* s = slot_of(slot);
  // There is no ATR before the first command or after a failed connect, so the card is connected
  // here; a failure is returned without sending.
  if (!s->atr_len) {
    int sw = pcsc_reset_reader(slot);
    if (sw) return sw;
  }
  if (opt.debug & DBG_CARD_IO_VALUE) apdu_log_command("  PCSC_data:", apdu, apdulen);
  // The header is the platform's own record, so its length is its size.
  pcsc_io_request send_pci = {
      (s->pcsc_protocol & PCSC_PROTOCOL_T1) ? PCSC_PROTOCOL_T1 : PCSC_PROTOCOL_T0,
      sizeof(pcsc_io_request)};
  // The room in the buffer on the way in, the response length on the way out. The caller's *buflen
  // changes only on success.
  pcsc_dword recv_len = *buflen;
  pcsc_long rc = pcsc.transmit(s->pcsc_card, &send_pci, apdu, apdulen, nullptr, buffer, &recv_len);
  if (rc) {
    log_error(_("pcsc_transmit failed: %s (0x%lx)\n"), pcsc_error_text(rc), code_of(rc));
    return pcsc_error_to_sw(rc);
  }
  *buflen = recv_len;
  return 0;
}

int pcsc_close_reader(int slot) {
  (void)pcsc.release_context(slot_of(slot)->pcsc_context);  // the slot goes anyway
  return 0;
}

void pcsc_dump_status(int slot) {
  reader_slot* s = slot_of(slot);
  // The protocol field is set by a connect, so it says nothing about a slot without a handle.
  if (!s->pcsc_card) {
    log_info(_("reader slot %d: not connected\n"), slot);
    return;
  }
  log_info(_("reader slot %d: active protocol:"), slot);
  if (s->pcsc_protocol & PCSC_PROTOCOL_T0)
    card_log_printf(" T0");
  else if (s->pcsc_protocol & PCSC_PROTOCOL_T1)
    card_log_printf(" T1");
  else if (s->pcsc_protocol & PCSC_PROTOCOL_RAW)
    card_log_printf(" raw");
  card_log_printf("\n");
}

}  // namespace

// The entries are positional and must keep the member order of reader_ops.
const reader_ops pcsc_reader_ops = {
    pcsc_open,         pcsc_connect_card, pcsc_disconnect_card, pcsc_close_reader,
    pcsc_reset_reader, pcsc_get_status,   pcsc_send_apdu,       pcsc_dump_status,
};

int pcsc_load_driver(const char* name) {
  if (pcsc_loaded) return 0;
  const char* error = nullptr;
  void* library = reader_library_open(name, &error);
  if (!library) {
    log_error(_("apdu_open_reader: failed to open driver `%s': %s\n"), name, error);
    return -1;
  }
  bool f[PCSC_ENTRIES];
  // Sets one flag per entry point, telling whether the library has it. Only the leading
  // PCSC_REQUIRED_ENTRIES must be present; a driver lacking a later one is still accepted.
  pcsc_bind(library, &pcsc, f);
  if (!std::all_of(f, f + PCSC_REQUIRED_ENTRIES, [](bool b) { return b; })) {
    // The twelve digits are the flags in binding order, so a 0 shows which function is absent.
    log_error(_("apdu_open_reader: invalid PC/SC driver (%d%d%d%d%d%d%d%d%d%d%d%d)\n"), f[0],
              f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11]);
    reader_library_close(library);
    return -1;
  }
  // Recorded only after the check, so a rejected library leaves the driver unloaded and a later
  // call can try another.
  pcsc_library = library;
  pcsc_loaded = true;
  return 0;
}

void pcsc_unload_driver() {
  reader_library_close(pcsc_library);
  pcsc_library = nullptr;
  pcsc_loaded = false;
  pcsc = {};
}

const char* pcsc_error_text(long code) {
  // Indexed by the low 16 bits of the code, so the order is fixed and gaps need a nullptr. N_ only
  // marks the strings for translation; the lookup translates them.
  static constexpr const char* texts[] = {
      nullptr,
      N_("internal error"),       // 0x01
      N_("cancelled"),
      N_("invalid handle"),
      N_("invalid parameter"),
      N_("invalid target"),
      N_("no memory"),
      N_("waited too long"),
      N_("insufficient buffer"),
      N_("unknown reader"),
      N_("timeout"),              // 0x0A
      N_("sharing violation"),
      N_("no smartcard"),
      N_("unknown card"),
      N_("can't dispose"),
      N_("proto mismatch"),
      N_("not ready"),            // 0x10
      N_("invalid value"),
      N_("system cancelled"),
      N_("comm error"),
      N_("unknown error"),
      N_("invalid ATR"),
      N_("not transacted"),
      N_("reader unavailable"),
      nullptr,                    // 0x18
      N_("PCI too small"),
      N_("reader unsupported"),
      N_("duplicate reader"),
      N_("card unsupported"),
      N_("no service"),
      N_("service stopped"),
      N_("unsupported feature"),  // 0x1F
  };
  // Indexed from 0x65: code 0x80100069 gives entry 4, "removed card".
  static constexpr const char* warnings[] = {
      N_("unsupported card"),  // 0x65
      N_("unresponsive card"), N_("unpowered card"), N_("reset card"), N_("removed card"),
      N_("inserted card"),     // 0x6A
  };
  if (!code) return _("success");
  if (!in_family(code)) return _("invalid PC/SC error code");
  // For 0x8010000C this is 0x0C, "no smartcard". Values outside both tables, and the gaps in the
  // first, get the unknown text.
  unsigned low = code_of(code) & 0xFFFF;
  const char* text = nullptr;
  if (low < std::size(texts))
    text = texts[low];
  else if (low >= 0x65 && low <= 0x6A)
    text = warnings[low - 0x65];
  return text ? _(text) : _("unknown PC/SC error code");
}

// Gives the APDU layer a host status for a PC/SC result. An absent card (0x0C) and a removed one
// (0x69) become the same code, and a sharing violation (0x0B) is reported as failed locking.
int pcsc_error_to_sw(long code) {
  if (!code) return 0;
  if (!in_family(code)) return APDU_HOST_GENERAL_ERROR;
  switch (code_of(code) & 0xFFFF) {
    case 0x02: return APDU_HOST_ABORTED;
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x08:
    case 0x11: return APDU_HOST_INV_VALUE;
    case 0x06: return APDU_HOST_OUT_OF_CORE;
    case 0x0A: return APDU_HOST_CARD_IO_ERROR;
    case 0x0B: return APDU_HOST_LOCKING_FAILED;
    case 0x0C:
    case 0x69: return APDU_HOST_NO_CARD;
    default: return APDU_HOST_GENERAL_ERROR;
  }
}

}  // namespace ovk
