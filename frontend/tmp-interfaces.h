// Prompts and shared helpers the message operations call, until their own
// modules are in place: the prompt functions with the command descriptor
// and the IDEA note.
#pragma once

namespace ovk {

// 1 when answers come from the command descriptor (opt.command_fd).
int command_fd_active();
// Erases the last console prompt unless a command descriptor is set.
void prompt_erase(const char* keyword);
// 1 yes, 0 no (default no).
int prompt_yes_no(const char* keyword, const char* prompt);
// A line of text (new, caller frees).
char* prompt_get_line(const char* keyword, const char* prompt);
// A line read without echo, in secure memory (caller frees).
char* prompt_get_hidden(const char* keyword, const char* prompt);

// A new text in which "%" and two hexadecimal digits become that byte (a
// 0 byte becomes 0xFF) and "+" a blank.
char* decode_percent_escapes(const char* text);

// "the IDEA cipher plugin is not present" and where to read more; once
// per run unless forced.
void note_idea_missing(int force);

}  // namespace ovk
