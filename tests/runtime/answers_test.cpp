/*
 * Checks how typed replies turn into yes, no, quit, okay or cancel, first without a catalogue and
 * then with a German and a Greek one. The English and German tests run tables of replies through
 * the same four answer functions. The defaults passed in, 7 and 5, differ from every fixed result,
 * so a returned default can be told from a real match. The translated tests select their catalogue
 * before the first answer call, and the Greek one sets UTF-8 before that.
 */
#include "runtime/answers.h"

#include <gtest/gtest.h>

#include "runtime/convert.h"
#include "runtime/i18n.h"
#include "tests/support/capture.h"
#include "tests/support/translation.h"

namespace ovk {
namespace {

// An alternative matches when the answer begins with it, in either case: "jab" begins with "ja",
// while "ab" is too short for "abc". An empty alternative ends the list, so "ja||x" does not get
// as far as "x".
TEST(AnswersTest, MatchAlternatives) {
  struct row {
    const char* list;
    const char* answer;
    int result;
  };
  const row rows[] = {
      {"ja|jawohl", "JAWOHL", 1}, {"ja|jawohl", "jab", 1},  {"a|b", "b", 1},
      {"abc", "ab", 0},           {"|ja", "ja", 0},         {"ja||x", "x", 0},
      {"", "x", 0},               {"yes", "", 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(match_alternatives(r.list, r.answer), r.result) << r.list << " / " << r.answer;
}

// Without a catalogue the translated words are the English ones.
TEST(AnswersTest, English) {
  struct row {
    const char* answer;
    int yes;             // answer_yes
    int yes_default;     // answer_yes_default (…, 7)
    int okay_cancel;     // answer_okay_cancel (…, 5)
    int yes_no_quit;     // answer_yes_no_quit
  };
  // The English words match as beginnings, so "yesterday" is yes, but a letter counts only when it
  // stands alone: "yy" gives the default 7. Without a default to return, answer_yes and
  // answer_yes_no_quit give 0 for an unknown reply, the same as for no.
  const row rows[] = {
      {"yes", 1, 1, 5, 1},      {"YES", 1, 1, 5, 1},       {"yesterday", 1, 1, 5, 1},
      {"y", 1, 1, 5, 1},        {"Y", 1, 1, 5, 1},         {"no", 0, 0, 5, 0},
      {"nope", 0, 0, 5, 0},     {"N", 0, 0, 5, 0},         {"ja", 0, 7, 5, 0},
      {"yy", 0, 7, 5, 0},       {"", 0, 7, 5, 0},          {"quit", 0, 7, 5, -1},
      {"q", 0, 7, 5, -1},       {"Q", 0, 7, 5, -1},        {"okay", 0, 7, 1, 0},
      {"OK", 0, 7, 1, 0},       {"o", 0, 7, 1, 0},         {"cancel", 0, 7, 0, 0},
      {"Cancelled", 0, 7, 0, 0}, {"C", 0, 7, 0, 0},        {"x", 0, 7, 5, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(answer_yes(r.answer), r.yes) << r.answer;
    EXPECT_EQ(answer_yes_default(r.answer, 7), r.yes_default) << r.answer;
    EXPECT_EQ(answer_okay_cancel(r.answer, 5), r.okay_cancel) << r.answer;
    EXPECT_EQ(answer_yes_no_quit(r.answer), r.yes_no_quit) << r.answer;
  }
}

class TranslatedAnswersTest : public test::translation_test {
 protected:
  static void select(const char* catalogue) {
    ASSERT_EQ(gettext_select_catalog(test::data_path(catalogue).c_str(), "key"), 0) << catalogue;
  }
};

// The user's words and letters count, and the English ones still do.
TEST_F(TranslatedAnswersTest, WordsAndLettersOfTheLanguage) {
  select("answers/de.mo");
  struct row {
    const char* answer;
    int yes_default;  // answer_yes_default (…, 7)
    int okay_cancel;  // answer_okay_cancel (…, 5)
    int yes_no_quit;
  };
  const row rows[] = {
      {"ja", 1, 5, 1},        {"Jawohl", 1, 5, 1},   {"j", 1, 5, 1},
      {"nein", 0, 5, 0},      {"N", 0, 5, 0},        {"ende", 7, 5, -1},
      {"E", 7, 5, -1},        {"gut", 7, 1, 0},      {"g", 7, 1, 0},
      {"Abbruch", 7, 0, 0},   {"a", 7, 0, 0},        {"yes", 1, 5, 1},
      {"y", 1, 5, 1},         {"quit", 7, 5, -1},    {"q", 7, 5, -1},
      {"ok", 7, 1, 0},        {"o", 7, 1, 0},        {"cancel", 7, 0, 0},
      {"c", 7, 0, 0},         {"yesterday", 7, 5, 0},  // English words match whole
      {"", 7, 5, 0},
      // An English "no" is no, never the default.
      {"no", 0, 5, 0},        {"NO", 0, 5, 0},
  };
  for (const auto& r : rows) {
    // answer_yes has no column of its own: it must be 1 exactly where yes_default is 1, so a no
    // (0) and the default (7) both count as not yes.
    EXPECT_EQ(answer_yes(r.answer), r.yes_default == 1) << r.answer;
    EXPECT_EQ(answer_yes_default(r.answer, 7), r.yes_default) << r.answer;
    EXPECT_EQ(answer_okay_cancel(r.answer, 5), r.okay_cancel) << r.answer;
    EXPECT_EQ(answer_yes_no_quit(r.answer), r.yes_no_quit) << r.answer;
  }
}

TEST_F(TranslatedAnswersTest, NoComesFirstAndLettersAreCharacters) {
  ASSERT_EQ(select_native_charset("utf-8"), 0);
  select("answers/el.mo");
  // The yes list holds "n", but the no list is tried first.
  EXPECT_EQ(answer_yes_no_quit("no"), 0);
  EXPECT_EQ(answer_yes_no_quit("ναι"), 1);
  // Single letters are whole characters, also when they take two bytes.
  EXPECT_EQ(answer_yes_no_quit("ν"), 1);
  EXPECT_EQ(answer_yes("Ν"), 1);
  EXPECT_EQ(answer_yes_default("ο", 7), 0);
  // The byte 0xCE begins both "ν" (CE BD) and "ο" (CE BF), so comparing first bytes alone would
  // take it for one of them.
  EXPECT_EQ(answer_yes_default("\xce", 7), 7);  // half a letter
  EXPECT_EQ(answer_yes_default("νν", 7), 7);
}

}  // namespace
}  // namespace ovk
