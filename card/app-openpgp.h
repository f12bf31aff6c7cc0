// The OpenPGP card application seen from the host: selection, the data
// objects and their cache, PIN verification and changes, and the key
// operations (sign, authenticate, decipher, key generation and import).
//
// openpgp_app_select fills a zeroed `card_app` whose slot is set and
// installs the record's 14 operations; openpgp_deinit releases what the
// selection built. Every operation returns 0 or an ERR_* code, logs its
// failures once and reports through the caller's status handler.
//
// The functions below the operations are shared by the application's three
// source files (app-openpgp.cpp: selection, data objects and attributes;
// app-openpgp-pin.cpp: PINs; app-openpgp-key.cpp: keys).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "card/app-common.h"

namespace ovk {

// The card's factory PINs: the user PIN is tried on its own while the login
// data asks for it, and both are shown to the holder of a fresh card.
inline constexpr const char OPENPGP_FACTORY_PIN[] = "975310";
inline constexpr const char OPENPGP_FACTORY_ADMIN_PIN[] = "97531086";

// The application identifier's registered prefix, and as key reference text.
inline constexpr unsigned char OPENPGP_AID_PREFIX[6] = {0xD2, 0x76, 0x00, 0x01, 0x24, 0x01};
inline constexpr const char OPENPGP_AID_PREFIX_HEX[] = "D27600012401";

// Shortest PINs: CHV1 and CHV2, CHV3 (the Admin PIN), the Reset Code.
inline constexpr size_t OPENPGP_MIN_USER_PIN = 6;
inline constexpr size_t OPENPGP_MIN_ADMIN_PIN = 8;
inline constexpr size_t OPENPGP_MIN_RESET_CODE = 8;

// Largest modulus the card generates or is resized to.
inline constexpr unsigned OPENPGP_MAX_MODULUS_BITS = 3072;

// Key formats of the algorithm attributes.
inline constexpr int RSA_FMT_UNKNOWN = 0;
inline constexpr int RSA_FMT_STD = 1;
inline constexpr int RSA_FMT_STD_N = 2;
inline constexpr int RSA_FMT_CRT = 3;
inline constexpr int RSA_FMT_CRT_N = 4;

struct key_attributes {
  unsigned modulus_bits;  // 0: not read; the rest is then not valid
  unsigned exponent_bits;
  int format;
};

struct do_cache_entry {
  do_cache_entry* next;
  int tag;
  size_t length;
  // `length` bytes follow the record in the same allocation.
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
};

struct openpgp_app_state {
  do_cache_entry* cache;
  unsigned char status_indicator;
  // From the historical bytes.
  bool cmd_chaining;
  bool ext_lc_le;
  // From the identifier and the extended capabilities.
  bool version2;
  bool get_challenge;
  bool key_import;
  bool change_force_pw1;
  bool private_dos;
  bool algo_attr_change;
  bool sm_support;
  bool sm_aes128;
  unsigned max_cert3_len;
  unsigned max_get_challenge;
  unsigned max_cmd_data;
  unsigned max_rsp_data;
  // From the login data.
  bool no_sync;
  bool def_pw2;
  key_attributes keyattr[3];
};

// ---- the record ----

[[nodiscard]] int openpgp_app_select(card_app* app);
void openpgp_deinit(card_app* app);
int openpgp_learn_status(card_app* app, card_status_handler* handler);
[[nodiscard]] int openpgp_getattr(card_app* app, card_status_handler* handler, const char* name);
[[nodiscard]] int openpgp_setattr(card_app* app, const char* name, card_pin_cb pincb,
                                  void* pincb_arg, const unsigned char* value, size_t valuelen);
int card_app_stub_slot2(card_app* app);
int card_app_stub_slot3(card_app* app);
int card_app_stub_slot9(card_app* app);

// CT: the digest goes to the card as it is; which form it had shows.
[[nodiscard]] int openpgp_sign(card_app* app, const char* keyidstr, int hashalgo,
                               card_pin_cb pincb, void* pincb_arg, const void* indata,
                               size_t indatalen, unsigned char** outdata, size_t* outdatalen);
[[nodiscard]] int openpgp_auth(card_app* app, const char* keyidstr, card_pin_cb pincb,
                               void* pincb_arg, const void* indata, size_t indatalen,
                               unsigned char** outdata, size_t* outdatalen);
// The result (the plain frame) comes from the secure pool.
// CT: the frame is copied by the ISO 7816 layer only; its length shows.
[[nodiscard]] int openpgp_decipher(card_app* app, const char* keyidstr, card_pin_cb pincb,
                                   void* pincb_arg, const void* indata, size_t indatalen,
                                   unsigned char** outdata, size_t* outdatalen);
// CT: the key parts are copied only into secure, wiped buffers; their
// lengths show.
[[nodiscard]] int openpgp_writekey(card_app* app, card_status_handler* handler, const char* keyid,
                                   unsigned flags, card_pin_cb pincb, void* pincb_arg,
                                   const unsigned char* keydata, size_t keydatalen);
[[nodiscard]] int openpgp_genkey(card_app* app, card_status_handler* handler,
                                 const char* keynostr, unsigned flags, uint32_t createtime,
                                 card_pin_cb pincb, void* pincb_arg);
// CT: PINs and Reset Codes stay in secure, wiped buffers; their lengths
// show in the checks.
[[nodiscard]] int openpgp_change_pin(card_app* app, card_status_handler* handler,
                                     const char* chvnostr, unsigned flags, card_pin_cb pincb,
                                     void* pincb_arg);
[[nodiscard]] int openpgp_check_pin(card_app* app, const char* keyidstr, card_pin_cb pincb,
                                    void* pincb_arg);

// ---- shared by the application's parts ----

// The value of `tag` (pointing into *buffer, which the caller frees), or an
// error code with *value and *buffer NULL.
[[nodiscard]] int card_read_do(card_app* app, int tag, const unsigned char** value,
                               size_t* valuelen, unsigned char** buffer);
// A new copy of `tag`'s object (NULL for an empty one).
[[nodiscard]] int card_read_do_cached(card_app* app, int tag, bool bypass, bool extended,
                                      unsigned char** result, size_t* resultlen);
void cache_flush_tag(card_app* app, int tag);
void cache_flush_volatile(card_app* app);
void cache_flush_all(card_app* app);
void read_key_attributes(card_app* app, int keyno);
void login_data_parse(card_app* app);
void send_fingerprint_status(card_status_handler* handler, const char* keyword, int number,
                             const unsigned char* fpr);
unsigned long sig_counter_value(const unsigned char* value, size_t valuelen);

// Owner of a PIN (or Reset Code) from the callback: wiped, then freed.
struct pin_deleter {
  void operator()(char* pin) const;
};
using pin_ptr = std::unique_ptr<char, pin_deleter>;

// CT: the PIN's length shows in the prompt checks; its bytes go to the
// card as they are.
// *pinvalue gets the PIN that was asked (the caller frees it) or NULL.
[[nodiscard]] int verify_chv(card_app* app, card_pin_cb pincb, void* pincb_arg, int chvno,
                             unsigned long sigcount, char** pinvalue);
[[nodiscard]] int verify_user_pin(card_app* app, card_pin_cb pincb, void* pincb_arg);
[[nodiscard]] int verify_admin_pin(card_app* app, card_pin_cb pincb, void* pincb_arg);
[[nodiscard]] int build_admin_pin_prompt(card_app* app, char** prompt);

[[nodiscard]] int change_key_size(card_app* app, int keyno, unsigned nbits, card_pin_cb pincb,
                                  void* pincb_arg);
[[nodiscard]] int check_key_slot_free(card_app* app, int keyno, bool generating, bool force);
[[nodiscard]] int check_card_fingerprint(card_app* app, int keyno, const unsigned char* fpr);
[[nodiscard]] int store_fingerprint(card_app* app, int keyno, uint32_t timestamp,
                                    const unsigned char* m, size_t mlen, const unsigned char* e,
                                    size_t elen, unsigned char* fpr, unsigned card_version);
void send_key_data(card_status_handler* handler, const char* name, const unsigned char* a,
                   size_t alen);

// Whether `s` is the key reference of this card in the serial-number
// form: 32 hex digits equal to the record's 16-byte serial number. On 0
// *rest points past the digits.
[[nodiscard]] int parse_serial_keyref(const card_app* app, const char* s, const char** rest);

}  // namespace ovk
