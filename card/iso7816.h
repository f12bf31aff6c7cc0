// The ISO 7816-4 commands the OpenPGP card application sends, over the
// APDU layer (card/apdu.h), with the card's answers turned into error
// codes. The layer keeps no state, never looks into the response data and
// logs nothing.
//
// Every operation takes a reader slot first and returns 0 or an ERR_* code.
// Missing or inconsistent arguments give ERR_INVALID_ARGUMENT before
// anything is sent. Response data is a new buffer the caller frees with
// xfree; on any failure the caller's pointer is NULL and the length 0.
// `extended_mode` is handed to the APDU layer unchanged (its meaning is
// there); some commands also derive their Le from it.
#pragma once

#include <cstddef>

#include "card/apdu.h"

namespace ovk {

// A status word or host status code as an error code; 0 also maps to 0.
int iso7816_map_status(int sw);

[[nodiscard]] int iso7816_select_application(int slot, const unsigned char* aid, size_t aidlen,
                                             unsigned flags);
// Answers are not asked for: with result addresses given the command is
// refused with ERR_GENERAL.
[[nodiscard]] int iso7816_select_file(int slot, int tag, int is_dir, unsigned char** result,
                                      size_t* resultlen);
// At most ISO7816_MAX_PATH - 1 file ids.
inline constexpr size_t ISO7816_MAX_PATH = 200;
[[nodiscard]] int iso7816_select_path(int slot, const unsigned short* path, size_t pathlen,
                                      unsigned char** result, size_t* resultlen);
[[nodiscard]] int iso7816_list_directory(int slot, int list_dirs, unsigned char** result,
                                         size_t* resultlen);
// Sends the command bytes as they are; the result is the answer without
// its status word.
[[nodiscard]] int iso7816_apdu_direct(int slot, const unsigned char* apdudata,
                                      size_t apdudatalen, int handle_more,
                                      unsigned char** result, size_t* resultlen);
[[nodiscard]] int iso7816_check_pinpad(int slot, int command, pinpad_info* pininfo);

// CT: the PIN bytes go to the card as they are; their length shows.
[[nodiscard]] int iso7816_verify(int slot, int chvno, const unsigned char* chv, size_t chvlen);
[[nodiscard]] int iso7816_verify_pinpad(int slot, int chvno, const unsigned char* chv,
                                        size_t chvlen, pinpad_info* pininfo);
// CT: the old and the new PIN are joined in a wiped secure buffer.
[[nodiscard]] int iso7816_change_reference_data(int slot, int chvno, const unsigned char* oldchv,
                                                size_t oldchvlen, const unsigned char* newchv,
                                                size_t newchvlen);
[[nodiscard]] int iso7816_change_reference_data_pinpad(
    int slot, int chvno, const unsigned char* oldchv, size_t oldchvlen,
    const unsigned char* newchv, size_t newchvlen, pinpad_info* pininfo);
[[nodiscard]] int iso7816_reset_retry_counter(int slot, int chvno, const unsigned char* newchv,
                                              size_t newchvlen);
[[nodiscard]] int iso7816_reset_retry_counter_pinpad(int slot, int chvno,
                                                     const unsigned char* newchv,
                                                     size_t newchvlen, pinpad_info* pininfo);
// `data` is the Reset Code followed by the new PIN.
[[nodiscard]] int iso7816_reset_retry_counter_with_code(int slot, int chvno,
                                                        const unsigned char* data,
                                                        size_t datalen);

[[nodiscard]] int iso7816_get_data(int slot, int extended_mode, int tag, unsigned char** result,
                                   size_t* resultlen);
[[nodiscard]] int iso7816_put_data(int slot, int extended_mode, int tag,
                                   const unsigned char* data, size_t datalen);
[[nodiscard]] int iso7816_put_data_odd(int slot, int extended_mode, int tag,
                                       const unsigned char* data, size_t datalen);
[[nodiscard]] int iso7816_manage_security_env(int slot, int p1, int p2, const unsigned char* data,
                                              size_t datalen);

[[nodiscard]] int iso7816_compute_signature(int slot, int extended_mode,
                                            const unsigned char* data, size_t datalen, int le,
                                            unsigned char** result, size_t* resultlen);
// `padind` >= 0 goes as the first data byte, before the cryptogram. The
// result (the plain data) comes from the secure pool.
[[nodiscard]] int iso7816_decipher(int slot, int extended_mode, const unsigned char* data,
                                   size_t datalen, int le, int padind, unsigned char** result,
                                   size_t* resultlen);
[[nodiscard]] int iso7816_internal_authenticate(int slot, int extended_mode,
                                                const unsigned char* data, size_t datalen,
                                                int le, unsigned char** result,
                                                size_t* resultlen);
[[nodiscard]] int iso7816_generate_key_pair(int slot, int extended_mode,
                                            const unsigned char* data, size_t datalen, int le,
                                            unsigned char** result, size_t* resultlen);
[[nodiscard]] int iso7816_read_public_key(int slot, int extended_mode, const unsigned char* data,
                                          size_t datalen, int le, unsigned char** result,
                                          size_t* resultlen);

// Fills `length` bytes of `buffer` with the card's random bytes.
[[nodiscard]] int iso7816_get_challenge(int slot, int length, unsigned char* buffer);
// Offsets up to 0x7FFF: P1 and P2 carry 15 bits.
inline constexpr size_t ISO7816_MAX_BINARY_OFFSET = 0x7FFF;
// `nmax` bytes from `offset`, or with nmax 0 the whole file.
[[nodiscard]] int iso7816_read_binary(int slot, size_t offset, size_t nmax,
                                      unsigned char** result, size_t* resultlen);
[[nodiscard]] int iso7816_read_record(int slot, int recno, int reccount, int short_ef,
                                      unsigned char** result, size_t* resultlen);

}  // namespace ovk
