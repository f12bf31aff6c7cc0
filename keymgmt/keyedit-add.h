// Additions and other edits in the key editor: new user IDs and photo IDs
// with their self-signatures, designated revokers, back signatures of
// signing subkeys, a new passphrase for the secret keys, the owner trust
// and the disabled flag, the display of photo IDs, and secret keys sent to
// a smartcard.
//
// Key blocks change in memory only ("save" writes them); the owner trust
// and the disabled flag go to the trust database at once. Each command
// logs its failures and returns 0.
#pragma once

#include "openpgp/kbnode.h"

namespace ovk {

// "adduid" (photo 0) and "addphoto" (photo 1, `photo_name` the image file
// or "" to ask). 1 when the user ID was added to both blocks.
int keyedit_add_user_id(key_node* pub_keyblock, key_node* sec_keyblock, int photo,
                        const char* photo_name);
// "addrevoker": a direct-key signature naming another key as a designated
// revoker (class byte 0xC0 when `sensitive`). 1 when added.
int menu_addrevoker(key_node* pub_keyblock, key_node* sec_keyblock, int sensitive);
// "cross-certify": back signatures for the signing subkeys that have
// none, each with its binding made anew. 1 when a binding was remade.
// CT: as the signing keys' public-key operations; the passphrase handed
// from one unlocking to the next stays in the secure pool.
int keyedit_cross_certify(key_node* pub_keyblock, key_node* sec_keyblock);
// "passwd": protects every secret key of the block under a new
// passphrase. 1 when the keys were protected anew (or, on request, left
// without a passphrase); on 0 the block holds the keys as they were.
// CT: as unlock_secret_key and protect_secret_key; the copies kept for
// the way back are secure records, wiped when freed.
int keyedit_change_passphrase(key_node* sec_keyblock);
// "keytocard" (secret view): the one selected secret subkey, or with none
// selected and the user's consent the primary key, written to a card slot
// its public key's usage allows; the node becomes the card's stub. 1 when
// the key went to the card.
int keyedit_key_to_card(key_node* pub_keyblock, key_node* sec_keyblock);
// "bkuptocard": the secret key in the first packet of the backup file
// `fname` written to a card slot of the user's choice. 1 when it went to
// the card; the key rings keep what they hold.
int keyedit_backup_to_card(const char* fname);
// "trust": asks for and stores the owner trust. 1 when it changed.
int keyedit_change_ownertrust(key_node* pub_keyblock);
// "enable" (disable 0) and "disable" (1), stored at once.
void keyedit_set_disabled(key_node* pub_keyblock, int disable);
// "showphoto": the image photo IDs of the selected user IDs (all when
// none is selected), through the photo viewer.
void keyedit_show_photos(key_node* pub_keyblock);

// Test hook: the nth later protection of a key by "passwd" fails (0
// disarms).
void keyedit_test_fail_protect(int nth);

}  // namespace ovk
