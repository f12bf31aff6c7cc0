#include "runtime/answers.h"

#include <gtest/gtest.h>

namespace ovk {
namespace {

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

}  // namespace
}  // namespace ovk
