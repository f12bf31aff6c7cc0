// Least forms of the prompt family, the compliance helpers and the key
// listing lines that recipient and signer selection call, until their own
// modules provide them. The prompts answer from the command descriptor
// (opt.command_fd) when one is set, else from the console.
#pragma once

#include <cstdio>

#include "openpgp/packet.h"

namespace ovk {

struct user_attribute;

// ---- prompts ----

int command_fd_active();
void prompt_erase(const char* keyword);
// 1 yes, 0 no (default no).
int prompt_yes_no(const char* keyword, const char* prompt);
// A new line of text; the caller frees it.
char* prompt_get_line(const char* keyword, const char* prompt);
// prompt_get_line converted from the native character set to UTF-8.
char* prompt_get_line_utf8(const char* keyword, const char* prompt);

// ---- compliance modes ----

// "--orvik", "--openpgp", ... for the current opt.compliance; "???" else.
const char* compliance_option_name();
// Notes that the message may not be usable by the product of the current
// mode, then switches to the default mode.
void compliance_fallback();

// ---- key listing lines ----

// "pub  %4u%c/%s %s " and the primary user ID, to `fp` or the console.
void keylist_pubkey_oneline(FILE* fp, public_key* pk);
// The fingerprint line: mode 0 standard output, 1 the log, 2 the console.
void keylist_show_fingerprint(public_key* pk, secret_key* sk, int mode);
// Shows the image attributes of a user ID with the photo viewer.
void photo_ids_show(user_attribute* attrs, int count, public_key* pk, secret_key* sk,
                    user_id* uid);

}  // namespace ovk
