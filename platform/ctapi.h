// The CT-API entry points of a card terminal driver library, looked up by
// name in a library opened with reader_library_open (platform/pcsc.h).
// Results are signed 8-bit CT-API codes (0 okay).
#pragma once

namespace ovk {

struct ctapi_api {
  signed char (*init)(unsigned short terminal, unsigned short port);
  signed char (*data)(unsigned short terminal, unsigned char* destination,
                      unsigned char* source, unsigned short command_length,
                      unsigned char* command, unsigned short* response_length,
                      unsigned char* response);
  signed char (*close)(unsigned short terminal);
};

// CT-API addresses.
inline constexpr unsigned char CTAPI_ADDRESS_CARD = 0;
inline constexpr unsigned char CTAPI_ADDRESS_TERMINAL = 1;
inline constexpr unsigned char CTAPI_ADDRESS_HOST = 2;

// Looks up "CT_init", "CT_data" and "CT_close"; true when all three exist.
bool ctapi_bind(void* library, ctapi_api* api);

}  // namespace ovk
