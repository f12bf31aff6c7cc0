// What the front end uses of the card glue (card/cardglue.cpp): the one
// open card, the key operations with a key on it, its attributes and the
// card status listing. The card sits above the front end; this header is
// how the front end reaches it, as frontend/services.h is how the lower
// subsystems reach the front end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace ovk {

struct key_node;
struct mpi;
struct secret_key;

// What the card reports about itself (learn, getattr). Strings are copies
// owned by the record and freed by card_info_release.
struct card_info {
  char* apptype;
  char* serialno;  // hex digits; 32 for an OpenPGP card
  char* disp_name;  // surname "<<" given name, blanks as "<"
  char* disp_lang;
  int disp_sex;  // 0 unspecified, 1 male, 2 female
  char* pubkey_url;
  char* login_data;
  char* private_do[4];
  unsigned char cafpr_valid[3];
  unsigned char cafpr[3][20];
  unsigned char fpr_valid[3];
  unsigned char fpr[3][20];
  uint32_t fpr_time[3];
  uint32_t sig_counter;
  int sig_pin_not_forced;
  int is_v2;
  int pin_max_len[3];  // PIN, Reset Code, Admin PIN
  int pin_retry[3];
  struct {
    int algo;
    uint32_t nbits;
  } key_attr[3];
  struct {
    unsigned ki : 1;   // keys can be imported
    unsigned aac : 1;  // key attributes can be changed
  } extcap;
};

// Frees every string of the record and clears the valid flags; the other
// fields keep their values.
void card_info_release(card_info* info);

// The reader port handed to the APDU layer whenever a reader is opened (a
// copy; NULL clears it).
void card_set_reader_port(const char* port);
// Forgets the open card: its application state, its reader slot and the
// record. Nothing without one.
void card_close();

// Reads one attribute ("SIG-COUNTER", "KEY-ATTR", ...) into `info` (which
// the caller cleared), opening the card when needed.
[[nodiscard]] int card_getattr(const char* name, card_info* info);

// A new key reference "<serial hex>/<fingerprint hex>" for a key on the
// card whose serial number bytes are given; the caller frees it.
char* card_make_keyref(const unsigned char* serialno, size_t serialnolen, secret_key* sk);

// Signs `data` (a digest of `hashalgo`) with the card key of `keyref`,
// after making sure that card is in the reader. The signature is a new
// buffer for the caller; NULL and 0 on failure, which SC_OP_FAILURE
// announces.
[[nodiscard]] int card_pksign(const char* keyref, int hashalgo, const void* data, size_t length,
                              unsigned char** result, size_t* resultlen);
// Decrypts `data` (a session-key cryptogram) with the card key of
// `keyref`; the result (in the secure pool) is the frame from the cipher
// algorithm byte on.
// CT: the frame is copied only into secure memory; its length shows.
[[nodiscard]] int card_pkdecrypt(const char* keyref, const void* data, size_t length,
                                 unsigned char** result, size_t* resultlen);

// What a key generation on the card reports (card_genkey).
struct card_genkey_info {
  unsigned char fpr_valid;
  unsigned char fpr[20];
  uint32_t created_at;
  mpi* n;  // owned by the caller after the call
  mpi* e;
};

// Stores a key on the card slot `keyno` (1-3) of the card `serialno`;
// `keydata` is the key-transfer S-expression.
// CT: the key data goes to the application as it is.
[[nodiscard]] int card_writekey(int keyno, const char* serialno, const unsigned char* keydata,
                                size_t keydatalen);
// Makes a key in slot `keyno`; `force` replaces one that is there. The
// card's creation time is suggested by *createtime and reported in `info`.
[[nodiscard]] int card_genkey(card_genkey_info* info, int keyno, int force, const char* serialno,
                              uint32_t* createtime);

// Prints what the card reports about itself to `fp` (the terminal when
// NULL), as colon records with opt.with_colons; with a buffer the card's
// serial number is copied into it.
void card_status(FILE* fp, char* serialno, size_t serialnolen);

struct string_list;

// The card editor (card/card-util.cpp): the card status, then the commands
// of `commands` (none: only the prompt) until "quit".
void card_edit(string_list* commands);
// The PIN menu: with `unblock_v2` the PIN is unblocked with the Reset
// Code; with `allow_admin` a menu offers every PIN change; else the PIN is
// changed once.
void card_change_pin(int unblock_v2, int allow_admin);

// The key editor's card dialogues (card/card-keys.h tells them in full).
// The secret key of `node` written to a card slot that `use` allows (0:
// any), the node's key then a stub of the card: 1 when written, else 0.
int card_store_key(key_node* node, unsigned use);
// A new subkey made on the card and added to both blocks: nonzero when
// one was added.
int card_generate_subkey(key_node* pub_keyblock, key_node* sec_keyblock);

}  // namespace ovk
