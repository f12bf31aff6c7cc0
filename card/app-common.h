// The record of an opened card application and the callback types the card
// layers share: the status-line handler through which an application
// reports what it reads, and the PIN callback through which it asks for
// PINs.
//
// A `card_app` is allocated zeroed and freed by the card glue; the record
// owns its serial number bytes and the application's private state (freed
// by its deinit operation).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovk {

// Receives one status line ("KEYWORD value..."); returns 0.
struct card_status_handler {
  int (*cb)(void* opaque, const char* line);
  void* opaque;
};

// Asks for a PIN described by `info` (a flag field between two bars, then
// the text). 0 with a new NUL-terminated PIN from the secure pool, which
// the caller frees, or an error code.
using card_pin_cb = int (*)(void* opaque, const char* info, char** pin);

struct openpgp_app_state;

struct card_app {
  int initialised;
  int reserved;
  int slot;
  int agent_flag;  // owned by the glue; never set
  unsigned char* serialno;
  size_t serialnolen;
  const char* apptype;
  unsigned card_version;
  int chv1_verified;
  int chv1_forced;
  int chv2_verified;
  int chv3_verified;
  openpgp_app_state* app_local;

  void (*deinit)(card_app* app);
  int (*learn_status)(card_app* app, card_status_handler* handler);
  int (*stub_slot2)(card_app* app);
  int (*stub_slot3)(card_app* app);
  int (*getattr)(card_app* app, card_status_handler* handler, const char* name);
  int (*setattr)(card_app* app, const char* name, card_pin_cb pincb, void* pincb_arg,
                 const unsigned char* value, size_t valuelen);
  int (*sign)(card_app* app, const char* keyidstr, int hashalgo, card_pin_cb pincb,
              void* pincb_arg, const void* indata, size_t indatalen, unsigned char** outdata,
              size_t* outdatalen);
  int (*auth)(card_app* app, const char* keyidstr, card_pin_cb pincb, void* pincb_arg,
              const void* indata, size_t indatalen, unsigned char** outdata, size_t* outdatalen);
  int (*decipher)(card_app* app, const char* keyidstr, card_pin_cb pincb, void* pincb_arg,
                  const void* indata, size_t indatalen, unsigned char** outdata,
                  size_t* outdatalen);
  int (*stub_slot9)(card_app* app);
  int (*writekey)(card_app* app, card_status_handler* handler, const char* keyid,
                  unsigned flags, card_pin_cb pincb, void* pincb_arg,
                  const unsigned char* keydata, size_t keydatalen);
  int (*genkey)(card_app* app, card_status_handler* handler, const char* keynostr,
                unsigned flags, uint32_t createtime, card_pin_cb pincb, void* pincb_arg);
  int (*change_pin)(card_app* app, card_status_handler* handler, const char* chvnostr,
                    unsigned flags, card_pin_cb pincb, void* pincb_arg);
  int (*check_pin)(card_app* app, const char* keyidstr, card_pin_cb pincb, void* pincb_arg);
};

}  // namespace ovk
