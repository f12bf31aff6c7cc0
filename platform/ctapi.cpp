/*
 * Fills a table of card terminal driver functions by name, storing even null results, and reports
 * success only if all three were found.
 */
#include "platform/ctapi.h"

#include "platform/pcsc.h"

namespace ovk {

bool ctapi_bind(void* library, ctapi_api* api) {
  api->init = reinterpret_cast<decltype(api->init)>(reader_library_symbol(library, "CT_init"));
  api->data = reinterpret_cast<decltype(api->data)>(reader_library_symbol(library, "CT_data"));
  api->close = reinterpret_cast<decltype(api->close)>(reader_library_symbol(library, "CT_close"));
  return api->init && api->data && api->close;
}

}  // namespace ovk
