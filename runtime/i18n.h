// Translation of user-visible texts through one message catalogue (.mo
// file), and registry access, which Linux does not have.
//
// `gettext` returns the translation of a message id from the loaded
// catalogue, or the id itself when there is no catalogue or no entry. The
// result is never freed and stays valid until another catalogue is selected.
// Translations are stored in UTF-8 and converted to the native character set
// on first use. Catalogue problems never stop the program: a missing, short,
// damaged or unreadable file leaves the English texts in force, silently.
// The loader checks every offset and length against the file's size, so a
// damaged file is refused, never read out of bounds.
//
// Catalogues live in OVK_LOCALEDIR as "<lang>/LC_MESSAGES/<name>.mo"; the
// language comes from LANGUAGE (its first entry), else LC_ALL, LC_MESSAGES
// or LANG.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovk {

const char* gettext(const char* msgid);

// Marks a text for translation and translates it.
inline const char* _(const char* msgid) { return gettext(msgid); }
// Marks a text for translation without translating it here.
constexpr const char* N_(const char* msgid) { return msgid; }

// One string of a catalogue: its length without the NUL and its offset.
struct gettext_string {
  uint32_t length;
  uint32_t offset;
};

// A loaded catalogue: the file image and its conversion state. The tables
// are read from the image once, checked and kept in host byte order. The
// image is never written: each translation is converted into a block of its
// own, so that no conversion can change a text that was already checked.
struct gettext_catalog {
  unsigned char* image;  // the whole file, one allocation
  size_t size;
  bool swap;  // numbers in the other byte order
  uint32_t nstrings;
  // Per string: 0 not yet converted, 1 converted (into `converted`), 3
  // refused (its formats read other arguments than the message id's).
  unsigned char* state;
  char** converted;  // per string: its converted text (xmalloc), or NULL
  gettext_string* msgids;
  gettext_string* translations;
  uint32_t hash_size;
  uint32_t* hash_table;
};

// Selects the catalogue `name` for the user's language (or the file `name`
// when it is an absolute path); NULL or "" switches translation off. 0 on
// success; -1 when nothing could be loaded, the previous catalogue staying in
// force. `registry_key` has no Linux meaning but must not be NULL for a
// search by language, as start-up always passes one.
int gettext_select_catalog(const char* name, const char* registry_key);
// Reads and checks a whole .mo file; NULL when it cannot be read, is too
// short, damaged, of an unknown magic or revision, or memory runs out. A
// translation holding a NUL, or strings whose bytes overlap, count as
// damage: a NUL would hide part of a text from the format check.
gettext_catalog* gettext_load_catalog(const char* path);
void gettext_free_catalog(gettext_catalog* catalog);
// The translation of string `index`, converted on first use. A translation
// whose converted text (the one handed out) would read other arguments than
// its message id is refused, and the message id comes back instead: a bad
// catalogue must not make a format read what the caller never passed.
const char* gettext_fetch_translation(gettext_catalog* catalog, uint32_t index);

// Registry roots by their Windows names.
enum class registry_root {
  none,
  classes_root,
  current_user,
  local_machine,
  users,
  performance_data,
  current_config,
};
// "HKEY_CLASSES_ROOT" etc. (exact), NULL for the current user, else none.
registry_root registry_root_from_name(const char* name);
// Linux has no registry: every read answers "not found" (NULL). A found
// value would be newly allocated with malloc.
char* registry_read_string(const char* root, const char* subkey, const char* value_name);
// Always -1 here.
int registry_write_string(const char* root, const char* subkey, const char* value_name,
                          const char* text);

// Test hooks: forget the loaded catalogue and the directory override; look
// for catalogues in `dir` instead of OVK_LOCALEDIR (NULL: the build setting).
void i18n_test_reset();
void i18n_test_set_localedir(const char* dir);

}  // namespace ovk
