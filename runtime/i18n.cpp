/*
 * Translates messages through a gettext catalogue (.mo file) held whole in memory.
 * gettext_select_catalog picks a file from a path or the environment, gettext_load_catalog checks
 * all its offsets, and install makes it the current one. From then on gettext looks a message up
 * and gettext_fetch_translation converts its text on first use and caches it. Lookups index
 * without further bounds checks, so they depend on the checks made at load time. Translated
 * strings belong to the catalogue and die with it when another is installed or it is unloaded. The
 * current catalogue has no lock.
 */
#include "runtime/i18n.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/convert.h"
#include "runtime/estream-printf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

constexpr uint32_t MO_MAGIC = 0x950412de;
constexpr uint32_t MO_MAGIC_SWAPPED = 0xde120495;
constexpr size_t MO_HEADER_SIZE = 28;

// The state of one message. STATE_NEW must stay 0, because the state array comes zeroed from
// calloc; the other two are final for the life of the catalogue.
enum : unsigned char {
  STATE_NEW = 0,
  STATE_CONVERTED = 1,
  STATE_REFUSED = 3,
};

// Owned here; null means that messages come back untranslated.
gettext_catalog* current = nullptr;
const char* localedir_override = nullptr;

uint32_t swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

uint32_t read32(const unsigned char* image, size_t offset, bool swap) {
  uint32_t v;
  // Copied bytewise because an offset from the file need not be aligned. The caller has checked
  // that four bytes are there.
  std::memcpy(&v, image + offset, 4);
  return swap ? swap32(v) : v;
}

// True when `count` entries of `entry_size` bytes at `offset` lie inside the
// file.
bool table_fits(size_t size, uint32_t offset, uint32_t count, size_t entry_size) {
  // Dividing avoids a product that could overflow, and testing the offset first keeps the
  // subtraction from wrapping. With size 100, offset 28 and 8-byte entries, (100 - 28) / 8 = 9
  // entries fit.
  return offset <= size && count <= (size - offset) / entry_size;
}

// Reads a string table; every string must lie inside the file and end with
// its NUL there. With `whole` set a string must hold no other NUL.
bool read_strings(const unsigned char* image, size_t size, bool swap, uint32_t table, uint32_t n,
                  bool whole, gettext_string* out) {
  if (!table_fits(size, table, n, 8)) return false;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t length = read32(image, table + 8 * size_t{i}, swap);
    uint32_t offset = read32(image, table + 8 * size_t{i} + 4, swap);
    // The length must leave room for the NUL: in a file of 100 bytes, offset 90 allows length 9,
    // with the NUL at byte 99, but not 10.
    if (offset >= size || length >= size - offset || image[size_t{offset} + length]) return false;
    if (whole && std::memchr(image + offset, 0, length)) return false;
    out[i] = {length, offset};
  }
  return true;
}

// True when no two strings of the catalogue share a byte (their NULs
// included).
bool strings_apart(const gettext_catalog* c) {
  size_t n = size_t{c->nstrings} * 2;
  auto* all = static_cast<gettext_string*>(std::malloc((n ? n : 1) * sizeof(gettext_string)));
  if (!all) return false;
  std::memcpy(all, c->msgids, c->nstrings * sizeof(gettext_string));
  std::memcpy(all + c->nstrings, c->translations, c->nstrings * sizeof(gettext_string));
  std::sort(all, all + n, [](const gettext_string& a, const gettext_string& b) {
    return a.offset < b.offset;
  });
  bool apart = true;
  // Once sorted by offset, comparing neighbours is enough. A string at 40 of length 5 has its NUL
  // at 45, so the next may start at 46. The sum is made in size_t so that it cannot wrap at 32
  // bits.
  for (size_t i = 1; apart && i < n; i++)
    apart = all[i].offset > size_t{all[i - 1].offset} + all[i - 1].length;
  std::free(all);
  return apart;
}

// The hash of the catalogue format (the classic ELF string hash).
uint32_t catalog_hash(const char* s) {
  uint32_t h = 0;
  for (; *s; s++) {
    h = (h << 4) + static_cast<unsigned char>(*s);
    uint32_t g = h & 0xf0000000u;
    // Folds the top four bits back into the low part and clears them, so the result stays below
    // 2^28. This must match the hash the table in the file was built with, or lookups miss.
    if (g) h ^= (g >> 24) ^ g;
  }
  return h;
}

const char* string_at(const gettext_catalog* c, const gettext_string& s) {
  return reinterpret_cast<const char*>(c->image + s.offset);
}

// The index of msgid in the catalogue, or -1.
long find_msgid(const gettext_catalog* c, const char* msgid) {
  // The step below is taken modulo hash_size - 2, which would be zero for a table of two; smaller
  // tables fall through to the binary search.
  if (c->hash_size >= 3) {
    uint32_t h = catalog_hash(msgid);
    uint32_t idx = h % c->hash_size;
    uint32_t step = 1 + h % (c->hash_size - 2);
    size_t len = std::strlen(msgid);
    // A damaged table may have no empty slot; never probe more than it has.
    for (uint32_t probes = 0; probes < c->hash_size; probes++) {
      uint32_t entry = c->hash_table[idx];
      // Slots hold the index plus one, 0 meaning empty. Loading has checked that no entry exceeds
      // nstrings, so entry - 1 is a valid index.
      if (!entry) return -1;
      const gettext_string& s = c->msgids[entry - 1];
      if (s.length == len && !std::strcmp(msgid, string_at(c, s))) return entry - 1;
      // Adds step modulo hash_size without overflowing: with size 11, idx 8 and step 5, 8 >= 6
      // gives 8 - 6 = 2, which is 13 mod 11.
      idx = idx >= c->hash_size - step ? idx - (c->hash_size - step) : idx + step;
    }
    return -1;
  }
  // Relies on the msgids being sorted in strcmp order. Loading does not check that; an unsorted
  // catalogue may miss messages but never leads outside the table.
  uint32_t lo = 0, hi = c->nstrings;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int cmp = std::strcmp(msgid, string_at(c, c->msgids[mid]));
    if (!cmp) return mid;
    if (cmp < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return -1;
}

int install(gettext_catalog* c) {
  // A failed load leaves the present catalogue in place.
  if (!c) return -1;
  gettext_free_catalog(current);
  current = c;
  return 0;
}

const char* localedir() { return localedir_override ? localedir_override : OVK_LOCALEDIR; }

// Tries the language as given (up to its codeset), then without its
// modifier, then without its territory: de_DE@euro, de_DE, de.
gettext_catalog* load_for_language(const char* name, const std::string& language) {
  std::string lang = language.substr(0, language.find('.'));
  // The language becomes one directory name in the path, so a value with a slash is refused.
  if (lang.empty() || lang.find('/') != std::string::npos) return nullptr;
  std::string candidates[] = {lang, lang.substr(0, lang.find('@')),
                              lang.substr(0, lang.find_first_of("_@"))};
  for (size_t i = 0; i < std::size(candidates); i++) {
    // "de_DE" yields de_DE, de_DE and de; the repeated one is not tried twice.
    if (candidates[i].empty() || (i && candidates[i] == candidates[i - 1])) continue;
    std::string path =
        std::string(localedir()) + "/" + candidates[i] + "/LC_MESSAGES/" + name + ".mo";
    // A damaged file counts like an absent one, and the next candidate is tried.
    if (gettext_catalog* c = gettext_load_catalog(path.c_str())) return c;
  }
  return nullptr;
}

}  // namespace

gettext_catalog* gettext_load_catalog(const char* path) {
  FILE* fp = std::fopen(path, "rb");
  if (!fp) return nullptr;
  struct stat st;
  if (fstat(fileno(fp), &st) || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(MO_HEADER_SIZE)) {
    std::fclose(fp);
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  auto* image = static_cast<unsigned char*>(std::malloc(size));
  bool complete = image && std::fread(image, 1, size, fp) == size;
  std::fclose(fp);
  if (!complete) {
    std::free(image);
    return nullptr;
  }

  // The header fields up to byte 28 can be read before any other check because shorter files were
  // turned away above.
  uint32_t magic = read32(image, 0, false);
  bool swap = magic == MO_MAGIC_SWAPPED;
  uint32_t n = read32(image, 8, swap);
  uint32_t hash_size = read32(image, 20, swap);
  uint32_t hash_offset = read32(image, 24, swap);
  auto* c = static_cast<gettext_catalog*>(std::calloc(1, sizeof(gettext_catalog)));
  bool ok = (magic == MO_MAGIC || swap) && read32(image, 4, swap) == 0 && c &&
            table_fits(size, read32(image, 12, swap), n, 8) &&
            table_fits(size, read32(image, 16, swap), n, 8) &&
            (!hash_size || table_fits(size, hash_offset, hash_size, 4));
  if (ok) {
    c->image = image;
    c->size = size;
    c->swap = swap;
    c->nstrings = n;
    c->hash_size = hash_size;
    // At least one element is requested, since calloc may return null for none and an empty
    // catalogue would then look like a failed allocation.
    c->state = static_cast<unsigned char*>(std::calloc(n ? n : 1, 1));
    c->converted = static_cast<char**>(std::calloc(n ? n : 1, sizeof(char*)));
    c->msgids = static_cast<gettext_string*>(std::calloc(n ? n : 1, sizeof(gettext_string)));
    c->translations = static_cast<gettext_string*>(std::calloc(n ? n : 1, sizeof(gettext_string)));
    c->hash_table = static_cast<uint32_t*>(std::calloc(hash_size ? hash_size : 1, 4));
    ok = c->state && c->converted && c->msgids && c->translations && c->hash_table &&
         read_strings(image, size, swap, read32(image, 12, swap), n, false, c->msgids) &&
         read_strings(image, size, swap, read32(image, 16, swap), n, true, c->translations) &&
         strings_apart(c);
    for (uint32_t i = 0; ok && i < hash_size; i++) {
      c->hash_table[i] = read32(image, hash_offset + 4 * size_t{i}, swap);
      ok = c->hash_table[i] <= n;
    }
  }
  if (!ok) {
    // The catalogue owns the image only once c->image is set; before that it must be freed here,
    // and after that freeing it here would free it twice.
    if (!c || !c->image) std::free(image);
    gettext_free_catalog(c);
    return nullptr;
  }
  return c;
}

void gettext_free_catalog(gettext_catalog* c) {
  if (!c) return;
  // The array itself may be null when loading stopped at a failed allocation.
  for (uint32_t i = 0; c->converted && i < c->nstrings; i++) xfree(c->converted[i]);
  std::free(c->converted);
  std::free(c->image);
  std::free(c->state);
  std::free(c->msgids);
  std::free(c->translations);
  std::free(c->hash_table);
  std::free(c);
}

const char* gettext_fetch_translation(gettext_catalog* c, uint32_t index) {
  if (index >= c->nstrings) log_bug_here();
  const char* msgid = string_at(c, c->msgids[index]);
  switch (c->state[index]) {
    case STATE_CONVERTED:
      return c->converted[index];
    case STATE_REFUSED:
      return msgid;
    default:
      break;
  }

  // The check is made on the converted text, the one callers format with:
  // a conversion may turn bytes into a "%" (EBCDIC has "%" for a newline).
  const gettext_string& t = c->translations[index];
  char* converted = utf8_to_native(string_at(c, t), t.length, -1);
  // Text without "%" fetches no arguments and needs no check. A translation that turns "%d" into
  // "%s" would make the caller's printf take an int for a pointer, so the msgid is used instead
  // from now on.
  if (std::strchr(converted, '%') && !estream_same_arguments(msgid, converted)) {
    xfree(converted);
    c->state[index] = STATE_REFUSED;
    return msgid;
  }
  c->converted[index] = converted;
  c->state[index] = STATE_CONVERTED;
  return converted;
}

const char* gettext(const char* msgid) {
  if (!current) return msgid;
  long index = find_msgid(current, msgid);
  if (index < 0) return msgid;
  return gettext_fetch_translation(current, static_cast<uint32_t>(index));
}

// An absolute name is loaded directly; any other needs a registry_key, which is only tested for
// null, and is searched for by language.
int gettext_select_catalog(const char* name, const char* registry_key) {
  if (!name || !*name) {
    gettext_free_catalog(current);
    current = nullptr;
    return 0;
  }
  if (name[0] == '/') return install(gettext_load_catalog(name));
  if (!registry_key) return -1;

  const char* language = std::getenv("LANGUAGE");
  if (language && *language) {
    // Only the first entry of the list counts: "de:fr" tries de, then goes on to the locale
    // variables.
    std::string first(language, std::strcspn(language, ":"));
    if (gettext_catalog* c = load_for_language(name, first)) return install(c);
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    // The first variable that is not empty decides, even when its catalogue fails to load:
    // LC_ALL=fr without a French file does not fall back to LANG=de.
    if (value && *value) return install(load_for_language(name, value));
  }
  return -1;
}

// No name means the current user, while an unknown one gives none; the comparison is
// case-sensitive.
registry_root registry_root_from_name(const char* name) {
  if (!name) return registry_root::current_user;
  struct row {
    const char* name;
    registry_root root;
  };
  static constexpr row roots[] = {
      {"HKEY_CLASSES_ROOT", registry_root::classes_root},
      {"HKEY_CURRENT_USER", registry_root::current_user},
      {"HKEY_LOCAL_MACHINE", registry_root::local_machine},
      {"HKEY_USERS", registry_root::users},
      {"HKEY_PERFORMANCE_DATA", registry_root::performance_data},
      {"HKEY_CURRENT_CONFIG", registry_root::current_config},
  };
  for (const auto& r : roots)
    if (!std::strcmp(name, r.name)) return r.root;
  return registry_root::none;
}

// There is no registry behind these two: reading finds nothing and writing fails, whatever the
// arguments.
char* registry_read_string(const char*, const char*, const char*) { return nullptr; }

int registry_write_string(const char*, const char*, const char*, const char*) { return -1; }

void i18n_test_reset() {
  gettext_free_catalog(current);
  current = nullptr;
  localedir_override = nullptr;
}

// Keeps the pointer, not a copy, so dir must stay valid until it is replaced or reset; null brings
// back OVK_LOCALEDIR.
void i18n_test_set_localedir(const char* dir) { localedir_override = dir; }

}  // namespace ovk
