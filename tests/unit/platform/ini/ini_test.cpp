/*
 * Pins down how INI text is read into a Document, how its values are looked up and converted, and
 * how the Document is written back. Text goes through parse, by way of parseOk where it must
 * succeed, and the result feeds value lookups, section and key walks, or write. Tables of cases
 * drive the parameterized tests, while plain tests cover structure, edits and large inputs. The
 * round-trip tests hand written text back to the reader, so a change to quoting on one side has to
 * agree with literal parsing on the other. Each test builds its own Document and shares none.
 */
#include "platform/ini/ini.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::ini {
namespace {

// Reports a parse failure without ending the test and falls back to an empty Document, so the
// caller's later checks still run. The error is streamed only when the expectation fails, which is
// the only time there is one to read.
Document parseOk(std::string_view text) {
  auto doc = parse(text);
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return doc ? *doc : Document{};
}

// Keeps the order of keys(), so comparing the result with a vector checks order, count and absence
// of duplicates at once.
std::vector<std::string> keyNames(const Section& s) {
  std::vector<std::string> names;
  for (const auto& k : s.keys()) names.push_back(k.name);
  return names;
}

// The list includes the default section under the name DEFAULT, even when the text gave it no
// keys.
std::vector<std::string> sectionNames(const Document& d) {
  std::vector<std::string> names;
  for (const auto& s : d.sections()) names.push_back(s.name);
  return names;
}

// Test names from the cases' own names.
auto caseName = [](const auto& info) { return std::string(info.param.name); };

// ---- Reading single values -------------------------------------------------

struct ValueCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  // An empty string and nullopt are different answers: "k =" gives "", while a missing key, or a
  // key that exists only in DEFAULT, gives nullopt.
  std::optional<std::string> want;  // expanded value; nullopt = absent
};

class ReadValue : public ::testing::TestWithParam<ValueCase> {};

// The lookup also expands %(name)s, trying the key's own section first and then DEFAULT. A key
// that refers to itself takes the DEFAULT value: with k = d there, "%(k)s+" gives "d+". An unknown
// name ends the expansion, so "%(x)s %(a)s" stays whole although a exists. "%(a)s %(x)s %(a)s"
// still becomes "A %(x)s A", because one step replaces both occurrences of a before x is met.
TEST_P(ReadValue, GivesTheStoredValue) {
  const auto& c = GetParam();
  auto doc = parseOk(c.text);
  EXPECT_EQ(doc.value(c.section, c.key), c.want);
}

// Comment marks cut a plain value before its quotes are considered, so "a # b" leaves the text "a
// with its opening quote. Quotes go only when the same mark stands at both ends and not in
// between. Backtick and triple-quote literals run to the last closing mark on the closing line,
// may span lines and keep comment marks. A trailing backslash joins the next line, whatever it
// holds: leading blanks of that line are dropped and blanks before the backslash kept, giving "ab
// c", and a following [T] becomes value text instead of a header.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ReadValue,
    ::testing::Values(
        ValueCase{"Bom", "\xEF\xBB\xBF[S]\nk = v\n", "S", "k", "v"},
        ValueCase{"CrLf", "[S]\r\nk = v\r\nj = w\r\n", "S", "j", "w"},
        ValueCase{"LastLineWithoutNewline", "[S]\nk = v\r", "S", "k", "v"},
        ValueCase{"LeadingBlanksAndBlankLines", "\n   \n  [S]\n\t  k = v\n\n", "S", "k", "v"},
        ValueCase{"CommentLinesSkipped", "[S]\n# k = x\n;k = y\nk = v\n", "S", "k", "v"},
        ValueCase{"SectionNameUpToLastBracket", "[a]b] # c\nk = v\n", "a]b", "k", "v"},
        ValueCase{"BlanksBelongToSectionName", "[ S ]\nk = v\n", " S ", "k", "v"},
        ValueCase{"TextAfterHeaderIgnored", "[S] junk\nk = v\n", "S", "k", "v"},
        ValueCase{"SectionNamesAreCaseSensitive", "[portal]\nURL = x\n", "Portal", "URL",
                  std::nullopt},
        ValueCase{"ColonSeparates", "[S]\nk: v\n", "S", "k", "v"},
        ValueCase{"FirstSeparatorWins", "[S]\nk = a:b=c\n", "S", "k", "a:b=c"},
        ValueCase{"ColonBeforeEquals", "[S]\nk:x = v\n", "S", "k", "x = v"},
        ValueCase{"KeyNameTrimmed", "[S]\n  my key\t= v\n", "S", "my key", "v"},
        ValueCase{"KeysAreCaseSensitive", "[S]\nurl = v\n", "S", "URL", std::nullopt},
        ValueCase{"ValueTrimmed", "[S]\nk =   v w  \n", "S", "k", "v w"},
        ValueCase{"EmptyValue", "[S]\nk =\n", "S", "k", ""},
        ValueCase{"LastValueWins", "[S]\nk = 1\nk = 2\n", "S", "k", "2"},
        ValueCase{"SectionReopened", "[S]\na = 1\n[T]\nb = 2\n[S]\na = 3\n", "S", "a", "3"},
        ValueCase{"HashComment", "[S]\nk = Front desk # shop 1\n", "S", "k", "Front desk"},
        ValueCase{"SemicolonComment", "[S]\nk = Front desk; shop 1\n", "S", "k", "Front desk"},
        ValueCase{"CommentInsideQuotesStillCuts", "[S]\nk = \"a # b\"\n", "S", "k", "\"a"},
        ValueCase{"DoubleQuotesStripped", "[S]\nk = \"DEBUG\"\n", "S", "k", "DEBUG"},
        ValueCase{"SingleQuotesStripped", "[S]\nk = ' a '\n", "S", "k", " a "},
        ValueCase{"QuotesKeptWhenRepeatedInside", "[S]\nk = \"a\"b\"\n", "S", "k", "\"a\"b\""},
        ValueCase{"MismatchedQuotesKept", "[S]\nk = \"a'\n", "S", "k", "\"a'"},
        ValueCase{"LoneQuoteKept", "[S]\nk = \"\n", "S", "k", "\""},
        ValueCase{"EmptyQuotes", "[S]\nk = \"\"\n", "S", "k", ""},
        ValueCase{"BacktickLiteral", "[S]\nk = `Front desk; shop #1` # c\n", "S", "k",
                  "Front desk; shop #1"},
        ValueCase{"BacktickUpToLastMark", "[S]\nk = `a`b` tail\n", "S", "k", "a`b"},
        ValueCase{"BacktickKeepsQuotes", "[S]\nk = `\"q\"`\n", "S", "k", "\"q\""},
        ValueCase{"TripleQuoteLiteral", "[S]\nk = \"\"\"a \"b\" ;c\"\"\"\n", "S", "k",
                  "a \"b\" ;c"},
        ValueCase{"BacktickOverLines", "[S]\nk = `one\n  two # x\nthree` tail\nj = v\n", "S", "k",
                  "one\n  two # x\nthree"},
        ValueCase{"TripleQuoteOverLines", "[S]\nk = \"\"\"a\r\nb\"\"\"\n", "S", "k", "a\nb"},
        ValueCase{"LinesAfterLiteralAreKeys", "[S]\nk = `a\nb`\nj = v\n", "S", "j", "v"},
        ValueCase{"Continuation", "[S]\nk = a\\\n   b  \\\n c\nj = v\n", "S", "k", "ab  c"},
        ValueCase{"ContinuationIgnoresComments", "[S]\nk = \"a # \\\n b\" ;x\n", "S", "k",
                  "\"a # b\" ;x"},
        ValueCase{"ContinuationEndsAtBlankLine", "[S]\nk = a\\\n\nj = v\n", "S", "k", "a"},
        ValueCase{"ContinuationAtEndOfFile", "[S]\nk = a\\", "S", "k", "a"},
        ValueCase{"ContinuationSwallowsHeader", "[S]\nk = a\\\n[T]\n", "S", "k", "a[T]"},
        ValueCase{"KeysBeforeHeaderAreDefault", "id = x\n[S]\nk = v\n", "DEFAULT", "id", "x"},
        ValueCase{"DefaultHeaderIsDefault", "a = 1\n[S]\n[DEFAULT]\nb = 2\n", "DEFAULT", "b", "2"},
        ValueCase{"NoFallbackToDefaultForKeys", "k = d\n[S]\nj = v\n", "S", "k", std::nullopt}),
    caseName);

// ---- References --------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    References, ReadValue,
    ::testing::Values(
        ValueCase{"FromDefaultSection", "id = abc\n[Portal]\nAgentID = %(id)s\n", "Portal",
                  "AgentID", "abc"},
        ValueCase{"SameSectionFirst", "h = d\n[S]\nh = s\nk = %(h)s\n", "S", "k", "s"},
        ValueCase{"EveryOccurrence", "[S]\nh = x\nk = %(h)s-%(h)s\n", "S", "k", "x-x"},
        ValueCase{"Nested", "a = %(b)s!\nb = B\n[S]\nk = <%(a)s>\n", "S", "k", "<B!>"},
        ValueCase{"SelfNameUsesDefault", "k = d\n[S]\nk = %(k)s+\n", "S", "k", "d+"},
        ValueCase{"UnknownStopsExpansion", "a = A\n[S]\nk = %(x)s %(a)s\n", "S", "k",
                  "%(x)s %(a)s"},
        ValueCase{"LaterRefsStillExpandAfterEarlierOnes", "a = A\n[S]\nk = %(a)s %(x)s %(a)s\n",
                  "S", "k", "A %(x)s A"},
        ValueCase{"UnclosedReferenceKept", "[S]\nk = 50%(\n", "S", "k", "50%("},
        ValueCase{"RawValuesUsed", "a = \"q\"\n[S]\nk = %(a)s\n", "S", "k", "q"},
        // A self-reference in the default section never settles: 99 steps, then stop.
        ValueCase{"SelfLoopStopsAfter99Steps", "[DEFAULT]\nk = x%(k)s\n", "DEFAULT", "k",
                  std::string(99, 'x') + "x%(k)s"}),
    caseName);

// The key stands before any header, so it belongs to DEFAULT and refers to itself twice. If each
// step replaces both references, the 10 characters double every time and pass 65536 after 13
// steps, long before a limit of 99 steps would stop them. The size therefore needs a bound of its
// own.
TEST(References, RunawayGrowthIsCapped) {
  auto doc = parseOk("k = %(k)s%(k)s\n");
  auto v = doc.value("DEFAULT", "k");
  ASSERT_TRUE(v.has_value());
  EXPECT_LE(v->size(), std::size_t{1} << 16);
  // Expansion has to stop with a reference left over and still return the text, rather than report
  // the key as absent.
  EXPECT_NE(v->find("%(k)s"), std::string::npos);
}

// ---- Structure ---------------------------------------------------------------

TEST(Structure, OrderDuplicatesAndReopenedSections) {
  auto doc = parseOk(
      "top = 1\n"
      "[B]\nx = 1\ny = 2\n"
      "[A]\nz = 3\n"
      "[B]\nw = 4\nx = 5\n"
      "[DEFAULT]\nlate = 6\n");
  // DEFAULT comes first although its header is last in the text, and reopening B neither adds a
  // second entry nor moves it behind A.
  EXPECT_EQ(sectionNames(doc), (std::vector<std::string>{"DEFAULT", "B", "A"}));
  EXPECT_EQ(keyNames(*doc.section("B")), (std::vector<std::string>{"x", "y", "w"}));
  // The second x replaces the value but keeps the first one's place, which is why the key order
  // above is x, y, w.
  EXPECT_EQ(doc.section("B")->find("x")->value, "5");
  // Keys written before the first header and keys under an explicit [DEFAULT] end up in the same
  // section.
  EXPECT_EQ(keyNames(doc.defaultSection()), (std::vector<std::string>{"top", "late"}));
}

TEST(Structure, CommentsAttachToFollowingKeyOrHeader) {
  auto doc = parseOk(
      "#head\n\n[S] ; after\n; above k\n  #  two  \nk = v # inline\nj = `x` ;lit\n# dangling\n");
  const Section* s = doc.section("S");
  ASSERT_NE(s, nullptr);
  // A blank line does not detach a comment from what follows, and text after the closing bracket
  // counts as a comment here because it starts with a mark.
  EXPECT_EQ(s->comments, (std::vector<std::string>{"#head", "; after"}));
  // Lines above the key come first and the inline comment last. Outer blanks are trimmed, while
  // blanks after the mark stay as written.
  EXPECT_EQ(s->find("k")->comments, (std::vector<std::string>{"; above k", "#  two", "# inline"}));
  EXPECT_EQ(s->find("j")->comments, (std::vector<std::string>{";lit"}));
}

// Edits follow the same rule as repeated keys in a file: set on an existing name changes the value
// in place, and a new name goes to the end. ensureSection returns the existing S but appends New.
TEST(Structure, SetKeepsPlaceOrAppends) {
  auto doc = parseOk("[S]\na = 1\nb = 2\n");
  Section& s = doc.ensureSection("S");
  s.set("a", "9");
  s.set("c", "3");
  EXPECT_EQ(keyNames(s), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.find("a")->value, "9");
  doc.ensureSection("New").set("k", "v");
  EXPECT_EQ(sectionNames(doc), (std::vector<std::string>{"DEFAULT", "S", "New"}));
}

// ---- Malformed files -----------------------------------------------------------

struct BadCase {
  const char* name;
  const char* text;
  // A piece of the message, not the whole of it. Where it includes a line number, lines count from
  // 1 and the header line is included.
  const char* error;
};

class Malformed : public ::testing::TestWithParam<BadCase> {};

TEST_P(Malformed, IsRefusedWithTheLine) {
  auto doc = parse(GetParam().text);
  // Has to stop the test, since the next line reads an error that exists only when parsing failed.
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().message.find(GetParam().error), std::string::npos) << doc.error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    ::testing::Values(BadCase{"StrayWord", "[S]\nk = v\nstray\n", "line 3: key line without"},
                      BadCase{"StartsWithEquals", "[S]\n= v\n", "line 2: line starts with '='"},
                      BadCase{"StartsWithColon", "  : v\n", "line 1: line starts with ':'"},
                      BadCase{"UnclosedHeader", "[S\nk = v\n", "line 1: section header"},
                      BadCase{"BracketOnNextLine", "[S\n]\n", "line 1: section header"},
                      BadCase{"EmptySectionName", "[]\n", "line 1: empty section name"},
                      BadCase{"UnclosedBacktick", "[S]\nk = `abc\nj = v\n", "line 2: value"},
                      BadCase{"UnclosedTripleQuote", "[S]\nk = \"\"\"abc\"\"\n", "never closed"}),
    caseName);

// ---- Value readers -------------------------------------------------------------

struct IntCase {
  const char* text;
  std::optional<std::int64_t> want;
};

// The cases carry no name field, so caseName cannot serve here and the instances are told apart by
// index. The input text is added to the failure message instead.
class Integer : public ::testing::TestWithParam<IntCase> {};

TEST_P(Integer, ParsesLikeTheConfigReader) {
  EXPECT_EQ(parseInteger(GetParam().text), GetParam().want) << GetParam().text;
}

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
// The magnitude of the minimum is one above kMax, so a reader that parses the digits as a signed
// value and then negates would lose it.
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// A leading 0 alone means octal: 010 is 8 and 08 is refused. An underscore may stand between
// digits or right after a base prefix, as in 0x_ff and 0_10, but not first, last or doubled.
// Blanks and trailing text are refused, not trimmed or ignored, and a value outside 64 bits gives
// nullopt instead of being clamped.
INSTANTIATE_TEST_SUITE_P(
    Cases, Integer,
    ::testing::Values(
        IntCase{"30", 30}, IntCase{"0", 0}, IntCase{"+7", 7}, IntCase{"-7", -7},
        IntCase{"0x1E", 30}, IntCase{"0X1e", 30}, IntCase{"-0x10", -16}, IntCase{"010", 8},
        IntCase{"0o17", 15}, IntCase{"0b101", 5}, IntCase{"00", 0}, IntCase{"1_000", 1000},
        IntCase{"0x_ff", 255}, IntCase{"0_10", 8}, IntCase{"9223372036854775807", kMax},
        IntCase{"-9223372036854775808", kMin}, IntCase{"0x7fffffffffffffff", kMax},
        IntCase{"9223372036854775808", std::nullopt}, IntCase{"-9223372036854775809", std::nullopt},
        IntCase{"99999999999999999999", std::nullopt}, IntCase{"", std::nullopt},
        IntCase{"+", std::nullopt}, IntCase{"45s", std::nullopt}, IntCase{"1.5", std::nullopt},
        IntCase{"1 0", std::nullopt}, IntCase{" 1", std::nullopt}, IntCase{"1__0", std::nullopt},
        IntCase{"_1", std::nullopt}, IntCase{"1_", std::nullopt}, IntCase{"0x", std::nullopt},
        IntCase{"0b2", std::nullopt}, IntCase{"08", std::nullopt}, IntCase{"0xg", std::nullopt},
        IntCase{"--1", std::nullopt}, IntCase{"abc", std::nullopt}));

struct FlagCase {
  const char* text;
  // False is a recognized answer; nullopt means the word is unknown, which lets flagOr fall back
  // to the caller's default.
  std::optional<bool> want;
};

class Flag : public ::testing::TestWithParam<FlagCase> {};

TEST_P(Flag, KnowsOnlyTheFixedWords) {
  EXPECT_EQ(parseFlag(GetParam().text), GetParam().want) << GetParam().text;
}

// The accepted spellings form a fixed list, not a case-insensitive match. T and F are on it, but
// capital Y and N are not, and neither are mixed forms such as tRUE.
INSTANTIATE_TEST_SUITE_P(
    Cases, Flag,
    ::testing::Values(
        FlagCase{"1", true}, FlagCase{"t", true}, FlagCase{"T", true}, FlagCase{"true", true},
        FlagCase{"TRUE", true}, FlagCase{"True", true}, FlagCase{"y", true}, FlagCase{"yes", true},
        FlagCase{"YES", true}, FlagCase{"Yes", true}, FlagCase{"on", true}, FlagCase{"ON", true},
        FlagCase{"On", true}, FlagCase{"0", false}, FlagCase{"f", false}, FlagCase{"F", false},
        FlagCase{"false", false}, FlagCase{"FALSE", false}, FlagCase{"False", false},
        FlagCase{"n", false}, FlagCase{"no", false}, FlagCase{"NO", false}, FlagCase{"No", false},
        FlagCase{"off", false}, FlagCase{"OFF", false}, FlagCase{"Off", false},
        FlagCase{"Y", std::nullopt}, FlagCase{"N", std::nullopt}, FlagCase{"tRUE", std::nullopt},
        FlagCase{"yES", std::nullopt}, FlagCase{"", std::nullopt}, FlagCase{"2", std::nullopt}));

TEST(Readers, DefaultsForAbsentEmptyAndUnreadable) {
  auto doc = parseOk(
      "empty = \n[S]\nt = text\ne =\nref = %(empty)s\nn = 0x10\nbad = 12 s\nf = no\nY = Y\n");
  EXPECT_EQ(text(doc, "S", "t"), "text");
  // text gives "" for a missing key and for a missing section alike, so a caller that must tell
  // absent from empty needs doc.value.
  EXPECT_EQ(text(doc, "S", "missing"), "");
  EXPECT_EQ(text(doc, "Nope", "t"), "");
  EXPECT_EQ(textOr(doc, "S", "t", "d"), "text");
  EXPECT_EQ(textOr(doc, "S", "e", "d"), "d");
  // The emptiness check applies after expansion: the stored text %(empty)s is not empty, but it
  // expands to nothing and so yields the default.
  EXPECT_EQ(textOr(doc, "S", "ref", "d"), "d");
  EXPECT_EQ(textOr(doc, "S", "missing", "d"), "d");
  EXPECT_EQ(integerOr(doc, "S", "n", 5), 16);
  // The blank and the s make "12 s" unreadable as a whole; the leading 12 is not used.
  EXPECT_EQ(integerOr(doc, "S", "bad", 5), 5);
  EXPECT_EQ(integerOr(doc, "S", "e", 5), 5);
  EXPECT_EQ(integerOr(doc, "S", "missing", 5), 5);
  EXPECT_FALSE(flagOr(doc, "S", "f", true));
  // Capital Y is not a known word, so the default comes back. Asking with both defaults shows that
  // the result follows the argument rather than a fixed value.
  EXPECT_TRUE(flagOr(doc, "S", "Y", true));
  EXPECT_FALSE(flagOr(doc, "S", "Y", false));
  EXPECT_TRUE(flagOr(doc, "S", "missing", true));
}

// ---- Writer --------------------------------------------------------------------

struct WriteCase {
  const char* name;
  std::string in;
  std::string out;
};

class Write : public ::testing::TestWithParam<WriteCase> {};

TEST_P(Write, ProducesTheSavedLayout) {
  const auto& c = GetParam();
  auto doc = parseOk(c.in);
  // Compared exactly, so padding, blank lines and the blank after "=" for an empty value are all
  // part of the expected layout.
  EXPECT_EQ(write(doc), c.out);
  // What the writer produces reads back to itself.
  EXPECT_EQ(write(parseOk(write(doc))), c.out);
}

// Names are padded to the longest in their section, so URL is filled to the 18 characters of
// StatusPollInterval. DEFAULT is written first and without a header, which reads back as keys
// before any header. Inline comments move above their key or header, and comments with nothing
// after them are dropped. Quotes appear only where needed: double quotes for blanks at an end,
// backticks for # or ;, triple quotes for a backtick or a line break.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Write,
    ::testing::Values(
        WriteCase{"Empty", "", ""}, WriteCase{"OnlyComments", "# nothing here\n", ""},
        WriteCase{"Alignment",
                  "[Portal]\r\nURL=wss://x/ws\r\nStatusPollInterval  :  5\r\n\r\n\r\nAgentID=\r\n",
                  "[Portal]\n"
                  "URL                = wss://x/ws\n"
                  "StatusPollInterval = 5\n"
                  "AgentID            = \n"},
        WriteCase{"DefaultFirstAndSpacing", "[A]\na = 1\n\n\n[B]\n[DEFAULT]\nd = %(a)s\n",
                  "d = %(a)s\n\n[A]\na = 1\n\n[B]\n"},
        WriteCase{"Comments",
                  "#top\n[S]   ;   head  \n  ;x  y  \n#\nk = v #  tail\n# end of file\n",
                  "# top\n; head\n[S]\n; x  y\n# \n# tail\nk = v\n"},
        WriteCase{"ValueQuoting",
                  "[S]\nplain = \"DEBUG\"\nhash = `a#b`\nsemi = `a;b`\nlead = \" a\"\n"
                  "trail = 'a\t'\ntick = \"\"\"a`b\"\"\"\nlines = `a\nb`\nboth = \"\"\"` #\"\"\"\n",
                  "[S]\n"
                  "plain = DEBUG\n"
                  "hash  = `a#b`\n"
                  "semi  = `a;b`\n"
                  "lead  = \" a\"\n"
                  "trail = \"a\t\"\n"
                  "tick  = \"\"\"a`b\"\"\"\n"
                  "lines = \"\"\"a\nb\"\"\"\n"
                  "both  = \"\"\"` #\"\"\"\n"},
        WriteCase{"ContinuedValueOnOneLine", "[S]\nk = a \\\n b\n", "[S]\nk = a b\n"}),
    caseName);

TEST(Write, KeyNamesAsWrittenWithoutMarks) {
  // The reader takes a key name as written, so marks around it would rename
  // the key on the next start.
  Document doc;
  Section& s = doc.ensureSection("S");
  s.set("a\"b", "1");
  s.set("x`y", "2");
  s.set("k", "4");
  // The empty default section leaves no line behind, so the output starts directly with [S].
  EXPECT_EQ(write(doc),
            "[S]\n"
            "a\"b = 1\n"
            "x`y = 2\n"
            "k   = 4\n");
}

// Files whose content the plain layout would have changed on a rewrite: each
// must read back to the same keys and values, and a second rewrite must give
// the same text.
struct RoundTripCase {
  const char* name;
  std::string in;
  std::string out;  // the first rewrite
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, ReadsBackTheSameKeysAndValues) {
  const auto& c = GetParam();
  const Document first = parseOk(c.in);
  const std::string written = write(first);
  EXPECT_EQ(written, c.out);
  const Document second = parseOk(written);
  // The loop below indexes the second document by the size of the first, so a difference in
  // sections must end the test here.
  ASSERT_EQ(sectionNames(second), sectionNames(first));
  for (std::size_t i = 0; i < first.sections().size(); ++i) {
    const Section& a = first.sections()[i];
    const Section& b = second.sections()[i];
    // Equal key names guarantee that find succeeds for each key below, where its result is
    // dereferenced unchecked.
    ASSERT_EQ(keyNames(b), keyNames(a)) << a.name;
    for (const Key& k : a.keys()) EXPECT_EQ(b.find(k.name)->value, k.value) << k.name;
  }
  EXPECT_EQ(write(second), written);
}

INSTANTIATE_TEST_SUITE_P(
    HostileValues, RoundTrip,
    ::testing::Values(
        RoundTripCase{"QuoteAndBacktickInKeyNames", "[S]\na\"b = 1\nx`y = 2\n",
                      "[S]\na\"b = 1\nx`y = 2\n"},
        RoundTripCase{"TrailingBackslash", "[S]\nk = \"a\\\"\nnext = 1\n",
                      "[S]\nk    = `a\\`\nnext = 1\n"},
        RoundTripCase{"LeadingTripleQuote", "[S]\nk = `\"\"\"x`\n", "[S]\nk = `\"\"\"x`\n"},
        RoundTripCase{"WhollyInDoubleQuotes", "[S]\nk = `\"a\"`\n", "[S]\nk = `\"a\"`\n"},
        RoundTripCase{"WhollyInSingleQuotes", "[S]\nk = `'a'`\n", "[S]\nk = `'a'`\n"},
        RoundTripCase{"BlankAtEndAndQuoteInside", "[S]\nk = ` a\"b`\n", "[S]\nk = ` a\"b`\n"},
        RoundTripCase{"MultiLineHoldingTripleQuote", "[S]\nk = `a\"\"\"b\nc`\n",
                      "[S]\nk = `a\"\"\"b\nc`\n"},
        RoundTripCase{"MultiLineTripleQuoteOnLastLine", "[S]\nk = \"\"\"a\nb\"\"\"c\"\"\"\n",
                      "[S]\nk = \"\"\"a\nb\"\"\"c\"\"\"\n"},
        RoundTripCase{"CarriageReturnInsideMultiLine", "[S]\nk = `a\r\r\nb`\n",
                      "[S]\nk = \"\"\"a\r\r\nb\"\"\"\n"},
        RoundTripCase{"CarriageReturnEndingComment", "#c\r\r\n[S]\nk = v\n",
                      "# c\r\r\n[S]\nk = v\n"},
        RoundTripCase{"KeyNameStartingWithBom", "\xEF\xBB\xBF\xEF\xBB\xBFk = v\n",
                      "\xEF\xBB\xBF\xEF\xBB\xBFk = v\n"}),
    caseName);

// Large files read in linear time: a lookup per key and per section by name.
TEST(Parse, ManyKeysAndSectionsKeepTheirOrder) {
  // No time is measured; the size makes slow lookup noticeable. Scanning all earlier names for
  // each new one would take about 5 billion comparisons for 100000 keys. One text puts the load on
  // keys within a section, the other on sections.
  constexpr int kCount = 100000;
  std::string keys = "[S]\n";
  std::string sections;
  for (int i = 0; i < kCount; ++i) {
    keys += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    sections += "[s" + std::to_string(i) + "]\nk = " + std::to_string(i) + "\n";
  }
  const Document byKeys = parseOk(keys);
  const Section* s = byKeys.section("S");
  ASSERT_NE(s, nullptr);
  // Must stop on a mismatch, because the next line indexes the last expected key.
  ASSERT_EQ(s->keys().size(), std::size_t{kCount});
  EXPECT_EQ(s->keys()[kCount - 1].name, "k" + std::to_string(kCount - 1));
  EXPECT_EQ(byKeys.value("S", "k12345"), "12345");

  const Document bySections = parseOk(sections);
  // The extra entry is DEFAULT, present at index 0 although the text never mentions it, so s0 sits
  // at index 1.
  ASSERT_EQ(bySections.sections().size(), std::size_t{kCount} + 1);
  EXPECT_EQ(bySections.sections()[1].name, "s0");
  EXPECT_EQ(bySections.value("s" + std::to_string(kCount - 1), "k"), std::to_string(kCount - 1));
}

}  // namespace
}  // namespace tolvane::ini
