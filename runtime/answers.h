// Answers to the questions the program asks: yes/no, okay/cancel and
// yes/no/quit. An answer is matched first against the words and letters of
// the user's language (from the message catalogue; a word list may hold
// several alternatives separated by "|") and then against the English ones,
// so English answers work in every language. Case is ignored (ASCII only).
#pragma once

namespace ovk {

// True when `answer` begins with one of the alternatives of `list`
// (compared for as many characters as the alternative has, ignoring case);
// an empty alternative ends the list.
bool match_alternatives(const char* list, const char* answer);

// True for yes.
bool answer_yes(const char* answer);
// 1 for yes, 0 for no, `def` for anything else.
int answer_yes_default(const char* answer, int def);
// 1 for okay, 0 for cancel, `def` for an empty or unknown answer.
int answer_okay_cancel(const char* answer, int def);
// 1 for yes, 0 for no (also an empty or unknown answer), -1 for quit.
int answer_yes_no_quit(const char* answer);

}  // namespace ovk
