// Signature subpackets (RFC 4880, 5.2.3.1) in the hashed and unhashed
// areas of a version 4 signature, the notation list of the signing
// options, and the attribute subpackets of photo IDs, which share the
// length encoding.
//
// Malformed areas never fail a parse: the finders return NULL, the
// critical test fails, verbose runs log why. Building a subpacket that
// breaks its length rule is an internal error of the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "openpgp/packet.h"

namespace ovk {

// Subpacket types.
inline constexpr int SIGSUBPKT_NONE = 0;
inline constexpr int SIGSUBPKT_SIG_CREATED = 2;
inline constexpr int SIGSUBPKT_SIG_EXPIRE = 3;
inline constexpr int SIGSUBPKT_EXPORTABLE = 4;
inline constexpr int SIGSUBPKT_TRUST = 5;
inline constexpr int SIGSUBPKT_REGEXP = 6;
inline constexpr int SIGSUBPKT_REVOCABLE = 7;
inline constexpr int SIGSUBPKT_KEY_EXPIRE = 9;
inline constexpr int SIGSUBPKT_ARR = 10;
inline constexpr int SIGSUBPKT_PREF_SYM = 11;
inline constexpr int SIGSUBPKT_REV_KEY = 12;
inline constexpr int SIGSUBPKT_ISSUER = 16;
inline constexpr int SIGSUBPKT_NOTATION = 20;
inline constexpr int SIGSUBPKT_PREF_HASH = 21;
inline constexpr int SIGSUBPKT_PREF_COMPR = 22;
inline constexpr int SIGSUBPKT_KS_FLAGS = 23;
inline constexpr int SIGSUBPKT_PREF_KS = 24;
inline constexpr int SIGSUBPKT_PRIMARY_UID = 25;
inline constexpr int SIGSUBPKT_POLICY = 26;
inline constexpr int SIGSUBPKT_KEY_FLAGS = 27;
inline constexpr int SIGSUBPKT_SIGNERS_UID = 28;
inline constexpr int SIGSUBPKT_REVOC_REASON = 29;
inline constexpr int SIGSUBPKT_FEATURES = 30;
inline constexpr int SIGSUBPKT_SIGNATURE = 32;
inline constexpr int SIGSUBPKT_PRIVATE_FIRST = 100;
inline constexpr int SIGSUBPKT_PRIVATE_LAST = 110;
inline constexpr int SIGSUBPKT_FLAG_CRITICAL = 0x80;

// Requests of the enumerator besides a type number.
inline constexpr int SIGSUBPKT_LIST_HASHED = -1;
inline constexpr int SIGSUBPKT_LIST_UNHASHED = -2;
inline constexpr int SIGSUBPKT_TEST_CRITICAL = -3;

// The two critical notations this system knows.
inline constexpr const char NOTATION_PREF_EMAIL_ENCODING[] = "preferred-email-encoding@pgp.com";
inline constexpr const char NOTATION_PKA_ADDRESS[] = "pka-address@orvik.org";

// Size limit of a signature's hashed or unhashed area on input: far above
// any real signature, low enough that a hostile length costs little.
inline constexpr unsigned MAX_SUBPKT_AREA = 10000;

inline constexpr unsigned NOTATION_CRITICAL = 1;
inline constexpr unsigned NOTATION_IGNORE = 2;

struct notation {
  char* name;
  char* value;         // NULL when none
  char* alt_value;
  uint8_t* binary_data;
  int binary_len;
  uint8_t notation_flags;
  notation* next;
};

// The data of the subpacket the request names, or NULL (see the sequence
// and critical-out rules in the source). A sequence, when given, is the
// index of the last subpacket returned (0 to start), -1 at the end.
const uint8_t* enumerate_sig_subpkts(const subpkt_area* area, int request, size_t* ret_n,
                                     int* start, int* critical);
// The same without the critical out.
const uint8_t* enumerate_sig_subpkts2(const subpkt_area* area, int request, size_t* ret_n,
                                      int* start);
const uint8_t* find_sig_subpkt(const subpkt_area* area, int type, size_t* ret_n);
// Hashed area first, then unhashed.
const uint8_t* find_sig_subpkt_any(const signature* sig, int type, size_t* ret_n);
// 0 when the type's length rule holds, -2 (too short) otherwise.
int check_sig_subpkt(const uint8_t* data, size_t n, int type);
// True for a critical subpacket this system can handle.
bool can_handle_critical(const uint8_t* data, size_t n, int type);

// The list-mode line of one subpacket (`buflen`: data bytes available).
void list_sig_subpkt(int hashed, int type, int critical, const uint8_t* data, size_t length,
                     size_t buflen);
// Lists every subpacket of an area (request -1 or -2).
void list_sig_subpkts(const subpkt_area* area, int request);

// Class 0x1F only: collects the hashed revocation keys into sig->revokers.
void collect_revocation_keys(signature* sig);
// The hashed regular-expression text as an owned NUL-terminated copy
// bounded by the subpacket; NULL when there is none or it is empty.
char* sig_regexp_from_area(const subpkt_area* hashed);

// type may carry SIGSUBPKT_FLAG_CRITICAL.
void build_sig_subpkt(signature* sig, int type, const uint8_t* data, size_t length);
// 1 when at least one subpacket was removed.
int delete_subpkt(subpkt_area* area, int type);
void add_standard_sig_subpkts(signature* sig);

notation* notation_from_text(const char* text, int is_utf8);
notation* notation_list_from_sig(const signature* sig);
void notation_list_free(notation* list);

int split_attribute_subpkts(user_id* uid);
void set_attribute_display_name(user_id* uid, int max_namelen);
void append_attribute_subpkt(user_id* uid, uint8_t type, const void* data, uint32_t length,
                             const void* header, uint32_t header_len);

}  // namespace ovk
