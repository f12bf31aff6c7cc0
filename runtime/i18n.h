// Translation of user-visible texts through the message catalogue.
// `gettext` returns the translation of a message id from the loaded catalogue,
// or the id itself when there is no catalogue or no entry. The result is
// never freed and stays valid until another catalogue is selected.
#pragma once

namespace ovk {

const char* gettext(const char* msgid);

// Marks a text for translation and translates it.
inline const char* _(const char* msgid) { return gettext(msgid); }
// Marks a text for translation without translating it here.
constexpr const char* N_(const char* msgid) { return msgid; }

}  // namespace ovk
