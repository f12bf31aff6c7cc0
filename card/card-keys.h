// Putting keys on the OpenPGP card: the card editor's "generate" (three new
// keys made on the card), the key editor's transfer of a secret key to a
// card slot and its new subkey made on the card. The dialogues share their
// checks: the card must be an OpenPGP card, an occupied slot needs the
// user's consent, the PIN is checked once beforehand with the forced
// signature PIN switched off for the dialogue, and a version 2 card that
// can change its key attributes may get a new key size per slot.
//
// Every failure is logged where it happens and ends the dialogue without
// changing the key blocks; once the forced signature PIN was switched off
// it is switched on again on every way out.
#pragma once

#include <cstddef>

#include "frontend/card-services.h"

namespace ovk {

struct key_node;
struct keyserver_spec;
struct secret_key;

// Range of RSA key sizes a card is asked to be re-configured to.
inline constexpr unsigned CARD_KEY_SIZE_MIN = 1024;
inline constexpr unsigned CARD_KEY_SIZE_MAX = 3072;

// The editor's "generate". Nothing is returned; failures are logged.
void card_generate_keys();
// Writes the secret key (or subkey) of `node` to a card slot the user
// picks among those `use` allows (usage bits 1 sign: slot 1, 2 encrypt:
// slot 2, 1 or 8 authenticate: slot 3; 0 every slot). 1 when the key was
// written and the node's key turned into a stub of the card, else 0. A
// protected key is unlocked in a copy (secure pool), freed after the write.
// CT: the secret values are handed on whole; only their lengths show.
int card_store_key(key_node* node, unsigned use);
// A new subkey made on the card, added to both key blocks: nonzero when
// one was added, else 0.
int card_generate_subkey(key_node* pub_keyblock, key_node* sec_keyblock);

// Fills `info` (which it clears) with the serial number, key fingerprints,
// PIN status, cardholder name, capabilities and key attributes. 0, the
// card's error code, or -1 for a card that is not an OpenPGP card. The
// caller releases `info` in every case.
[[nodiscard]] int get_card_key_info(card_info* info);
// The three key slots' fingerprints on the terminal.
void show_card_key_info(const card_info* info);
// For an occupied slot (1-3) asks whether to replace its key: 0 go on, -1
// stop. Slot 0 and empty slots: 0.
int confirm_replace_card_key(const card_info* info, int keyno);
// Asks the new size of the key of slot index 0-2 (signature, encryption,
// authentication) whose size is now `nbits`: the size, or 0 to keep it.
unsigned ask_card_key_size(int key_index, unsigned nbits);
// Checks the PIN before a key operation, switching the forced signature
// PIN off first when it is on (then *forced is set and the caller switches
// it on again). 0 or an error code.
[[nodiscard]] int check_pin_for_key_operation(const card_info* info, int* forced);

// The card's serial number in mode 1002 stubs: at most 16 bytes.
inline constexpr size_t CARD_STUB_SERIAL_MAX = 16;
// Turns a secret key into the stub of a key on the card of `serialno`:
// the secret values are freed, the first becomes the placeholder text, and
// the protection says "on card" with the serial number's bytes as the IV.
// CT: the secret values are freed (wiped by the MPI release) unread.
void secret_key_to_card_stub(secret_key* sk, const char* serialno);

// The calls the card dialogues make into key management. Tests replace
// them with recording doubles.
struct card_key_ops {
  void (*keygen_run)(const char* fname, const char* card_serialno, const char* backup_dir);
  int (*write_rsa_key_to_card)(secret_key* sk, int keyno);
  int (*card_subkey_generate)(key_node* pub_keyblock, key_node* sec_keyblock, int keyno,
                              const char* serialno);
  int (*keyserver_fetch_fingerprint)(const unsigned char* fprint, size_t fprint_len,
                                     keyserver_spec* keyserver);
};
const card_key_ops* card_key_ops_current();
// NULL restores the real calls. Tests only.
void card_keys_test_set_ops(const card_key_ops* ops);

}  // namespace ovk
