/*
 * Tests message translation from binary .mo catalogues. A file is loaded and checked as a whole,
 * then gettext finds a message id, converts its translation to the native character set, and hands
 * it out only if it reads the same arguments as the message id; otherwise the id itself comes
 * back. The selected catalogue and the native set are global state, so several tests reset or
 * reselect them between cases. Many cases patch header fields of a good file or use prepared files
 * to check what is refused. The registry functions are covered at the end.
 */
#include "runtime/i18n.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/convert.h"
#include "runtime/estream-printf.h"
#include "tests/support/capture.h"
#include "tests/support/env.h"
#include "tests/support/translation.h"

namespace ovk {
namespace {

// Gives each test its own temporary directory and guards the variables that choose the language,
// so the caller's locale does not decide results and changes made by a test do not leak out.
class CatalogTest : public test::translation_test {
 protected:
  static std::string fixture(const char* name) {
    return test::data_path(std::string("i18n/") + name);
  }

  // Writes the bytes unchanged into the temporary directory and returns the path, so that a call
  // can be nested inside a load.
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  test::temp_dir dir_;
  test::env_guard env_{"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
};

// Copies byte by byte, so the offset need not be aligned. The value is read in the machine's own
// byte order, which fits de-le.mo on a little-endian machine.
uint32_t get32(const std::string& image, size_t off) {
  uint32_t v;
  std::memcpy(&v, image.data() + off, 4);
  return v;
}
void put32(std::string& image, size_t off, uint32_t v) { std::memcpy(image.data() + off, &v, 4); }

// The message ids of de.po with their translations in UTF-8.
const std::pair<const char*, const char*> GERMAN[] = {
    {"Good signature from", "Korrekte Signatur von"},
    {"yes", "ja"},
    {"caf", "Caf\xc3\xa9"},
    {"%s: price %d\n", "%2$d \xe2\x82\xac f\xc3\xbcr %1$s\n"},
    {"short", "\xe2\x82\xac"},
    {"line\n", "Zeile\n"},
};

TEST_F(CatalogTest, NoCatalogueGivesTheSamePointer) {
  const char* text = "Good signature from";
  // This compares pointers, not text: an untranslated message comes back as the very argument.
  EXPECT_EQ(gettext(text), text);
  EXPECT_EQ(_(text), text);
}

// Little and big endian files, and one without a hash table (searched by
// bisection), give the same translations.
TEST_F(CatalogTest, ByteOrdersAndLookups) {
  for (const char* file : {"de-le.mo", "de-be.mo", "de-nohash.mo"}) {
    i18n_test_reset();
    // The reset comes first in each round, so the native set has to be chosen again before
    // translations are compared with their UTF-8 form.
    ASSERT_EQ(select_native_charset("utf-8"), 0);
    ASSERT_EQ(gettext_select_catalog(fixture(file).c_str(), nullptr), 0) << file;
    for (const auto& [msgid, translation] : GERMAN)
      EXPECT_STREQ(gettext(msgid), translation) << file;
    const char* missing = "not in the catalogue";
    EXPECT_EQ(gettext(missing), missing) << file;
    // The beginning of an existing id must not match it; the whole string counts.
    const char* prefix = "Good signature";
    EXPECT_EQ(gettext(prefix), prefix) << file;
  }
  // A null name drops the catalogue, after which messages come back unchanged.
  ASSERT_EQ(gettext_select_catalog(nullptr, nullptr), 0);
  const char* text = "yes";
  EXPECT_EQ(gettext(text), text);
}

// Translations are converted to the native set once and stay valid.
TEST_F(CatalogTest, ConvertedToLatin1OnFirstUse) {
  // No native set is selected here, so the default applies, which the results show to be Latin-1.
  ASSERT_EQ(gettext_select_catalog(fixture("de-le.mo").c_str(), "key"), 0);
  const char* cafe = gettext("caf");
  EXPECT_STREQ(cafe, "Caf\xe9");
  // The euro sign has no Latin-1 form: its escape is longer than the text.
  const char* euro = gettext("short");
  // The three UTF-8 bytes become twelve characters, four for each byte, so the converted text
  // cannot take the place of the old one.
  EXPECT_STREQ(euro, "\\xe2\\x82\\xac");
  // Equal pointers show that the second lookup returns the stored conversion, and that converting
  // one text does not move another.
  EXPECT_EQ(gettext("short"), euro);
  EXPECT_EQ(gettext("caf"), cafe);
  EXPECT_STREQ(gettext("short"), "\\xe2\\x82\\xac");
  // Trusted translations keep their control characters.
  EXPECT_STREQ(gettext("line\n"), "Zeile\n");
  EXPECT_STREQ(gettext("%s: price %d\n"), "%2$d \\xe2\\x82\\xac f\xfcr %1$s\n");
}

// Positions read from the good file's header, for changes that reach into its tables: the message
// id table, the translation table and the hash table.
struct layout {
  uint32_t msgids, translations, hash;
};

TEST_F(CatalogTest, DamagedCataloguesAreRefused) {
  const std::string good = test::read_file(fixture("de-le.mo"));
  // The header holds 32-bit fields: revision at 4, string count at 8, the two table offsets at 12
  // and 16, hash size at 20 and hash offset at 24.
  const layout at{get32(good, 12), get32(good, 16), get32(good, 24)};
  struct row {
    const char* what;
    // The lambdas capture nothing, so that they convert to a plain function pointer; the offsets
    // therefore come in as a parameter.
    void (*damage)(std::string&, const layout&);
  };
  // A header takes 28 bytes, so 27 is just too short. Table entries are pairs of length and
  // offset: translations + 4 is the offset of the first translation, and msgids + 8 is the length
  // of the second id.
  const row rows[] = {
      {"27 bytes", [](std::string& m, const layout&) { m.resize(27); }},
      {"revision 1", [](std::string& m, const layout&) { put32(m, 4, 1); }},
      {"bad magic", [](std::string& m, const layout&) { m[0] ^= 1; }},
      {"string count", [](std::string& m, const layout&) { put32(m, 8, 0xffffffff); }},
      {"msgid table offset",
       [](std::string& m, const layout&) { put32(m, 12, static_cast<uint32_t>(m.size() - 8)); }},
      {"translation table offset", [](std::string& m, const layout&) { put32(m, 16, 0xfffffff0); }},
      {"hash table size", [](std::string& m, const layout&) { put32(m, 20, 0x40000000); }},
      {"hash table offset",
       [](std::string& m, const layout&) { put32(m, 24, static_cast<uint32_t>(m.size())); }},
      {"string offset",
       [](std::string& m, const layout& a) {
         put32(m, a.translations + 4, static_cast<uint32_t>(m.size()));
       }},
      {"string length",
       [](std::string& m, const layout& a) { put32(m, a.msgids + 8, 0xfffffff0); }},
      {"string without NUL", [](std::string& m, const layout&) { m.back() = 'x'; }},
      {"hash entry past the strings",
       [](std::string& m, const layout& a) { put32(m, a.hash, 99); }},
  };
  for (const auto& r : rows) {
    std::string bad = good;
    r.damage(bad, at);
    EXPECT_EQ(gettext_load_catalog(write("bad.mo", bad).c_str()), nullptr) << r.what;
  }
  // Every truncation cuts at least the last string's NUL.
  for (size_t len = 0; len < good.size(); len++)
    EXPECT_EQ(gettext_load_catalog(write("cut.mo", good.substr(0, len)).c_str()), nullptr) << len;

  // A refused file leaves the catalogue in force.
  ASSERT_EQ(gettext_select_catalog(write("good.mo", good).c_str(), "key"), 0);
  std::string bad = good;
  put32(bad, 4, 1);
  // Selecting must load and check the new file before letting go of the old one; the lookup at the
  // end still answers from good.mo.
  EXPECT_EQ(gettext_select_catalog(write("bad.mo", bad).c_str(), "key"), -1);
  EXPECT_EQ(gettext_select_catalog(dir_.file("missing.mo").c_str(), "key"), -1);
  EXPECT_EQ(gettext_select_catalog(dir_.path().c_str(), "key"), -1);  // a directory
  EXPECT_STREQ(gettext("yes"), "ja");
}

// Whatever single byte is damaged, loading and looking up stay inside the
// file: the catalogue is refused or answers from its own bytes.
TEST_F(CatalogTest, AnyDamagedByteIsHarmless) {
  const std::string good = test::read_file(fixture("de-be.mo"));
  std::string path = dir_.file("fuzz.mo");
  for (size_t pos = 0; pos < good.size(); pos++) {
    for (unsigned char value : {0x00, 0x7f, 0xff}) {
      std::string bad = good;
      bad[pos] = static_cast<char>(value);
      write("fuzz.mo", bad);
      gettext_catalog* c = gettext_load_catalog(path.c_str());
      // Refusal is a valid outcome. If the file loads, selecting it must succeed too, since it is
      // read again from the same path.
      if (!c) continue;
      gettext_free_catalog(c);
      ASSERT_EQ(gettext_select_catalog(path.c_str(), nullptr), 0);
      for (const auto& entry : GERMAN) EXPECT_NE(gettext(entry.first), nullptr);
      // No single changed byte can add this id to the file, so it must still come back unchanged.
      EXPECT_STREQ(gettext("missing"), "missing");
    }
  }
}

// A hash table without an empty slot must not make a miss loop forever.
TEST_F(CatalogTest, FullHashTableEndsTheSearch) {
  std::string mo = test::read_file(fixture("de-le.mo"));
  const uint32_t n = get32(mo, 8), size = get32(mo, 20), offset = get32(mo, 24);
  // A zero marks an empty slot. Each one is filled with 1 + i % n, which stays within 1 to n, so
  // the entries are valid and the file is not refused for them.
  for (uint32_t i = 0; i < size; i++)
    if (!get32(mo, offset + 4 * i)) put32(mo, offset + 4 * i, 1 + i % n);
  ASSERT_EQ(gettext_select_catalog(write("full.mo", mo).c_str(), nullptr), 0);
  EXPECT_STREQ(gettext("missing"), "missing");
  EXPECT_STREQ(gettext("yes"), "ja");
}

// A translation whose conversions would read other arguments than its
// message id's is not used.
TEST_F(CatalogTest, TranslationsMustReadTheSameArguments) {
  ASSERT_EQ(select_native_charset("utf-8"), 0);
  ASSERT_EQ(gettext_select_catalog(fixture("bad.mo").c_str(), nullptr), 0);
  EXPECT_STREQ(gettext("%d keys\n"), "%d keys\n");
  EXPECT_STREQ(gettext("plain text"), "plain text");
  EXPECT_STREQ(gettext("%lu bytes"), "%lu bytes");
  EXPECT_STREQ(gettext("percent"), "percent");
  // Swapping is allowed when the positions still agree: both arguments are strings, whichever is
  // printed first.
  EXPECT_STREQ(gettext("%s and %s"), "%2$s und %1$s");
  // Asking again must give the id once more, not a translation kept from the first, refused
  // lookup.
  EXPECT_STREQ(gettext("%d keys\n"), "%d keys\n");
}

// Crafted catalogues that once got a translation past the format check:
// refused whole, so every lookup answers with the message id.
TEST_F(CatalogTest, CraftedCataloguesAreRefused) {
  struct row {
    const char* file;
    // Ids are repeated so that a text changed by a lookup in between would show.
    std::vector<const char*> lookups;  // in this order
  };
  const row rows[] = {
      {"nul.mo", {"plain text", "plain text"}},              // a NUL hides "%n"
      {"overlap.mo", {"first", "second", "first", "second"}},  // "second" rewrites "first"
  };
  for (const auto& r : rows) {
    i18n_test_reset();
    EXPECT_EQ(gettext_load_catalog(fixture(r.file).c_str()), nullptr) << r.file;
    EXPECT_EQ(gettext_select_catalog(fixture(r.file).c_str(), nullptr), -1) << r.file;
    for (const char* msgid : r.lookups) {
      const char* text = gettext(msgid);
      // Any text with a "%" must read the same arguments as its id; the comparison after it is
      // stricter and allows only the id.
      EXPECT_EQ(std::strchr(text, '%') && !estream_same_arguments(msgid, text), false)
          << r.file << ": " << msgid << " -> " << text;
      EXPECT_STREQ(text, msgid) << r.file;
    }
  }
}

// The format check is made on the text handed out: in IBM037 the newline
// of "Zeile\n>" becomes the byte of "%" and the ">" that of "n".
TEST_F(CatalogTest, TheConvertedTextIsChecked) {
  // IBM037 encodes the newline as 0x25, which is "%" in ASCII, and ">" as 0x6E, which is "n". The
  // converted text therefore ends in "%n", which reads a pointer that "line\n" does not supply.
  ASSERT_EQ(select_native_charset("IBM037"), 0);
  ASSERT_EQ(gettext_select_catalog(fixture("ebcdic.mo").c_str(), nullptr), 0);
  EXPECT_STREQ(gettext("line\n"), "line\n");
  EXPECT_STREQ(gettext("line\n"), "line\n");
}

// Converting never writes into the file image; each text gets its own block.
TEST_F(CatalogTest, ConversionLeavesTheImageAlone) {
  const std::string file = test::read_file(fixture("de-le.mo"));
  gettext_catalog* c = gettext_load_catalog(fixture("de-le.mo").c_str());
  ASSERT_NE(c, nullptr);
  for (uint32_t i = 0; i < c->nstrings; i++) {
    const char* text = gettext_fetch_translation(c, i);
    // A second fetch returns the same block, so converting happens once per string.
    EXPECT_EQ(gettext_fetch_translation(c, i), text);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // Even a text that needs no change must lie outside the loaded file.
    EXPECT_FALSE(p >= c->image && p < c->image + c->size) << i;
  }
  ASSERT_EQ(c->size, file.size());
  EXPECT_EQ(std::memcmp(c->image, file.data(), file.size()), 0);
  gettext_free_catalog(c);
}

TEST_F(CatalogTest, FoundFromTheLanguage) {
  const std::string mo = test::read_file(fixture("de-le.mo"));
  // The parent is listed first because mkdir creates one level at a time.
  for (const char* d : {"/de", "/de/LC_MESSAGES"}) mkdir((dir_.path() + d).c_str(), 0700);
  write("de/LC_MESSAGES/orvik.mo", mo);
  i18n_test_set_localedir(dir_.path().c_str());

  struct row {
    std::vector<std::pair<const char*, const char*>> env;
    int result;
  };
  // Only the first name in LANGUAGE is tried; if it has no catalogue, the locale variables follow.
  // Among those, LC_ALL hides LANG even when it finds nothing. Territory, character set and
  // modifier may be dropped, so "de_AT@euro" finds "de". A name with slashes in it finds nothing.
  const row rows[] = {
      {{{"LANGUAGE", "de:fr"}}, 0},
      {{{"LANGUAGE", "fr:de"}}, -1},
      {{{"LANGUAGE", "fr:de"}, {"LANG", "de_DE.UTF-8"}}, 0},
      {{{"LC_ALL", "de_AT@euro"}}, 0},
      {{{"LC_MESSAGES", "de.UTF-8"}, {"LANG", "fr"}}, 0},
      {{{"LC_ALL", "fr_FR"}, {"LANG", "de"}}, -1},
      {{{"LANG", "C"}}, -1},
      {{{"LANGUAGE", "x/../de"}}, -1},
      {{}, -1},
  };
  for (const auto& r : rows) {
    std::string desc;
    env_.clear();
    for (const auto& [var, value] : r.env) {
      setenv(var, value, 1);
      desc += std::string(var) + "=" + value + " ";
    }
    // Dropping the catalogue first keeps the previous row's success from answering for a row that
    // should fail.
    ASSERT_EQ(gettext_select_catalog(nullptr, nullptr), 0);
    EXPECT_EQ(gettext_select_catalog("orvik", "Software\\ZEV\\Orvik"), r.result) << desc;
    EXPECT_STREQ(gettext("yes"), r.result ? "yes" : "ja") << desc;
  }
  setenv("LANGUAGE", "de", 1);
  // Looking up by language needs the second argument; with a null one even an existing catalogue
  // is not found.
  EXPECT_EQ(gettext_select_catalog("orvik", nullptr), -1);
  EXPECT_EQ(gettext_select_catalog("other", "key"), -1);
  EXPECT_EQ(gettext_select_catalog("orvik", "key"), 0);
  // An empty name with a null key drops the catalogue and counts as success.
  EXPECT_EQ(gettext_select_catalog("", nullptr), 0);
  EXPECT_STREQ(gettext("yes"), "yes");
}

// Here reads find no value and writes report failure.
TEST(Registry, NothingIsFound) {
  EXPECT_EQ(registry_read_string(nullptr, "Software\\ZEV\\Orvik", "HomeDir"), nullptr);
  EXPECT_EQ(registry_read_string("HKEY_LOCAL_MACHINE", "Software\\ZEV\\Orvik", "Lang"), nullptr);
  EXPECT_EQ(registry_write_string("HKEY_CURRENT_USER", "Software", "x", "y"), -1);
  struct row {
    const char* name;
    registry_root root;
  };
  // Root names must match exactly, including case, and short forms such as "HKLM" are not known. A
  // null name stands for the current user.
  const row rows[] = {
      {"HKEY_CLASSES_ROOT", registry_root::classes_root},
      {"HKEY_CURRENT_USER", registry_root::current_user},
      {"HKEY_LOCAL_MACHINE", registry_root::local_machine},
      {"HKEY_USERS", registry_root::users},
      {"HKEY_PERFORMANCE_DATA", registry_root::performance_data},
      {"HKEY_CURRENT_CONFIG", registry_root::current_config},
      {nullptr, registry_root::current_user},
      {"hkey_users", registry_root::none},
      {"HKLM", registry_root::none},
  };
  for (const auto& r : rows)
    EXPECT_EQ(registry_root_from_name(r.name), r.root) << (r.name ? r.name : "NULL");
}

}  // namespace
}  // namespace ovk
