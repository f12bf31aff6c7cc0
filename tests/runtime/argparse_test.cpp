/*
 * Drives the option parser over command lines and option files and compares what it returns, logs
 * and prints with fixed text. Most parsing tests turn each result into a short word through
 * describe and join these into one trace, so a table row can state a whole run. Errors come back
 * as negative codes, and a report is made only by the next call, after the caller has set
 * error_mode. Cases that log, print or exit run in a child process, where exit code 99 means that
 * the tested code returned.
 */
#include "runtime/argparse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/services.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "tests/support/subprocess.h"

namespace ovk {
namespace {

using test::child_result;
using test::run_in_child;

// The table below takes the address of this text, so it must be defined first. At 99 characters it
// is the longest keyword that option files accept; one more "k" gives E-4.
const std::string long99(99, 'k');

// "armor" is also the beginning of "armor-foo", which lets the tests show that an exact name wins
// while "--arm" is ambiguous. Codes from 300 up stand for entries without a letter, 'b' has no
// long name, and code 0 ends the table.
const argparse_option table[] = {
    {'a', "armor", 0, "create ascii armored output"},
    {'b', nullptr, 0, "batch mode"},
    {'c', "count", OPTF_TYPE_INT, "|N|repeat N times"},
    {'o', "output", OPTF_TYPE_STRING, "|FILE|write output to FILE"},
    {'x', "extra", OPTF_TYPE_STRING | OPTF_OPTIONAL_ARG, "extra data"},
    {300, "armor-foo", 0, "foo armor"},
    {301, "level", OPTF_TYPE_LONG | OPTF_C_PREFIX, "level"},
    {302, "size", OPTF_TYPE_ULONG, "size"},
    {303, "verbose", 0, "verbose"},
    {304, long99.c_str(), 0, "a long keyword"},
    {0, nullptr, 0, nullptr},
};

// The same with the end entry marking the table as one of commands.
const argparse_option command_table[] = {
    {'a', "armor", 0, nullptr},
    {0, nullptr, OPTF_COMMAND, nullptr},
};

// An argument vector that the parser may consume in place.
struct command_line {
  // The pointers are taken from the member copy of the words, so the parser works on memory this
  // object owns. Neither vector may grow afterwards, and the object must be passed by reference:
  // in a copy, argv would still point into the original.
  explicit command_line(const std::vector<std::string>& w) : words(w) {
    for (auto& s : words) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    argc = static_cast<int>(words.size());
    argv = ptrs.data();
  }
  // The parser moves argv and lowers argc as it takes words, so after a run this joins just those
  // it left over, and before a run the whole command line.
  std::string rest() const {
    std::string r;
    for (int i = 0; i < argc; i++) r += (i ? " " : "") + std::string(argv[i]);
    return r;
  }
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  int argc;
  char** argv;
};

std::string name_of(const argparse_option* t, int code) {
  // The entry with code 0 ends the search. An entry without a long name is shown by its letter, so
  // 'b' becomes "b".
  for (int i = 0; t[i].code; i++)
    if (t[i].code == code) return t[i].long_name ? t[i].long_name : std::string(1, char(code));
  return "?";
}

// One result as text: "name", "name=value", "word:value", "E-3" or
// "E-2:value"; numbers show their converted value.
std::string describe(const argparse_state& st, const argparse_option* t) {
  std::string s;
  if (st.opt_code > 0)
    s = name_of(t, st.opt_code);
  else if (st.opt_code == OPT_WORD)
    s = "word";
  else
    s = "E" + std::to_string(st.opt_code);
  std::string sep = st.opt_code > 0 ? "=" : ":";
  // arg_type tells which field of value holds the result. For a plain word or an error it may name
  // no type, and then the text, if there is one, is in as_str: "E-2:zb" carries the rest of a
  // cluster, while "E-3" has a null pointer and gets no suffix.
  switch (st.arg_type) {
    case OPTF_TYPE_INT: s += sep + std::to_string(st.value.as_int); break;
    case OPTF_TYPE_LONG: s += sep + std::to_string(st.value.as_long); break;
    case OPTF_TYPE_ULONG: s += sep + std::to_string(st.value.as_ulong); break;
    case OPTF_TYPE_STRING: s += sep + st.value.as_str; break;
    default:
      if (st.opt_code < 0 && st.value.as_str) s += sep + st.value.as_str;
      break;
  }
  return s;
}

// Every result up to the end, blank-separated, errors included (the
// parser goes on after them when no report is asked for).
std::string parse_all(command_line& cl, int flags, const argparse_option* t = table) {
  // The state must start zeroed, since the parser sets itself up on the first call and marks that
  // in flags. It gets the addresses of argc and argv, so its changes show up in the caller's
  // command_line.
  argparse_state st{};
  st.argc = &cl.argc;
  st.argv = &cl.argv;
  st.flags = flags;
  std::string trace;
  // The limit of 50 results turns a parser that never reaches OPT_END into a failed comparison
  // instead of a hang.
  for (int n = 0; n < 50 && argparse_next(&st, t) != OPT_END; n++)
    trace += (trace.empty() ? "" : " ") + describe(st, t);
  return trace;
}

TEST(ArgparseTest, CommandLines) {
  struct row {
    int flags;
    std::vector<std::string> words;
    const char* results;
    const char* rest;
  };
  // Results follow the order of the words. In "-azb", 'a' is taken, 'z' is unknown and reports the
  // rest "zb", and then 'b' is still parsed. "--output=" is a missing argument and does not take
  // the next word, while "--output -a" takes "-a" as its value. In base 10 "0x10" stops at the x
  // and gives 0; with C prefixes "010" is octal 8. "-1" read as unsigned wraps to
  // 18446744073709551615.
  const row rows[] = {
      // long names, abbreviations and ambiguity
      {0, {"p", "--armor", "--armor-f", "--verb"}, "armor armor-foo verbose", ""},
      {0, {"p", "--arm"}, "E-8:arm", ""},
      {0, {"p", "--nope=1", "--versio"}, "E-2:nope=1 E-2:versio", ""},
      // required arguments
      {0, {"p", "--output=x", "--output", "y", "--output", "-a"}, "output=x output=y output=-a",
       ""},
      {0, {"p", "--output=", "z"}, "E-3", "z"},
      {PARSEF_MIXED, {"p", "--output=", "z"}, "E-3 word:z", ""},
      {0, {"p", "--output"}, "E-3", ""},
      {0, {"p", "--armor=1", "-a"}, "E-6 armor", ""},
      // one-letter options and clusters
      {0, {"p", "-abc", "12", "-ofile", "-o", "f2"}, "armor b count=12 output=file output=f2", ""},
      {0, {"p", "-ac7", "-b"}, "armor count=7 b", ""},
      {0, {"p", "-azb"}, "armor E-2:zb b", ""},
      {0, {"p", "-o"}, "E-3", ""},
      // optional arguments
      {0, {"p", "--extra", "-a", "--extra", "-", "--extra=v", "--extra", "w"},
       "extra armor extra", "- --extra=v --extra w"},
      {PARSEF_MIXED, {"p", "--extra", "-", "--extra=v", "--extra", "w"},
       "extra word:- extra=v extra=w", ""},
      {0, {"p", "-x", "-a", "-x", "-", "-xv", "-x"}, "extra armor extra=- extra=v extra", ""},
      // numbers: base 10 unless the entry asks for C prefixes; no range check
      {0, {"p", "--count=0x10", "--count=12abc", "--level=0x1f", "--level", "010", "--size=-1"},
       "count=0 count=12 level=31 level=8 size=18446744073709551615", ""},
      // the end of the options
      {0, {"p", "-a", "file", "-b"}, "armor", "file -b"},
      {0, {"p", "-a", "--", "-b"}, "armor", "-b"},
      {0, {"p", "-", "-a"}, "", "- -a"},
      {PARSEF_MIXED, {"p", "-a", "file", "-b", "-"}, "armor word:file b word:-", ""},
      {PARSEF_RETURN_REST, {"p", "-a", "--", "-b", "c"}, "armor word:-b word:c", ""},
      {PARSEF_RETURN_REST, {"p", "-a", "f", "--armor"}, "armor word:f word:--armor", ""},
      {PARSEF_NO_STOP, {"p", "--", "-a"}, "E-2: armor", ""},
      {0, {"p", "--"}, "", ""},
      {0, {}, "", ""},
      // the program name and one-dash long names
      {0, {"-a", "-b"}, "b", ""},
      {PARSEF_ARG0, {"-a", "-b"}, "armor b", ""},
      {PARSEF_ONE_DASH, {"p", "-armor", "-output", "f", "-ab", "-extra", "-a"},
       "armor output=f armor b extra armor", ""},
      // ...exact names only: "-verb" and "-arm" are clusters of letters
      {PARSEF_ONE_DASH, {"p", "-verb", "-arm"},
       "E-2:verb E-2:erb E-2:rb b armor E-2:rm E-2:m", ""},
  };
  for (const row& r : rows) {
    command_line cl(r.words);
    // Saved for the failure messages, because parsing uses up the words.
    std::string where = cl.rest();
    EXPECT_EQ(parse_all(cl, r.flags), r.results) << where;
    EXPECT_EQ(cl.rest(), r.rest) << where;
  }
}

// In a command table an unknown single letter gets the command error -7, while an unknown long
// name keeps the option error -2.
TEST(ArgparseTest, UnknownWordsOfCommandTables) {
  command_line cl({"p", "-z", "--zz"});
  EXPECT_EQ(parse_all(cl, 0, command_table), "E-7:z E-2:zz");
}

TEST(ArgparseTest, StateCountsTakenWords) {
  command_line cl({"p", "-ab", "--output", "f", "rest"});
  argparse_state st{};
  st.argc = &cl.argc;
  st.argv = &cl.argv;
  EXPECT_EQ(argparse_next(&st, table), 'a');
  // short_pos is the place of the next letter in "-ab", and index still counts just the program
  // name. The cluster counts as taken once 'b' is read and short_pos is back at 0. "--output" and
  // its value "f" then bring index to 4.
  EXPECT_EQ(st.short_pos, 2);
  EXPECT_EQ(st.index, 1);
  EXPECT_EQ(argparse_next(&st, table), 'b');
  EXPECT_EQ(st.short_pos, 0);
  EXPECT_EQ(argparse_next(&st, table), 'o');
  EXPECT_EQ(st.index, 4);
  EXPECT_EQ(argparse_next(&st, table), OPT_END);
  EXPECT_EQ(st.stopped, 1);
  // Once stopped, the parser keeps answering OPT_END and leaves "rest" in place.
  EXPECT_EQ(argparse_next(&st, table), OPT_END);
  EXPECT_EQ(cl.rest(), "rest");
  EXPECT_EQ(st.flags & PARSEF_INITIALISED, PARSEF_INITIALISED);
}

// The error of one call is reported by the next, as error_mode asks.
TEST(ArgparseTest, DeferredCommandLineReports) {
  struct row {
    std::vector<std::string> words;
    int error_mode;
    std::string log;
    int exit_code;  // 99: the parser went on
  };
  const std::string w60 = "--" + std::string(58, 'q');
  // Mode 1 logs the error and goes on, modes 2 and 3 log it and exit with 2, and mode 0 says
  // nothing. The report quotes the word as typed, so the bad 'z' appears as "-abz". w60 has 60
  // characters with its dashes, and the report cuts it to 50.
  const row rows[] = {
      {{"p", "--armor=1"}, 2, "ovk: Option \"--armor=1\" does not expect an argument\n", 2},
      {{"p", "--armor=1"}, 1, "ovk: Option \"--armor=1\" does not expect an argument\n", 99},
      {{"p", "--output"}, 1, "ovk: Missing argument for option \"--output\"\n", 99},
      {{"p", "--arm"}, 3, "ovk: Option \"--arm\" is ambiguous\n", 2},
      {{"p", "-abz"}, 1, "ovk: Invalid option \"-abz\"\n", 99},
      {{"p", w60}, 1, "ovk: Invalid option \"" + w60.substr(0, 50) + "\"\n", 99},
      {{"p", "--armor"}, 0, "", 99},
  };
  for (const row& r : rows) {
    child_result c = run_in_child([&] {
      log_set_name("ovk");
      command_line cl(r.words);
      argparse_state st{};
      st.argc = &cl.argc;
      st.argv = &cl.argv;
      // Stops at the first result that is not an option: the error under test, or the end for the
      // row without one. error_mode is set after that, since it is the following call that reads
      // it.
      while (argparse_next(&st, table) > 0) {
      }
      st.error_mode = r.error_mode;
      argparse_next(&st, table);
      // A report must set error_mode back to 0, or the same error would be reported again. If it
      // did not, this extra line would make the comparison of standard output fail.
      if (st.error_mode != 0) std::printf("error_mode kept\n");
      std::printf("errors %d\n", log_get_error_count(0));
    });
    EXPECT_EQ(c.err, r.log) << r.words[1];
    EXPECT_EQ(c.exit_code, r.exit_code) << r.words[1];
    if (r.exit_code == 99) {
      EXPECT_EQ(c.out, r.error_mode ? "errors 1\n" : "errors 0\n") << r.words[1];
    }
  }
}

TEST(ArgparseTest, ReportWithoutWordAndOtherCodes) {
  child_result c = run_in_child([] {
    log_set_name("ovk");
    command_line cl({"p"});
    argparse_state st{};
    st.argc = &cl.argc;
    st.argv = &cl.argv;
    (void)argparse_next(&st, table);
    for (int code : {OPT_ERR_INVALID, OPT_ERR_INVALID_COMMAND, OPT_ERR_AMBIGUOUS_COMMAND,
                     OPT_ERR_KEYWORD_LONG, 42}) {
      st.opt_code = code;
      st.error_mode = 1;
      (void)argparse_next(&st, table);
    }
  });
  EXPECT_EQ(c.err,
            "ovk: Invalid option \"[??]\"\n"
            "ovk: Invalid command \"[??]\"\n"
            "ovk: Command \"[??]\" is ambiguous\n"
            "ovk: Invalid option \"[??]\"\n"
            "ovk: Invalid option \"[??]\"\n");
}

// A negative count is a mistake of the calling program, not of its user, so the parser ends the
// process with a message instead of returning an error code.
TEST(ArgparseDeathTest, NegativeArgumentCountIsABug) {
  EXPECT_DEATH(
      {
        int argc = -1;
        char** argv = nullptr;
        argparse_state st{};
        st.argc = &argc;
        st.argv = &argv;
        (void)argparse_next(&st, table);
      },
      "Invalid argument for ArgParse");
}

// ---- option files ----

struct file_results {
  std::string trace;
  unsigned lines;
};

// Every result of a file's contents as "result@line", strings freed.
file_results parse_file(const std::string& contents, const argparse_option* t = table) {
  // fmemopen may refuse a size of zero, so empty contents are read from /dev/null. The stream
  // reads straight from the string, which therefore has to outlive it.
  FILE* fp = contents.empty()
                 ? std::fopen("/dev/null", "r")
                 : fmemopen(const_cast<char*>(contents.data()), contents.size(), "r");
  argparse_state st{};
  unsigned line = 0;
  std::string trace;
  for (int n = 0; n < 50 && argparse_file_next(fp, "opts", &line, &st, t) != OPT_END; n++) {
    trace += (trace.empty() ? "" : " ") + describe(st, t) + "@" + std::to_string(line);
    // A string value read from a file belongs to the caller and is freed here, after describe has
    // read it. parse_all frees nothing, as its values come from the command line.
    if (st.arg_type == OPTF_TYPE_STRING) xfree(st.value.as_str);
  }
  std::fclose(fp);
  return {trace, line};
}

TEST(ArgparseTest, OptionFiles) {
  struct row {
    std::string contents;
    std::string results;
  };
  const std::string long_arg(300, 'v');
  // Surrounding quotes are dropped from "a file", but a lone quote, or a value with another quote
  // inside, stays as written. A complete alias line gives no result, while one lacking its name or
  // its definition gives E-10. Files need full long names, so both "arm" and "a" are unknown.
  // After a keyword of 100 characters the rest of its line is skipped, and parsing goes on with
  // "armor" on the next.
  const row rows[] = {
      {"armor\n\n  # a comment\n\t count   5  \n#x\n", "armor@1 count=5@4"},
      {"output   \"a file\"   \n", "output=a file@1"},
      {"output \"a\"b\"\n", "output=\"a\"b\"@1"},
      {"output \"\n", "output=\"@1"},
      {"output x y\t\n", "output=x y@1"},
      {"armor\nalias sign --armor -u me\ncount 3\n", "armor@1 count=3@3"},
      {"alias foo\nalias\nalias foo   \narmor\n", "E-10@1 E-10@2 E-10@3 armor@4"},
      {"armor\ncount 7", "armor@1 count=7@2"},
      {"count 5\r\narmor\r\n", "count=5@1 armor@2"},
      {"count\nextra\nextra  \narmor yes\n", "E-3@1 extra@2 extra@3 E-6@4"},
      {"arm\na\nnope x\narmor-foo\n", "E-2@1 E-2@2 E-2@3 armor-foo@4"},
      {"level 0x1f\nsize 7\n", "level=31@1 size=7@2"},
      {long99 + "\n" + long99 + "k x\narmor\n", long99 + "@1 E-4@2 armor@3"},
      {"output " + long_arg + "\n", "output=" + long_arg + "@1"},
      {"", ""},
  };
  for (const row& r : rows) EXPECT_EQ(parse_file(r.contents).trace, r.results) << r.contents;
  EXPECT_EQ(parse_file("armor\n\n\n").lines, 3u);
  EXPECT_EQ(parse_file("zz\n", command_table).trace, "E-7@1");
}

TEST(ArgparseTest, NullStreamReadsTheCommandLine) {
  command_line cl({"p", "-a", "x"});
  argparse_state st{};
  st.argc = &cl.argc;
  st.argv = &cl.argv;
  unsigned line = 0;
  // Without a stream the call passes on to the command-line parser and leaves the line number
  // alone.
  EXPECT_EQ(argparse_file_next(nullptr, "opts", &line, &st, table), 'a');
  EXPECT_EQ(argparse_file_next(nullptr, "opts", &line, &st, table), OPT_END);
  EXPECT_EQ(line, 0u);
}

TEST(ArgparseTest, DeferredOptionFileReports) {
  struct row {
    std::string contents;
    const char* log;
  };
  const row rows[] = {
      {"nope\n", "invalid option"},
      {"count\n", "missing argument"},
      {"armor 1\n", "argument not expected"},
      {"alias x\n", "invalid alias definition"},
      {"\n\n" + long99 + "kk\n", "keyword too long"},
  };
  for (const row& r : rows) {
    child_result c = run_in_child([&] {
      log_set_name("ovk");
      std::string s = r.contents;
      FILE* fp = fmemopen(s.data(), s.size(), "r");
      argparse_state st{};
      unsigned line = 0;
      while (argparse_file_next(fp, "/h/ovk.conf", &line, &st, table) > 0) {
      }
      st.error_mode = 1;
      // This call first reports the error found before it and then reads on. The bad line is the
      // last in each row, so going on means reaching OPT_END.
      if (argparse_file_next(fp, "/h/ovk.conf", &line, &st, table) == OPT_END)
        std::printf("went on\n");
    });
    unsigned expected_line = r.contents[0] == '\n' ? 3 : 1;
    EXPECT_EQ(c.err, "ovk: /h/ovk.conf:" + std::to_string(expected_line) + ": " + r.log + "\n");
    EXPECT_EQ(c.out, "went on\n") << r.log;
    EXPECT_EQ(c.exit_code, 99);
  }
  // A read error ends the run even when the caller would go on.
  child_result c = run_in_child([] {
    log_set_name("ovk");
    // A directory can be opened for reading, but the first read from it fails. No line has been
    // counted by then, hence the 0 in the message.
    FILE* fp = std::fopen("/", "r");
    argparse_state st{};
    unsigned line = 0;
    if (argparse_file_next(fp, "/", &line, &st, table) == OPT_ERR_READ) std::printf("read error\n");
    st.error_mode = 1;
    (void)argparse_file_next(fp, "/", &line, &st, table);
  });
  EXPECT_EQ(c.out, "read error\n");
  EXPECT_EQ(c.err, "ovk: /:0: read error\n");
  EXPECT_EQ(c.exit_code, 2);
}

// A stream that delivers its text and then fails.
struct failing_stream {
  std::string text;
  size_t pos;
};

// Hands out the text in pieces of at most size bytes, with pos counting what has been delivered.
// When nothing is left it returns -1, because 0 would mean a normal end of file.
ssize_t failing_read(void* cookie, char* buf, size_t size) {
  auto* f = static_cast<failing_stream*>(cookie);
  if (f->pos == f->text.size()) {
    errno = EIO;
    return -1;
  }
  size_t n = std::min(size, f->text.size() - f->pos);
  std::memcpy(buf, f->text.data() + f->pos, n);
  f->pos += n;
  return static_cast<ssize_t>(n);
}

TEST(ArgparseTest, LineCutShortByReadErrorIsNotDelivered) {
  failing_stream f{"armor\noutput /tmp/log", 0};
  // With no close function, fclose leaves the local failing_stream alone.
  cookie_io_functions_t io{failing_read, nullptr, nullptr, nullptr};
  FILE* fp = fopencookie(&f, "r", io);
  ASSERT_NE(fp, nullptr);
  argparse_state st{};
  unsigned line = 0;
  EXPECT_EQ(argparse_file_next(fp, "opts", &line, &st, table), 'a');
  EXPECT_EQ(argparse_file_next(fp, "opts", &line, &st, table), OPT_ERR_READ);
  EXPECT_EQ(line, 2u);
  std::fclose(fp);
}

// ---- built-in options and the help screen ----

std::string version_text() {
  child_result c = run_in_child([] { argparse_print_version(); });
  // 99 shows that printing the version returns; the exit after "--version" is made by the option's
  // handling, not by this function.
  EXPECT_EQ(c.exit_code, 99);
  return c.out;
}

TEST(ArgparseTest, VersionText) {
  // The child sees the value set here, and the Home line of the expected text depends on it. It is
  // set back to null so that later tests do not inherit it.
  opt.homedir = const_cast<char*>("/home/u/.orvik");
  std::string v = frontend_usage_text(13);
  EXPECT_EQ(version_text(),
            "ovk (Orvik) " + v + "\n" + argparse_default_usage(14) + "\n" +
                argparse_default_usage(10) + "\n" + argparse_default_usage(15) +
                "\nHome: /home/u/.orvik\nSupported algorithms:\n" + frontend_usage_text(34) +
                frontend_usage_text(35) + frontend_usage_text(36) + frontend_usage_text(37));
  opt.homedir = nullptr;
}

// A description that starts with "@" is a heading when more text follows, and hides its entry when
// it stands alone. Text between bars names the argument: "|FILE|" prints it after a blank,
// "|=URL|" joins it to the option with an equals sign.
const argparse_option help_table[] = {
    {300, nullptr, 0, "@Commands:\n "},
    {'s', "sign", 0, "make a signature"},
    {301, "list-keys", 0, "list keys"},
    {302, "hidden", 0, "@"},
    {303, nullptr, 0, "@\nOptions:\n "},
    {'o', "output", OPTF_TYPE_STRING, "|FILE|write output to FILE"},
    {304, "keyserver", OPTF_TYPE_STRING, "|=URL|use this key server"},
    {'u', nullptr, OPTF_TYPE_STRING, "|NAME|use NAME as the user ID"},
    {'v', "verbose", 0, "verbose\nand a second line"},
    {305, "a-very-long-option-name-past-the-limit", 0, "long one"},
    {306, "bare", 0, nullptr},
    {307, nullptr, 0, "@\nExamples:\n"},
    {0, nullptr, 0, nullptr},
};

// Descriptions start after 24 characters, and a second line of one is indented to the same column.
// The overlong name does not widen the column but puts its description on the next line. The entry
// with a null description prints its name alone, and the hidden one is absent.
const char* const help_body =
    "Commands:\n"
    " \n"
    " -s, --sign             make a signature\n"
    "     --list-keys        list keys\n"
    "\n"
    "Options:\n"
    " \n"
    " -o, --output FILE      write output to FILE\n"
    "     --keyserver=URL    use this key server\n"
    " -u NAME                use NAME as the user ID\n"
    " -v, --verbose          verbose\n"
    "                        and a second line\n"
    "     --a-very-long-option-name-past-the-limit   \n"
    "                        long one\n"
    "     --bare   \n"
    "\n"
    "Examples:\n";

TEST(ArgparseTest, HelpScreenLayout) {
  std::string head = version_text() + "\n" + frontend_usage_text(41) + "\n";
  std::string bugs = std::string("\n") + frontend_usage_text(19);
  child_result c = run_in_child([] { argparse_print_help(help_table, 0); });
  EXPECT_EQ(c.exit_code, 0);
  EXPECT_EQ(c.out, head + help_body + bugs);
  c = run_in_child([] { argparse_print_help(help_table, PARSEF_ONE_DASH); });
  EXPECT_EQ(c.out, head + help_body +
                       "\n(A single dash may be used instead of the double ones)\n" + bugs);
  // A table that does not start with a heading gets one.
  const argparse_option plain[] = {{'a', "armor", 0, "armor"}, {0, nullptr, 0, nullptr}};
  // The column follows the names in the table: " -a, --armor" has 12 characters and three blanks
  // follow, so the text starts after 15 here instead of 24.
  c = run_in_child([&] { argparse_print_help(plain, 0); });
  EXPECT_EQ(c.out, head + "Options:\n -a, --armor   armor\n" + bugs);
}

TEST(ArgparseTest, BuiltinOptions) {
  std::string help;
  {
    child_result c = run_in_child([] { argparse_print_help(table, 0); });
    help = c.out;
  }
  // The dump lists the long names in table order and then the built-in ones. The entry for 'b' has
  // no long name and is left out.
  const std::string dump =
      "--armor\n--count\n--output\n--extra\n--armor-foo\n--level\n--size\n--verbose\n--" +
      long99 + "\n--dump-options\n--help\n--version\n--warranty\n";
  const std::string warranty = std::string(frontend_usage_text(16)) + "\n";
  struct row {
    int flags;
    const char* word;
    std::string out;
    int exit_code;  // 99: returned the result below
    const char* result;
  };
  // PARSEF_NO_BUILTINS turns help and version into unknown options, yet "--warranty" and
  // "--dump-options" still work. Built-in names cannot be shortened, so "--hel" is unknown. In
  // "-b?" the 'b' is returned first, and the help comes from the next call.
  const row rows[] = {
      {0, "--help", help, 0, ""},
      {0, "-h", help, 0, ""},
      {0, "-b?", help, 0, ""},
      {0, "--version", version_text(), 0, ""},
      {0, "--warranty", warranty, 0, ""},
      {0, "--dump-options", dump, 0, ""},
      {PARSEF_NO_BUILTINS, "--help", "", 99, "E-2:help"},
      {PARSEF_NO_BUILTINS, "-h", "", 99, "E-2:h"},
      {PARSEF_NO_BUILTINS, "--version", "", 99, "E-2:version"},
      {PARSEF_NO_BUILTINS, "--warranty", warranty, 0, ""},
      {PARSEF_NO_BUILTINS, "--dump-options", dump, 0, ""},
      {0, "--hel", "", 99, "E-2:hel"},
  };
  for (const row& r : rows) {
    child_result c = run_in_child([&] {
      command_line cl({"p", r.word});
      std::string trace = parse_all(cl, r.flags);
      // Reached only when no built-in option has ended the process, so the output holds either the
      // built-in text or the trace, never both.
      std::printf("%s", trace.c_str());
    });
    EXPECT_EQ(c.exit_code, r.exit_code) << r.word;
    EXPECT_EQ(c.out, r.exit_code == 99 ? r.result : r.out) << r.word;
  }
}

TEST(ArgparseTest, UsageEntry) {
  // The argument decides stream and ending: 0 prints to standard error and returns, 1 prints the
  // usage line there and exits with 2, and 2 prints to standard output and exits with 0.
  child_result c = run_in_child([] { argparse_usage(0); });
  EXPECT_EQ(c.err, std::string("ovk (Orvik) ") + frontend_usage_text(13) + "; " +
                       frontend_usage_text(14) + "\n");
  EXPECT_EQ(c.exit_code, 99);
  c = run_in_child([] { argparse_usage(1); });
  EXPECT_EQ(c.err, "Usage: ovk [options] [files] (-h for help)\n");
  EXPECT_EQ(c.exit_code, 2);
  c = run_in_child([] { argparse_usage(2); });
  EXPECT_EQ(c.out, std::string(frontend_usage_text(41)) + "\n");
  EXPECT_EQ(c.exit_code, 0);
}

}  // namespace
}  // namespace ovk
