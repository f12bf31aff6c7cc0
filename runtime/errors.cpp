/*
 * Turns an error code into translated text. error_code_text walks a constant table of codes and
 * English texts and hands the match to gettext, so translation happens at each call and not when
 * the table is built. A code without a row is formatted as a number instead, so a caller gets some
 * text for every int.
 */
#include "runtime/errors.h"

#include <cstdio>

#include "runtime/estream-printf.h"
#include "runtime/i18n.h"

namespace ovk {

namespace {

struct error_text {
  int code;
  const char* text;
};

// Rows are found by their code field, not by index, so gaps such as 44 and 49 need no filler row.
// If a code appeared twice, the first row would win.
constexpr error_text error_texts[] = {
    {-1, N_("eof")},
    {0, N_("okay")},
    {1, N_("general error")},
    {2, N_("unknown packet type")},
    {3, N_("unknown version")},
    {4, N_("unknown pubkey algorithm")},
    {5, N_("unknown digest algorithm")},
    {6, N_("bad public key")},
    {7, N_("bad secret key")},
    {8, N_("bad signature")},
    {9, N_("public key not found")},
    {10, N_("checksum error")},
    {11, N_("bad passphrase")},
    {12, N_("unknown cipher algorithm")},
    {13, N_("can't open the keyring")},
    {14, N_("invalid packet")},
    {15, N_("invalid armor")},
    {16, N_("no such user id")},
    {17, N_("secret key not available")},
    {18, N_("wrong secret key used")},
    {19, N_("not supported")},
    {20, N_("bad key")},
    {21, N_("file read error")},
    {22, N_("file write error")},
    {23, N_("unknown compress algorithm")},
    {24, N_("file open error")},
    {25, N_("file create error")},
    {26, N_("invalid passphrase")},
    {27, N_("unimplemented pubkey algorithm")},
    {28, N_("unimplemented cipher algorithm")},
    {29, N_("unknown signature class")},
    {30, N_("bad MPI")},
    {31, N_("resource limit")},
    {32, N_("invalid keyring")},
    {33, N_("trust database error")},
    {34, N_("bad certificate")},
    {35, N_("malformed user id")},
    {36, N_("file close error")},
    {37, N_("file rename error")},
    {38, N_("file delete error")},
    {39, N_("unexpected data")},
    {40, N_("timestamp conflict")},
    {41, N_("unusable pubkey algorithm")},
    {42, N_("file exists")},
    {43, N_("weak key")},
    {45, N_("invalid argument")},
    {46, N_("bad URI")},
    {47, N_("unsupported URI")},
    {48, N_("network error")},
    {50, N_("selftest failed")},
    {51, N_("not encrypted")},
    {52, N_("not processed")},
    {53, N_("unusable public key")},
    {54, N_("unusable secret key")},
    {55, N_("keyserver error")},
    {56, N_("canceled")},
    {57, N_("no card")},
    {58, N_("no data")},
};

}  // namespace

const char* error_code_text(int code) {
  for (const auto& e : error_texts)
    if (e.code == code) return gettext(e.text);
  // The longest result is "q24err=-2147483648", 18 characters and a NUL, so 32 bytes hold any int.
  // The buffer is static because the returned pointer outlives the call.
  static char buffer[32];
  estream_snprintf(buffer, sizeof buffer, "q24err=%d", code);
  return gettext(buffer);
}

}  // namespace ovk
