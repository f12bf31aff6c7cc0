/*
 * Loads a card reader library at run time and fills a table of its functions by name. The handle
 * from reader_library_open goes into pcsc_bind, and the bound pointers must not be called after
 * reader_library_close.
 */
#include "platform/pcsc.h"

#include <dlfcn.h>

namespace ovk {

void* reader_library_open(const char* name, const char** error) {
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
  // library's symbols out of later lookups by others.
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!library && error) {
    const char* text = dlerror();
    *error = text ? text : "unknown error";
  }
  return library;
}

void* reader_library_symbol(void* library, const char* name) {
  // A null name is normal: lookup passes one for entries without a second name.
  if (!library || !name) return nullptr;
  return dlsym(library, name);
}

void reader_library_close(void* library) {
  if (library) dlclose(library);
}

namespace {

struct entry_name {
  const char* name;
  const char* ansi_name;  // tried second, or NULL
};

// The order must match the indexes in pcsc_bind, which callers also use to read the found array.
constexpr entry_name pcsc_entry_names[PCSC_ENTRIES] = {
    {"SCardEstablishContext", nullptr},
    {"SCardReleaseContext", nullptr},
    {"SCardListReaders", "SCardListReadersA"},
    {"SCardGetStatusChange", "SCardGetStatusChangeA"},
    {"SCardConnect", "SCardConnectA"},
    {"SCardReconnect", "SCardReconnectA"},
    {"SCardDisconnect", nullptr},
    {"SCardStatus", "SCardStatusA"},
    {"SCardBeginTransaction", nullptr},
    {"SCardEndTransaction", nullptr},
    {"SCardTransmit", nullptr},
    {"SCardSetTimeout", nullptr},
};

void* lookup(void* library, const entry_name& e) {
  void* p = reader_library_symbol(library, e.name);
  return p ? p : reader_library_symbol(library, e.ansi_name);
}

template <typename F>
void bind(F*& slot, void* library, const entry_name& e, bool& found) {
  void* p = lookup(library, e);
  slot = reinterpret_cast<F*>(p);
  found = p != nullptr;
}

}  // namespace

// A missing function leaves a null slot and a false flag but does not stop the binding, so the
// caller decides which ones it needs.
void pcsc_bind(void* library, pcsc_api* api, bool found[PCSC_ENTRIES]) {
  const entry_name* n = pcsc_entry_names;
  bind(api->establish_context, library, n[0], found[0]);
  bind(api->release_context, library, n[1], found[1]);
  bind(api->list_readers, library, n[2], found[2]);
  bind(api->get_status_change, library, n[3], found[3]);
  bind(api->connect, library, n[4], found[4]);
  bind(api->reconnect, library, n[5], found[5]);
  bind(api->disconnect, library, n[6], found[6]);
  bind(api->status, library, n[7], found[7]);
  bind(api->begin_transaction, library, n[8], found[8]);
  bind(api->end_transaction, library, n[9], found[9]);
  bind(api->transmit, library, n[10], found[10]);
  bind(api->set_timeout, library, n[11], found[11]);
}

}  // namespace ovk
