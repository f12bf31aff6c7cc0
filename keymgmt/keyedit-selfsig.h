// Self-signature edits in the key editor: "expire" (the key's or one
// subkey's expiry), "primary" (the primary-user-ID flag), "setpref" and
// "updpref" (preferences), "keyserver" (the preferred keyserver URL) and
// "notation". Each remakes the chosen self-signatures concerned
// (update_keysig_packet) with a changed set of subpackets and puts the new
// signature in the old one's node; superseded self-signatures stay as they
// are, and version 3 self-signatures, which cannot carry the subpackets,
// are skipped with a note.
//
// The blocks are changed only in memory; the editor merges the
// self-signatures again and marks the key modified when a command reports
// a change. The signing key is a copy of the secret block's primary key,
// freed at the end of each command. Results follow the editor's
// convention: 1 a change (for expire: the command ran through), 0 none,
// also after a refusal or a failure; signatures already remade by a
// failing command stay in the block.
#pragma once

#include "openpgp/kbnode.h"
#include "openpgp/packet.h"

namespace ovk {

// The expiry of the primary key, or of the one selected subkey, as asked.
int keyedit_change_expiry(key_node* pub_keyblock, key_node* sec_keyblock);
// Flags the one selected user ID (or photo ID) primary and clears the flag
// on the others of its kind.
int keyedit_set_primary_uid(key_node* pub_keyblock, key_node* sec_keyblock);
// A sig_subpacket_fn; opaque non-NULL sets the primary-user-ID flag, NULL
// removes it. Always 0.
int keyedit_primary_uid_cb(signature* sig, void* opaque);
// The default preferences on the selected user IDs (all when none is).
int keyedit_set_preferences(key_node* pub_keyblock, key_node* sec_keyblock);
// `url` (NULL: asked; "none" removes) as the preferred keyserver of the
// selected user IDs (all when none is).
int keyedit_set_keyserver_url(const char* url, key_node* pub_keyblock, key_node* sec_keyblock);
// Adds or removes the notation `text` (NULL: asked; "none" or "-" removes
// all, "-name=value" or "-name" one) on the selected user IDs (all when
// none is).
int keyedit_set_notation(const char* text, key_node* pub_keyblock, key_node* sec_keyblock);

}  // namespace ovk
