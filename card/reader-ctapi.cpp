// The CT-API reader driver: a card terminal library named by the
// ctapi-driver option, loaded once per run. The terminal number of a
// reader is its slot number.
#include <cstring>

#include "card/cardglue.h"
#include "card/reader.h"
#include "frontend/services.h"
#include "platform/ctapi.h"
#include "platform/pcsc.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"

namespace ovk {

namespace {

// Set only after the library has opened and bound, so a failed load leaves it false and a later
// call tries again.
bool ct_loaded = false;
void* ct_library = nullptr;
// Filled by ctapi_bind. The slot functions call through it without a check, so ctapi_load_driver
// must have succeeded first.
ctapi_api ct;

// Room for a status object or an ATR from the terminal.
constexpr unsigned short CT_TERMINAL_RESPONSE = 256;

// Callers dereference the result without testing it, so they must pass the number of a slot in
// use.
reader_slot* slot_of(int slot) {
  reader_slot* s = reader_slot_at(slot);
  if (!s) log_bug_here("slot in use");
  return s;
}

// Asks the terminal for its status, then for the card in interface 1 and
// its ATR.
int ct_activate_card(int slot) {
  reader_slot* s = slot_of(slot);
  unsigned char buf[CT_TERMINAL_RESPONSE];
  unsigned char dad = CTAPI_ADDRESS_TERMINAL, sad = CTAPI_ADDRESS_HOST;
  unsigned char status_cmd[] = {0x20, 0x13, 0x00, 0x80, 0x00};
  // In and out: the room in buf before the call, the response length after it. It has to be set
  // again before the second command.
  unsigned short buflen = sizeof buf;
  int rc = ct.data(static_cast<unsigned short>(slot), &dad, &sad, sizeof status_cmd, status_cmd,
                   &buflen, buf);
  // The response ends in two status bytes. The length tests come first because buf[buflen - 2] is
  // outside the buffer for a length of 0 or 1, or one beyond 256.
  if (rc || buflen < 2 || buflen > sizeof buf || buf[buflen - 2] != 0x90) {
    log_error(_("ct_activate_card: can't get status of reader %d: %s\n"), slot,
              ct_error_text(rc));
    return APDU_HOST_CARD_IO_ERROR;
  }

  // The address bytes are passed by pointer and the library may overwrite them, so both are set
  // afresh.
  dad = CTAPI_ADDRESS_TERMINAL;
  sad = CTAPI_ADDRESS_HOST;
  unsigned char request_cmd[] = {0x20, 0x12, 0x01, 0x01, 0x00};
  buflen = sizeof buf;
  rc = ct.data(static_cast<unsigned short>(slot), &dad, &sad, sizeof request_cmd, request_cmd,
               &buflen, buf);
  // Bounds the hex dump below: a claimed length of 300 is cut to 256.
  if (buflen > sizeof buf) buflen = sizeof buf;
  if (rc || buflen < 2 || buf[buflen - 2] != 0x90) {
    log_error(_("ct_activate_card(%d): activation failed: %s\n"), slot, ct_error_text(rc));
    if (!rc) card_log_printhex("  received data:", buf, buflen);
    return APDU_HOST_CARD_IO_ERROR;
  }
  // What precedes the two status bytes is the ATR, so a 35-byte response carries 33 bytes, the
  // most the slot can hold.
  size_t atr_len = buflen - 2u;
  if (atr_len > MAX_ATR_LEN) {
    log_error(_("ct_activate_card(%d): ATR too long\n"), slot);
    return APDU_HOST_CARD_IO_ERROR;
  }
  // The second status byte tells the card kind that ct_dump_status prints. The slot is written
  // only after the checks, so a failed activation leaves its old values.
  s->ct_status = buf[buflen - 1];
  std::memcpy(s->atr, buf, atr_len);
  s->atr_len = atr_len;
  return 0;
}

// The port text is ignored; the terminal is opened on the numeric port already stored in the slot.
int ct_open(int slot, const char*) {
  reader_slot* s = slot_of(slot);
  int rc = ct.init(static_cast<unsigned short>(slot), s->port);
  if (rc) {
    log_error(_("apdu_open_ct_reader failed on port %d: %s\n"), s->port, ct_error_text(rc));
    return -1;
  }
  // Without a card the reader stays open; the next command activates.
  if (ct_activate_card(slot)) s->atr_len = 0;
  return 0;
}

int ct_close_reader(int slot) {
  (void)ct.close(static_cast<unsigned short>(slot));  // the slot goes anyway
  return 0;
}

int ct_reset_reader(int slot) { return ct_activate_card(slot); }

// The answer is constant: the terminal is not asked.
int ct_get_status(int, unsigned* status) {
  *status = APDU_CARD_USABLE | APDU_CARD_PRESENT | APDU_CARD_ACTIVE;
  return 0;
}

int ct_send_apdu(int slot, const unsigned char* apdu, size_t apdulen, unsigned char* buffer,
                 size_t* buflen, pinpad_info*) {
  reader_slot* s = slot_of(slot);
  // An ATR length of 0 marks a card still to be activated, as ct_open leaves it when activation
  // fails.
  if (!s->atr_len) {
    int rc = ct_activate_card(slot);
    if (rc) return rc;
  }
  // CT-API lengths are 16 bits.
  if (apdulen > 0xFFFF) return APDU_HOST_INV_VALUE;
  if (opt.debug & DBG_CARD_IO_VALUE) apdu_log_command("  CT_data:", apdu, apdulen);
  unsigned char dad = CTAPI_ADDRESS_CARD, sad = CTAPI_ADDRESS_HOST;
  // The room is capped to 16 bits: a buffer of 70000 bytes is offered as 65535.
  unsigned short wanted = *buflen > 0xFFFF ? 0xFFFF : static_cast<unsigned short>(*buflen);
  int rc = ct.data(static_cast<unsigned short>(slot), &dad, &sad,
                   static_cast<unsigned short>(apdulen), const_cast<unsigned char*>(apdu),
                   &wanted, buffer);
  if (rc) return APDU_HOST_CARD_IO_ERROR;
  *buflen = wanted;
  return 0;
}

void ct_dump_status(int slot) {
  reader_slot* s = slot_of(slot);
  const char* text = s->ct_status == 1   ? _("Processor ICC present")
                     : s->ct_status == 0 ? _("Memory ICC present")
                                         : _("ICC not present");
  log_info(_("reader slot %d: %s\n"), slot, text);
}

}  // namespace

// The entries are positional and must follow the member order of reader_ops. CT-API has no connect
// or disconnect step of its own.
const reader_ops ctapi_reader_ops = {
    ct_open, nullptr, nullptr, ct_close_reader, ct_reset_reader, ct_get_status, ct_send_apdu,
    ct_dump_status,
};

int ctapi_load_driver(const char* name) {
  if (ct_loaded) return 0;
  const char* error = nullptr;
  void* library = reader_library_open(name, &error);
  if (!library) {
    log_error(_("apdu_open_reader: failed to open driver: %s\n"), error);
    return -1;
  }
  if (!ctapi_bind(library, &ct)) {
    log_error(_("apdu_open_reader: invalid CT-API driver\n"));
    reader_library_close(library);
    return -1;
  }
  ct_library = library;
  ct_loaded = true;
  return 0;
}

void ctapi_unload_driver() {
  reader_library_close(ct_library);
  ct_library = nullptr;
  ct_loaded = false;
  ct = {};
}

// Code 0 also reaches the log as "okay" when the call itself worked but the terminal's status
// bytes reported a failure.
const char* ct_error_text(int code) {
  switch (code) {
    case 0: return _("okay");
    case -1: return _("invalid data");
    case -8: return _("ct error");
    case -10: return _("transmission error");
    case -11: return _("memory allocation error");
    case -128: return _("HTSI error");
    default: return _("unknown CT-API error");
  }
}

}  // namespace ovk
