// ISO 7816-4 commands over the APDU layer.
#include "card/iso7816.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "runtime/errors.h"
#include "platform/platform.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// Instruction bytes. The commands built here go out with class byte 0x00, except
// CMD_LIST_DIRECTORY, which is sent with class 0x80.
constexpr int CMD_SELECT_FILE = 0xA4;
constexpr int CMD_VERIFY = 0x20;
constexpr int CMD_CHANGE_REFERENCE_DATA = 0x24;
constexpr int CMD_RESET_RETRY_COUNTER = 0x2C;
constexpr int CMD_GET_DATA = 0xCA;
constexpr int CMD_PUT_DATA = 0xDA;
constexpr int CMD_PUT_DATA_ODD = 0xDB;
constexpr int CMD_MSE = 0x22;
constexpr int CMD_PSO = 0x2A;
constexpr int CMD_INTERNAL_AUTHENTICATE = 0x88;
constexpr int CMD_GENERATE_KEYPAIR = 0x47;
constexpr int CMD_GET_CHALLENGE = 0x84;
constexpr int CMD_READ_BINARY = 0xB0;
constexpr int CMD_READ_RECORD = 0xB2;
constexpr int CMD_LIST_DIRECTORY = 0xAA;

// The most challenge bytes asked for at once.
constexpr int MAX_CHALLENGE_CHUNK = 254;

// Card data this layer frees is wiped first, as the APDU layer's is.
struct wiped_bytes {
  // Owned block and its length. The length must be true, since reset() wipes exactly that many
  // bytes before freeing.
  unsigned char* p = nullptr;
  size_t n = 0;
  wiped_bytes() = default;
  wiped_bytes(unsigned char* bytes, size_t len) : p(bytes), n(len) {}
  wiped_bytes(const wiped_bytes&) = delete;
  wiped_bytes& operator=(const wiped_bytes&) = delete;
  ~wiped_bytes() { reset(); }
  // The old block is wiped and freed before the new one is stored, so anything still needed from
  // it must be copied out first.
  void reset(unsigned char* bytes = nullptr, size_t len = 0) {
    wipememory(p, n);
    xfree(p);
    p = bytes;
    n = len;
  }
  // Gives the block away unwiped; the object is left empty, so its destructor no longer touches
  // it.
  unsigned char* release() {
    unsigned char* r = p;
    p = nullptr;
    n = 0;
    return r;
  }
};

// Inside the commands only 9000 is success.
int map_sw(int sw) { return sw ? iso7816_map_status(sw) : ERR_GENERAL; }

// The Lc of `len` data bytes; false when no APDU could carry them.
bool lc_of(size_t len, int* lc) {
  // The APDU layer takes Lc as an int, and here -1 stands for no data field, so a longer length
  // must not reach the cast.
  if (len > INT_MAX) return false;
  *lc = static_cast<int>(len);
  return true;
}

// Takes over the caller's buffer, which is wiped and freed when `gone` leaves scope. The length
// has to be read before it is set to 0, or nothing would be wiped. Either address may be null.
void clear_result(unsigned char** result, size_t* resultlen) {
  wiped_bytes gone(result ? *result : nullptr, resultlen ? *resultlen : 0);
  if (result) *result = nullptr;
  if (resultlen) *resultlen = 0;
}

// Keeps the answer for 9000 (and 6282 with `eof_ok`); any other status
// frees it.
int keep_answer(int sw, unsigned char** result, size_t* resultlen, bool eof_ok = false) {
  if (sw == SW_SUCCESS || (eof_ok && sw == SW_EOF_REACHED)) return 0;
  clear_result(result, resultlen);
  return map_sw(sw);
}

// Null data leaves Lc at -1 and `datalen` is ignored; non-null data of length 0 is sent with Lc 0
// instead.
int status_only(int slot, int em, int ins, int p1, int p2, const unsigned char* data,
                size_t datalen) {
  int lc = -1;
  if (data && !lc_of(datalen, &lc)) return ERR_INVALID_ARGUMENT;
  return map_sw(apdu_send_status_only(slot, em, 0x00, ins, p1, p2, lc, data));
}

// The PIN commands: sent with the PIN in the data, or by the PIN pad when
// the information asks for one.
int pin_command(int slot, int ins, int p1, int p2, const unsigned char* data, size_t datalen,
                const pinpad_info* pininfo) {
  int lc = -1;
  if (data && !lc_of(datalen, &lc)) return ERR_INVALID_ARGUMENT;
  // Information with mode 0 counts as no PIN pad, so the PIN then travels in the data as usual.
  if (pininfo && pininfo->mode)
    return map_sw(apdu_send_with_pinpad(slot, 0x00, ins, p1, p2, lc, data, pininfo->mode,
                                        pininfo->minlen, pininfo->maxlen, pininfo->padlen));
  return map_sw(apdu_send_status_only(slot, 0, 0x00, ins, p1, p2, lc, data));
}

// A command with data that answers with data, sent with Le `le`.
int exchange(int slot, int em, int ins, int p1, int p2, const unsigned char* data,
             size_t datalen, int le, unsigned char** result, size_t* resultlen) {
  int lc;
  // Data is compulsory here, unlike in status_only, though its length may be 0. The outputs are
  // emptied before sending, so that keep_answer never frees a stale pointer of the caller's.
  if (!data || !result || !resultlen || !lc_of(datalen, &lc)) return ERR_INVALID_ARGUMENT;
  *result = nullptr;
  *resultlen = 0;
  int sw = apdu_send_receive_le(slot, em, 0x00, ins, p1, p2, lc, data, le, result, resultlen);
  return keep_answer(sw, result, resultlen);
}

// The Le of the private-key operations: short form only allows 256.
int operation_le(int em, int le) { return !em || le < 256 ? 256 : le; }

// The old pointer is overwritten without being freed, unlike in clear_result: nothing has been
// sent, and the caller's variable may be uninitialised.
int refuse_result(unsigned char** result, size_t* resultlen) {
  if (result) *result = nullptr;
  if (resultlen) *resultlen = 0;
  return ERR_GENERAL;
}

// Le is raised to at least 256 whatever the extended mode: 0 becomes 256, 2048 stays 2048. P1
// alone tells generating from reading.
int generate_or_read(int slot, int em, int p1, const unsigned char* data, size_t datalen, int le,
                     unsigned char** result, size_t* resultlen) {
  return exchange(slot, em, CMD_GENERATE_KEYPAIR, p1, 0, data, datalen, std::max(le, 256),
                  result, resultlen);
}

}  // namespace

// Here 0 means success, whereas map_sw turns 0 into ERR_GENERAL before it gets this far.
int iso7816_map_status(int sw) {
  if (sw == SW_SUCCESS || !sw) return 0;
  // In 61xx the low byte counts response bytes still waiting, so it is masked off: 0x6110 maps to
  // 0.
  if ((sw & 0xFF00) == 0x6100) return 0;
  switch (sw) {
    // 6982 means that the security status is not satisfied. Besides a wrong PIN, it can also mean
    // that a required PIN was not verified. 6983 is a blocked PIN and keeps its own code.
    case 0x6982: return ERR_BAD_PASSPHRASE;
    case 0x6983: return ERR_INVALID_PASSPHRASE;
    case 0x6A82: return ERR_FILE_OPEN;
    // Wrong length, data, P1/P2 or Le. The match is exact: 0x6C00 lands here, while 0x6C10 falls
    // to the default.
    case 0x6700:
    case 0x6A80:
    case 0x6B00:
    case 0x6C00: return ERR_INVALID_ARGUMENT;
    case 0x6882:
    case 0x6884:
    case 0x6A81: return ERR_NOT_SUPPORTED;
    // The APDU_HOST_ codes are raised on the host side, not by the card, but share the same int as
    // the status words.
    case APDU_HOST_OUT_OF_CORE: return ERR_RESOURCE_LIMIT;
    case APDU_HOST_INV_VALUE: return ERR_INVALID_ARGUMENT;
    case APDU_HOST_NOT_SUPPORTED:
    case APDU_HOST_NO_KEYPAD: return ERR_NOT_SUPPORTED;
    case APDU_HOST_NO_CARD: return ERR_NO_CARD;
    case APDU_HOST_ABORTED: return ERR_CANCELED;
    default: return ERR_GENERAL;
  }
}

int iso7816_select_application(int slot, const unsigned char* aid, size_t aidlen,
                               unsigned flags) {
  if (!aid) return ERR_INVALID_ARGUMENT;
  // P1 4 selects by name, with the AID as data. P2 0x0C asks the card for no response data; bit 0
  // of `flags` sends 0 instead, but only the status is looked at either way.
  return status_only(slot, 0, CMD_SELECT_FILE, 4, (flags & 1) ? 0 : 0x0C, aid, aidlen);
}

int iso7816_select_file(int slot, int tag, int is_dir, unsigned char** result,
                        size_t* resultlen) {
  if (result || resultlen) return refuse_result(result, resultlen);
  // The file id goes out high byte first: 0x2F01 becomes 2F 01.
  unsigned char id[2] = {static_cast<unsigned char>(tag >> 8), static_cast<unsigned char>(tag)};
  // P1 0 is for the master file 3F00, 1 for a directory below the current one, 2 for an elementary
  // file in it.
  int p1 = tag == 0x3F00 ? 0 : is_dir ? 1 : 2;
  return status_only(slot, 0, CMD_SELECT_FILE, p1, 0x0C, id, sizeof id);
}

int iso7816_select_path(int slot, const unsigned short* path, size_t pathlen,
                        unsigned char** result, size_t* resultlen) {
  if (result || resultlen) return refuse_result(result, resultlen);
  // This bound keeps the loop below inside `ids`, which holds two bytes for each file id.
  if (pathlen >= ISO7816_MAX_PATH) return ERR_GENERAL;
  if (!path) return ERR_INVALID_ARGUMENT;
  unsigned char ids[2 * ISO7816_MAX_PATH];
  for (size_t i = 0; i < pathlen; i++) {
    ids[2 * i] = static_cast<unsigned char>(path[i] >> 8);
    ids[2 * i + 1] = static_cast<unsigned char>(path[i]);
  }
  // P1 8 selects by a path from the master file. A path of 0x5015, 0x4401 is sent as the four
  // bytes 50 15 44 01.
  return status_only(slot, 0, CMD_SELECT_FILE, 8, 0x0C, ids, 2 * pathlen);
}

int iso7816_list_directory(int slot, int list_dirs, unsigned char** result, size_t* resultlen) {
  if (!result || !resultlen) return ERR_INVALID_ARGUMENT;
  *result = nullptr;
  *resultlen = 0;
  // P1 is 1 to list directories and 2 to list files; the command carries no data.
  int sw = apdu_send_receive(slot, 0, 0x80, CMD_LIST_DIRECTORY, list_dirs ? 1 : 2, 0, -1,
                             nullptr, result, resultlen);
  return keep_answer(sw, result, resultlen);
}

int iso7816_apdu_direct(int slot, const unsigned char* apdudata, size_t apdudatalen,
                        int handle_more, unsigned char** result, size_t* resultlen) {
  if (!apdudata || !result || !resultlen) return ERR_INVALID_ARGUMENT;
  *result = nullptr;
  *resultlen = 0;
  int sw = apdu_send_direct(slot, 0, apdudata, apdudatalen, handle_more, result, resultlen);
  // A direct send leaves the card's status word at the end of the answer, and a nonzero return is
  // a host error. The answer 01 02 90 00 gives status 0x9000 and a length of 2; one shorter than
  // two bytes has no status word and becomes a host error.
  if (!sw) {
    if (*resultlen < 2) {
      sw = APDU_HOST_GENERAL_ERROR;
    } else {
      sw = (*result)[*resultlen - 2] << 8 | (*result)[*resultlen - 1];
      *resultlen -= 2;
    }
  }
  return keep_answer(sw, result, resultlen);
}

int iso7816_check_pinpad(int slot, int command, pinpad_info* pininfo) {
  // Mapped directly and not through map_sw, so a 0 from the APDU layer counts as success.
  return iso7816_map_status(apdu_check_pinpad(slot, command, pininfo));
}

int iso7816_verify(int slot, int chvno, const unsigned char* chv, size_t chvlen) {
  return iso7816_verify_pinpad(slot, chvno, chv, chvlen, nullptr);
}

int iso7816_verify_pinpad(int slot, int chvno, const unsigned char* chv, size_t chvlen,
                          pinpad_info* pininfo) {
  // A null PIN is not refused, unlike in the change and reset commands; without a PIN pad it goes
  // out as a VERIFY with no data field.
  return pin_command(slot, CMD_VERIFY, 0, chvno, chv, chvlen, pininfo);
}

int iso7816_change_reference_data(int slot, int chvno, const unsigned char* oldchv,
                                  size_t oldchvlen, const unsigned char* newchv,
                                  size_t newchvlen) {
  return iso7816_change_reference_data_pinpad(slot, chvno, oldchv, oldchvlen, newchv, newchvlen,
                                              nullptr);
}

int iso7816_change_reference_data_pinpad(int slot, int chvno, const unsigned char* oldchv,
                                         size_t oldchvlen, const unsigned char* newchv,
                                         size_t newchvlen, pinpad_info* pininfo) {
  // The old PIN's pointer and length must be both present or both absent. The new PIN is required
  // even with a PIN pad.
  if ((!oldchv && oldchvlen) || (oldchv && !oldchvlen) || !newchv || !newchvlen ||
      oldchvlen > INT_MAX - newchvlen)
    return ERR_INVALID_ARGUMENT;
  // The secure buffer belongs to `buf`, so it is released on every return path.
  xptr<unsigned char> buf(static_cast<unsigned char*>(xmalloc_secure(oldchvlen + newchvlen)));
  if (oldchvlen) std::memcpy(buf.get(), oldchv, oldchvlen);
  std::memcpy(buf.get() + oldchvlen, newchv, newchvlen);
  // P1 0 announces the old PIN followed by the new one, P1 1 the new one alone. No separator is
  // sent: a 6-byte old and an 8-byte new PIN make 14 data bytes.
  return pin_command(slot, CMD_CHANGE_REFERENCE_DATA, oldchv ? 0 : 1, chvno, buf.get(),
                     oldchvlen + newchvlen, pininfo);
}

int iso7816_reset_retry_counter(int slot, int chvno, const unsigned char* newchv,
                                size_t newchvlen) {
  return iso7816_reset_retry_counter_pinpad(slot, chvno, newchv, newchvlen, nullptr);
}

int iso7816_reset_retry_counter_pinpad(int slot, int chvno, const unsigned char* newchv,
                                       size_t newchvlen, pinpad_info* pininfo) {
  if (!newchv || !newchvlen) return ERR_INVALID_ARGUMENT;
  // P1 2 means the data is the new PIN only, so the right to reset must come from an earlier
  // verification.
  return pin_command(slot, CMD_RESET_RETRY_COUNTER, 2, chvno, newchv, newchvlen, pininfo);
}

int iso7816_reset_retry_counter_with_code(int slot, int chvno, const unsigned char* data,
                                          size_t datalen) {
  if (!data || !datalen) return ERR_INVALID_ARGUMENT;
  // P1 0 means the data starts with the Reset Code. The border between code and PIN is not marked,
  // so it cannot be checked here.
  return pin_command(slot, CMD_RESET_RETRY_COUNTER, 0, chvno, data, datalen, nullptr);
}

int iso7816_get_data(int slot, int extended_mode, int tag, unsigned char** result,
                     size_t* resultlen) {
  if (!result || !resultlen) return ERR_INVALID_ARGUMENT;
  *result = nullptr;
  *resultlen = 0;
  // A mode from 1 to 255 asks for up to 65534 bytes, a mode of 256 or more is itself the Le, and 0
  // or below gives 256.
  int le = extended_mode > 0 && extended_mode < 256 ? 65534
           : extended_mode >= 256                   ? extended_mode
                                                    : 256;
  // The tag is split over P1 and P2: 0x5F50 gives 5F and 50, and 0x6E gives 00 and 6E.
  int sw = apdu_send_receive_le(slot, extended_mode, 0x00, CMD_GET_DATA, (tag >> 8) & 0xFF,
                                tag & 0xFF, -1, nullptr, le, result, resultlen);
  return keep_answer(sw, result, resultlen);
}

int iso7816_put_data(int slot, int extended_mode, int tag, const unsigned char* data,
                     size_t datalen) {
  return status_only(slot, extended_mode, CMD_PUT_DATA, (tag >> 8) & 0xFF, tag & 0xFF, data,
                     datalen);
}

int iso7816_put_data_odd(int slot, int extended_mode, int tag, const unsigned char* data,
                         size_t datalen) {
  // With the odd instruction byte, ISO 7816-4 expects the data field to be BER-TLV coded; the
  // caller must supply that coding, as the bytes go out unchanged.
  return status_only(slot, extended_mode, CMD_PUT_DATA_ODD, (tag >> 8) & 0xFF, tag & 0xFF, data,
                     datalen);
}

int iso7816_manage_security_env(int slot, int p1, int p2, const unsigned char* data,
                                size_t datalen) {
  // P1 and P2 come straight from the caller and must each fit one byte.
  if (p1 < 0 || p1 > 255 || p2 < 0 || p2 > 255) return ERR_INVALID_ARGUMENT;
  return status_only(slot, 0, CMD_MSE, p1, p2, data, datalen);
}

int iso7816_compute_signature(int slot, int extended_mode, const unsigned char* data,
                              size_t datalen, int le, unsigned char** result,
                              size_t* resultlen) {
  // P1 9E asks for a signature and P2 9A says the data is the input to be signed. Without extended
  // mode an `le` of 2048 is cut to 256.
  return exchange(slot, extended_mode, CMD_PSO, 0x9E, 0x9A, data, datalen,
                  operation_le(extended_mode, le), result, resultlen);
}

int iso7816_decipher(int slot, int extended_mode, const unsigned char* data, size_t datalen,
                     int le, int padind, unsigned char** result, size_t* resultlen) {
  // Checked before exchange() does so again, because the data is copied first when a padding byte
  // is added.
  if (!data || !result || !resultlen) return ERR_INVALID_ARGUMENT;
  if (padind < 0)
    return exchange(slot, extended_mode, CMD_PSO, 0x80, 0x86, data, datalen,
                    operation_le(extended_mode, le), result, resultlen);
  // One more byte would wrap the size to 0, and the copy would run past the block.
  if (datalen == SIZE_MAX) return ERR_INVALID_ARGUMENT;
  wiped_bytes buf(static_cast<unsigned char*>(xmalloc(datalen + 1)), datalen + 1);
  // Padding indicator 0 with a 256-byte cryptogram makes 257 data bytes, the first being 00.
  buf.p[0] = static_cast<unsigned char>(padind);
  std::memcpy(buf.p + 1, data, datalen);
  return exchange(slot, extended_mode, CMD_PSO, 0x80, 0x86, buf.p, datalen + 1,
                  operation_le(extended_mode, le), result, resultlen);
}

int iso7816_internal_authenticate(int slot, int extended_mode, const unsigned char* data,
                                  size_t datalen, int le, unsigned char** result,
                                  size_t* resultlen) {
  return exchange(slot, extended_mode, CMD_INTERNAL_AUTHENTICATE, 0, 0, data, datalen,
                  operation_le(extended_mode, le), result, resultlen);
}

int iso7816_generate_key_pair(int slot, int extended_mode, const unsigned char* data,
                              size_t datalen, int le, unsigned char** result,
                              size_t* resultlen) {
  // P1 0x80 makes the card create a new key pair, while 0x81 in iso7816_read_public_key only
  // returns the existing public key. Mixing them up would replace a key.
  return generate_or_read(slot, extended_mode, 0x80, data, datalen, le, result, resultlen);
}

int iso7816_read_public_key(int slot, int extended_mode, const unsigned char* data,
                            size_t datalen, int le, unsigned char** result, size_t* resultlen) {
  return generate_or_read(slot, extended_mode, 0x81, data, datalen, le, result, resultlen);
}

int iso7816_get_challenge(int slot, int length, unsigned char* buffer) {
  if (length <= 0 || !buffer) return ERR_INVALID_ARGUMENT;
  // A request for 600 bytes is sent as 254, 254 and 92 if the card answers in full. After a
  // failure in a later round, `buffer` already holds the earlier bytes.
  while (length > 0) {
    int n = std::min(length, MAX_CHALLENGE_CHUNK);
    unsigned char* result = nullptr;
    size_t resultlen = 0;
    int sw = apdu_send_receive_le(slot, 0, 0x00, CMD_GET_CHALLENGE, 0, 0, -1, nullptr, n, &result,
                                  &resultlen);
    // Owned before the status is checked, so each return and each round wipes and frees the
    // answer.
    wiped_bytes answer(result, resultlen);
    if (sw != SW_SUCCESS) return map_sw(sw);
    // A card that answers with no bytes would keep the loop going for ever.
    if (!resultlen) return ERR_GENERAL;
    // A longer answer than asked for is cut, so `buffer` is not overrun; a shorter one just leads
    // to another round.
    size_t copied = std::min(resultlen, static_cast<size_t>(n));
    std::memcpy(buffer, result, copied);
    buffer += copied;
    length -= static_cast<int>(copied);
  }
  return 0;
}

int iso7816_read_binary(int slot, size_t offset, size_t nmax, unsigned char** result,
                        size_t* resultlen) {
  if (!result || !resultlen) return ERR_INVALID_ARGUMENT;
  *result = nullptr;
  *resultlen = 0;
  if (offset > ISO7816_MAX_BINARY_OFFSET || nmax > INT_MAX) return ERR_INVALID_ARGUMENT;
  bool read_all = !nmax;
  wiped_bytes collected;
  int sw;
  do {
    unsigned char* answer = nullptr;
    size_t answer_len = 0;
    // The offset limit keeps the top bit of P1 clear; when set, that bit would make the card read
    // P1 as a short file id. Offset 0x1234 gives 12 and 34.
    int p1 = static_cast<int>(offset >> 8) & 0xFF, p2 = static_cast<int>(offset & 0xFF);
    int le = read_all ? 0 : static_cast<int>(nmax);
    sw = apdu_send_receive_le(slot, 0, 0x00, CMD_READ_BINARY, p1, p2, -1, nullptr, le, &answer,
                              &answer_len);
    // 6Cxx rejects the Le and names the right one in its low byte, so 6C10 is retried once with Le
    // 16. `first` disposes of the rejected answer.
    if ((sw & 0xFF00) == 0x6C00) {
      wiped_bytes first(answer, answer_len);
      answer = nullptr;
      sw = apdu_send_receive_le(slot, 0, 0x00, CMD_READ_BINARY, p1, p2, -1, nullptr, sw & 0xFF,
                                &answer, &answer_len);
    }
    wiped_bytes owned(answer, answer_len);
    // Past the end of the file after some data: the file is read.
    if (collected.p && sw == 0x6B00) break;
    // 6282, the end of the file, still brings usable data. On a real error the bytes collected so
    // far are wiped and freed by their destructor.
    if (sw != SW_SUCCESS && sw != SW_EOF_REACHED) return map_sw(sw);
    // No data would leave the offset where it is for ever.
    if (!answer_len) break;
    if (!collected.p) {
      // The first answer is adopted without copying; later ones are joined to it in a new block.
      collected.reset(owned.release(), answer_len);
    } else {
      size_t total = collected.n + answer_len;
      unsigned char* bigger = static_cast<unsigned char*>(xmalloc(total));
      std::memcpy(bigger, collected.p, collected.n);
      std::memcpy(bigger + collected.n, answer, answer_len);
      // Only now may the old block go, as its bytes have been copied into `bigger`.
      collected.reset(bigger, total);
    }
    offset += answer_len;
    if (offset > ISO7816_MAX_BINARY_OFFSET) break;
    // Stops at 0 if the card sends more than asked, as an unsigned subtraction would wrap. For 600
    // bytes in answers of at most 256, the rounds bring 256, 256 and 88. A surplus is kept, so the
    // result can exceed the request.
    nmax = nmax > answer_len ? nmax - answer_len : 0;
  } while (read_all ? sw != SW_EOF_REACHED : nmax != 0);
  *resultlen = collected.n;
  *result = collected.release();
  // An empty file also ends here, with success, a null pointer and length 0.
  return 0;
}

int iso7816_read_record(int slot, int recno, int reccount, int short_ef, unsigned char** result,
                        size_t* resultlen) {
  if (!result || !resultlen) return ERR_INVALID_ARGUMENT;
  *result = nullptr;
  *resultlen = 0;
  if (recno < 0 || recno > 255 || reccount != 1 || short_ef < 0 || short_ef > 254)
    return ERR_INVALID_ARGUMENT;
  // P2 4 reads the record numbered in P1 from the current file; a nonzero `short_ef` goes out as
  // P2 unchanged.
  int sw = apdu_send_receive_le(slot, 0, 0x00, CMD_READ_RECORD, recno, short_ef ? short_ef : 4,
                                -1, nullptr, 0, result, resultlen);
  // A record cut short by the end of the file (6282) is kept and counts as success.
  return keep_answer(sw, result, resultlen, true);
}

}  // namespace ovk
