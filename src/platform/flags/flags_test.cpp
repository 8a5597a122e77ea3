/*
 * Runs the literal parsers, the usage text and the option parser on tables of inputs with their
 * exact results or messages. The two parsers are called directly; the parse cases go through a
 * Table, whose constructor registers four options bound to its own variables. Each parse case
 * builds a fresh Table, because parsing writes into those variables and would otherwise carry
 * values into the next case. Error texts are compared in full, so a change of wording in the
 * parser needs the same change here.
 */
#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include <limits>

namespace platform::flags {
namespace {

using Kind = ParseOutcome::Kind;

TEST(FlagsInt64, AcceptsEveryLiteralForm) {
  struct Case {
    std::string text;
    std::int64_t value;
  };
  // Pairs of interest: "0_7" and "0x_1F" have an underscore straight after the prefix, "00" is an
  // octal zero, and the last rows reach both ends of int64 in decimal, hexadecimal and binary.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0x10", 16},
      {"0X1f", 31},
      {"0b101", 5},
      {"0B1", 1},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"00", 0},
      {"-017", -15},
      {"1_000", 1000},
      {"1_2_3", 123},
      {"0x_1F", 31},
      {"0b_1_0", 2},
      {"0_7", 7},
      {"-0x10", -16},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
      {"-0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
      {"-0b1000000000000000000000000000000000000000000000000000000000000000",
       std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto parsed = parseInt64(c.text);
    // ASSERT rather than EXPECT, since the next line dereferences the result, which holds no value
    // after a failure.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

TEST(FlagsInt64, RefusesWithTheFailureText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Syntax errors come first, then range errors. "99999999999999999999x" is both and must report
  // the syntax. 18446744073709551616 is 2^64, which would wrap to 0 in unchecked 64-bit
  // arithmetic.
  const Case cases[] = {
      {"", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"ten", "parse error"},
      {"1_", "parse error"},
      {"_1", "parse error"},
      {"1__0", "parse error"},
      {"0x", "parse error"},
      {"0x_", "parse error"},
      {"0_", "parse error"},
      {"0x__1", "parse error"},
      {"08", "parse error"},
      {"0b2", "parse error"},
      {"0o8", "parse error"},
      {"0x1g", "parse error"},
      {"1.5", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"--1", "parse error"},
      {"+-1", "parse error"},
      {"0x-1", "parse error"},
      {"99999999999999999999x", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"-0x8000000000000001", "value out of range"},
      {"18446744073709551616", "value out of range"},
      {"99999999999999999999", "value out of range"},
  };
  for (const auto& c : cases) {
    auto parsed = parseInt64(c.text);
    // The streamed `*parsed` is evaluated just when the assertion fails, that is, when there is a
    // value to show.
    ASSERT_FALSE(parsed.ok()) << c.text << " gave " << *parsed;
    EXPECT_EQ(parsed.error().message(), c.error) << c.text;
  }
}

TEST(FlagsBool, ReadsExactlyTheListedWords) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto parsed = parseBool(word);
    ASSERT_TRUE(parsed.ok()) << word;
    EXPECT_TRUE(*parsed) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto parsed = parseBool(word);
    ASSERT_TRUE(parsed.ok()) << word;
    EXPECT_FALSE(*parsed) << word;
  }
  // Mixed case such as "tRUE", a leading space and the empty text are refused: the words are
  // matched whole, without folding case or trimming.
  for (const char* word : {"", "yes", "no", "tRUE", "TRue", "2", "on", " true"}) {
    auto parsed = parseBool(word);
    ASSERT_FALSE(parsed.ok()) << word;
    EXPECT_EQ(parsed.error().message(), "parse error") << word;
  }
}

TEST(FlagsUsage, ListsOptionsByNameWithNonZeroDefaults) {
  // The numbers and booleans need no initial values, because each add call stores the default
  // before anything reads the variable.
  std::string zeroText, quoted, plain;
  std::int64_t zeroInt, count;
  bool off, on;
  OptionSet options;
  options.addString("quoted", &quoted, "say \"hi\"\n", "a quoted default");
  options.addInt64("count", &count, -3, "how many");
  options.addBool("on", &on, true, "starts true");
  options.addString("empty", &zeroText, "", "no default shown");
  options.addBool("Off", &off, false, "starts false");
  options.addInt64("zero", &zeroInt, 0, "no default shown either");
  // An empty description still gets its line, so the expected text has the default's leading space
  // right after the tab.
  options.addString("plain", &plain, "x", "");
  // "Off" comes before "count" because names sort by byte and capitals precede small letters. The
  // line feed in the quoted default appears as \n, which keeps the note on one line.
  EXPECT_EQ(options.usage("./prog name"),
            "Usage of ./prog name:\n"
            "  -Off\n"
            "    \tstarts false\n"
            "  -count int\n"
            "    \thow many (default -3)\n"
            "  -empty string\n"
            "    \tno default shown\n"
            "  -on\n"
            "    \tstarts true (default true)\n"
            "  -plain string\n"
            "    \t (default \"x\")\n"
            "  -quoted string\n"
            "    \ta quoted default (default \"say \\\"hi\\\"\\n\")\n"
            "  -zero int\n"
            "    \tno default shown either\n");
}

// An option table like the server's, with variables the cases read back; one per case.
struct Table {
  // Runs after the member initialisers below, so the registered defaults replace them. The set
  // keeps pointers to this object's members; a copied Table would still write into the original.
  Table() {
    options.addString("db", &dbPath, "sunny.db", "path to db");
    options.addString("httpAddr", &httpAddr, "0.0.0.0:8080", "http address");
    options.addInt64("minHashLen", &minHashLen, 4, "minimum ID hash size");
    options.addBool("develop", &develop, false, "turn on develop mode");
  }
  OptionSet options;
  std::string dbPath, httpAddr;
  // Starts at 0, and `develop` at true, unlike the registered 4 and false, so the case with no
  // arguments shows that registering alone stores the defaults.
  std::int64_t minHashLen = 0;
  bool develop = true;
};

TEST(FlagsParse, SetsTheOptionsItMeets) {
  struct Case {
    std::vector<std::string> args;
    std::string dbPath;
    bool develop;
    std::int64_t minHashLen;
  };
  // In {"-develop", "false", "-db", "x.db"} the boolean does not take "false", which then ends
  // parsing as a plain word, so `develop` is true and `dbPath` stays "sunny.db". Repeated options
  // leave the last value.
  const Case cases[] = {
      {{}, "sunny.db", false, 4},
      {{"-db=x.db"}, "x.db", false, 4},
      {{"-db", "x.db"}, "x.db", false, 4},
      {{"--db", "x.db"}, "x.db", false, 4},
      {{"--db=x.db"}, "x.db", false, 4},
      {{"-db="}, "", false, 4},
      {{"-db", ""}, "", false, 4},
      {{"-db=a=b"}, "a=b", false, 4},
      {{"-db", "-x"}, "-x", false, 4},
      {{"-db", "a", "-db", "b"}, "b", false, 4},
      {{"-develop"}, "sunny.db", true, 4},
      {{"-develop", "false", "-db", "x.db"}, "sunny.db", true, 4},
      {{"-develop", "-develop=false"}, "sunny.db", false, 4},
      {{"--develop=T"}, "sunny.db", true, 4},
      {{"-minHashLen", "0x10"}, "sunny.db", false, 16},
      {{"-minHashLen=1_000"}, "sunny.db", false, 1000},
      {{"-minHashLen", "-1"}, "sunny.db", false, -1},
      {{"serve", "-db", "x.db"}, "sunny.db", false, 4},
      {{"-", "-db", "x.db"}, "sunny.db", false, 4},
      {{"--", "-db", "x.db"}, "sunny.db", false, 4},
      {{"-db", "x.db", "extra", "-x"}, "x.db", false, 4},
  };
  for (const auto& c : cases) {
    Table table;
    ParseOutcome outcome = table.options.parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    // Checked for the rows that stop early too: a plain word, "-" or "--" ends parsing without a
    // failure.
    EXPECT_EQ(outcome.kind, Kind::parsed) << label << ": " << outcome.message;
    EXPECT_EQ(table.dbPath, c.dbPath) << label;
    EXPECT_EQ(table.develop, c.develop) << label;
    EXPECT_EQ(table.minHashLen, c.minHashLen) << label;
  }
}

TEST(FlagsParse, FailsWithItsMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Undefined names are reported with one dash and without their value, even for "--x=1", while a
  // syntax error repeats the argument as given. Quoting escapes the control byte 1b and the stray
  // byte ff but leaves the valid UTF-8 é as it is.
  const Case cases[] = {
      {{"-minHashLen", "ten"}, "invalid value \"ten\" for flag -minHashLen: parse error"},
      {{"-minHashLen=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -minHashLen: value out of range"},
      {{"-minHashLen", "\x1b[1m"}, "invalid value \"\\x1b[1m\" for flag -minHashLen: parse error"},
      {{"-httpAddr"}, "flag needs an argument: -httpAddr"},
      {{"-db", "x", "--minHashLen"}, "flag needs an argument: -minHashLen"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-helpme"}, "flag provided but not defined: -helpme"},
      {{"---db"}, "bad flag syntax: ---db"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-develop=maybe"}, "invalid boolean value \"maybe\" for -develop: parse error"},
      {{"-develop="}, "invalid boolean value \"\" for -develop: parse error"},
      {{"-develop=caf\xc3\xa9\xff"},
       "invalid boolean value \"caf\xc3\xa9\\xff\" for -develop: parse error"},
  };
  for (const auto& c : cases) {
    Table table;
    ParseOutcome outcome = table.options.parse(c.args);
    EXPECT_EQ(outcome.kind, Kind::failed) << c.message;
    EXPECT_EQ(outcome.message, c.message);
  }
}

TEST(FlagsParse, HelpAndHRequestTheUsage) {
  for (const char* arg : {"-h", "-help", "--h", "--help", "-h=1"}) {
    Table table;
    // The undefined "-x" after the request would fail if it were reached, so the outcome also
    // shows that parsing stops at the request.
    ParseOutcome outcome = table.options.parse({"-db", "x.db", arg, "-x"});
    EXPECT_EQ(outcome.kind, Kind::helpRequested) << arg;
    EXPECT_EQ(outcome.message, "") << arg;
  }
}

}  // namespace
}  // namespace platform::flags
