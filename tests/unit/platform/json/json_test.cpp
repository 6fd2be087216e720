/*
 * Pins the exact bytes the JSON writers produce and the exact errors the parser reports. Much of
 * it is tables of input and expected text, where one parameterised test runs over every row, so a
 * new rule is usually a new row. The round-trip table is run twice, through parse and write and
 * through read feeding a TextBuilder, so both paths are held to the same bytes. Results convert to
 * bool, and the tests assert success before they dereference one, because ASSERT leaves the test
 * at once.
 */
#include "platform/json/json.h"

#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tolvane::json {
namespace {

// The value is a double, so the compiler rounds the literal before formatNumber sees it:
// 9007199254740993.0 already arrives as 9007199254740992.
struct NumberCase {
  double value;
  const char* text;
};

class NumberFormat : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberFormat, WritesEcmaScriptForm) {
  auto text = formatNumber(GetParam().value);
  ASSERT_TRUE(text) << text.error();
  // Compares contents, not pointers, because the left side is a std::string.
  EXPECT_EQ(*text, GetParam().text);
}

// The rows sit on both edges of plain notation: 0.000001 is written out but 1e-7 is not, and 1e20
// is written out but 1e21 becomes 1e+21. Positive exponents carry a plus sign, negative zero loses
// its sign, and the shortest digits that identify the double are padded with zeros, so
// 1.2345678901234568e20 gives 17 digits and four zeros. The last two rows are the smallest
// subnormal and the largest finite double.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberFormat,
    ::testing::Values(NumberCase{1.0, "1"}, NumberCase{0.0, "0"}, NumberCase{-0.0, "0"},
                      NumberCase{1.5, "1.5"}, NumberCase{-0.5, "-0.5"},
                      NumberCase{0.000001, "0.000001"}, NumberCase{1e-7, "1e-7"},
                      NumberCase{-1.5e-7, "-1.5e-7"}, NumberCase{123.456, "123.456"},
                      NumberCase{1e21, "1e+21"}, NumberCase{1e20, "100000000000000000000"},
                      NumberCase{1.2345678901234568e20, "123456789012345680000"},
                      NumberCase{1.5e300, "1.5e+300"}, NumberCase{0.1, "0.1"},
                      NumberCase{125.000431872, "125.000431872"},
                      NumberCase{9007199254740993.0, "9007199254740992"},
                      NumberCase{5e-324, "5e-324"},
                      NumberCase{1.7976931348623157e308, "1.7976931348623157e+308"}));

// A plain TEST may share the name of the fixture above, since the rows there run under the suite
// name Table/NumberFormat.
TEST(NumberFormat, RefusesValuesJsonCannotHold) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    auto text = formatNumber(d);
    ASSERT_FALSE(text) << d;
    // Only the common part of the message is looked for, since the loop covers three different
    // values; the full text for NaN is pinned in the Write tests.
    EXPECT_NE(text.error().message.find("json: unsupported value"), std::string::npos);
  }
}

// Both members are std::string because one input begins with a NUL byte, which would end a C
// string at once.
struct EscapeCase {
  std::string input;
  std::string written;
};

class StringEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(StringEscape, EscapesByTheRules) {
  std::string out;
  writeString(out, GetParam().input);
  EXPECT_EQ(out, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StringEscape,
    ::testing::Values(
        EscapeCase{"", R"("")"}, EscapeCase{"plain text", R"("plain text")"},
        EscapeCase{"q\"b\\s/", R"("q\"b\\s/")"},
        EscapeCase{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        EscapeCase{std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        EscapeCase{"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
        EscapeCase{"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
        EscapeCase{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        // Invalid UTF-8: a lone continuation byte, a lead byte cut short, an
        // overlong '/', an encoded surrogate, a byte never used in UTF-8.
        EscapeCase{"a\x80z", R"("a\ufffdz")"}, EscapeCase{"\xC3", R"("\ufffd")"},
        EscapeCase{"\xC0\xAF", R"("\ufffd\ufffd")"},
        EscapeCase{"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"\xFF\xC3\xA9", "\"\\ufffd\xC3\xA9\""}));

// Long runs of plain bytes are scanned many bytes at a time: every byte
// value, and every whole character the writer treats apart, written at
// every place in such a run must come out as it does on its own.
TEST(StringEscape, AnyCharacterAtAnyPlaceOfALongRun) {
  std::vector<std::string> units;
  // Bytes from 0x80 up are not valid UTF-8 on their own, so half of these units exercise the
  // replacement path.
  for (int b = 0; b < 256; ++b) units.emplace_back(1, static_cast<char>(b));
  // U+2028 and U+2029 must come out escaped while the other three are copied, although all but the
  // first and last share the lead byte E2.
  for (const char* u : {"\xC3\xA9", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"})
    units.emplace_back(u);
  for (const std::string& unit : units) {
    std::string alone;
    writeString(alone, unit);
    const std::string inner = alone.substr(1, alone.size() - 2);
    // Both ends are included, so the unit also stands first (at 0) and last (at 40); the text
    // around it is always 40 letters long.
    for (size_t at = 0; at <= 40; ++at) {
      std::string out;
      // The padding is ASCII, so it can never complete a cut-short sequence in the unit and change
      // what the unit should become.
      writeString(out, std::string(at, 'a') + unit + std::string(40 - at, 'b'));
      ASSERT_EQ(out, "\"" + std::string(at, 'a') + inner + std::string(40 - at, 'b') + "\"")
          << "byte " << static_cast<int>(static_cast<unsigned char>(unit[0])) << " at " << at;
    }
  }
}

// Keys are inserted out of order on purpose. By bytes, B (0x42) comes before a (0x61), a before
// the longer aa, and the two-byte key starting with 0xC3 comes last.
TEST(Write, ObjectKeysInAscendingByteOrder) {
  Value::Object obj;
  obj["b"] = 1;
  // Value() is written as null. The literal "x" has to become a string, although a const char*
  // would also convert to bool and then be written as true.
  obj["a"] = Value::Array{Value(), true, false, "x"};
  obj["B"] = Value::Object{};
  obj["\xC3\xA9"] = 2.5;
  obj["aa"] = Value::Array{};
  auto text = write(Value(obj));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "{\"B\":{},\"a\":[null,true,false,\"x\"],\"aa\":[],\"b\":1,\"\xC3\xA9\":2.5}");
}

// The NaN lies two levels down, inside an array inside an object, and the error still reaches the
// caller in place of any partial text.
TEST(Write, NanInsideAValueFailsTheWhole) {
  Value v = Value::Object{{"x", Value::Array{1, std::nan("")}}};
  auto text = write(v);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "json: unsupported value: NaN");
}

// The calls give only the structure; commas and colons are the writer's work, including the comma
// after a nested container that was closed empty.
TEST(Writer, PlacesCommasAndKeysAcrossNesting) {
  Writer w;
  w.beginObject();
  w.key("n");
  // The smallest int64 is built by subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal. Its digits must come out in full, whereas the same value formatted as a double
  // would end in 6000.
  w.integer(-9223372036854775807 - 1);
  w.key("list");
  w.beginArray();
  w.beginObject();
  w.endObject();
  w.number(0.5);
  w.beginArray();
  w.endArray();
  w.endArray();
  w.key("ok");
  w.boolean(true);
  w.key("nothing");
  w.null();
  w.key("v");
  // A whole Value is written with its own members sorted, so y comes before z, while the members
  // written by separate calls keep the order of the calls: n, list, ok, nothing, v.
  w.value(Value::Object{{"z", 1}, {"y", "s"}});
  w.endObject();
  auto text = w.take();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"n":-9223372036854775808,"list":[{},0.5,[]],"ok":true,"nothing":null,"v":{"y":"s","z":1}})");
  // take() leaves the writer ready for a new text.
  w.string("again");
  // With value_or a failure shows up as a mismatch against "?" instead of a dereferenced error.
  EXPECT_EQ(w.take().value_or("?"), R"("again")");
}

struct RoundTripCase {
  std::string input;
  std::string written;
};

class ParseAndWrite : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ParseAndWrite, ReadsThenWritesByTheRules) {
  auto v = parse(GetParam().input);
  ASSERT_TRUE(v) << v.error();
  // The text is compared with a separate expected string, not with the input, because spacing,
  // member order, number form and escapes may all change on the way.
  auto text = write(*v);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, GetParam().written);
}

// The text built from the reader's events is what writing the value gives.
TEST_P(ParseAndWrite, TextBuilderWritesWithoutTheValue) {
  // No Value is made in this test, so sorted keys and the later of two equal keys winning must
  // hold for the builder as well.
  TextBuilder builder;
  ASSERT_TRUE(read(GetParam().input, builder));
  // Asked before take(), which hands the text over.
  EXPECT_TRUE(builder.done());
  auto text = builder.take();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, GetParam().written);
}

// Some literals are split in two, such as "\xFF" followed by "b", because a hex escape takes in
// every hex digit after it and would swallow the b. Keys are ordered by their raw bytes even where
// the written forms are equal: FE sorts before FF, so the member holding 2 comes out first.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseAndWrite,
    ::testing::Values(
        RoundTripCase{" { \"b\" : 1.0 , \"a\" : [ 1.50 , \"x\" ] }\r\n", R"({"a":[1.5,"x"],"b":1})"},
        RoundTripCase{"0.0000001", "1e-7"}, RoundTripCase{"-0", "0"},
        RoundTripCase{"9007199254740993", "9007199254740992"},
        RoundTripCase{"18446744073709551617", "18446744073709552000"},
        RoundTripCase{R"({"a":1,"a":2})", R"({"a":2})"},
        RoundTripCase{R"({"A":1,"a":2})", R"({"A":1,"a":2})"},
        RoundTripCase{R"("\u00e9\ud83d\ude00\/")", "\"\xC3\xA9\xF0\x9F\x98\x80/\""},
        RoundTripCase{R"("\u003c\u2028")", R"("\u003c\u2028")"},
        RoundTripCase{"null", "null"}, RoundTripCase{"true", "true"},
        RoundTripCase{"[5e-999999999,-0e+000999999999]", "[0,0]"},
        RoundTripCase{"\"a\x80\xFF" "b\"", R"("a\ufffd\ufffdb")"},
        RoundTripCase{"{\"k\xFE\":\"\xC3\"}", R"({"k\ufffd":"\ufffd"})"},
        // Invalid bytes next to a genuine U+10FF41: each is written as the
        // escape, and the genuine character survives.
        RoundTripCase{"[\"\xF4\x8F\xBD\x81\",\"\x80\"]", "[\"\xF4\x8F\xBD\x81\",\"\\ufffd\"]"},
        // An escape of a lone surrogate stands for U+FFFD; a pair for its
        // character; an escaped backslash before "u" is no escape.
        RoundTripCase{R"(["\ud800","\udc00","\ud800\u0041","x\uDBFF","\ud800\ud83d\ude00"])",
                      "[\"\xEF\xBF\xBD\",\"\xEF\xBF\xBD\",\"\xEF\xBF\xBD" "A\",\"x\xEF\xBF\xBD\",\"\xEF\xBF\xBD\xF0\x9F\x98\x80\"]"},
        RoundTripCase{R"({"\ud800":"\\ud800"})", "{\"\xEF\xBF\xBD\":\"\\\\ud800\"}"},
        // Members put in byte order at every depth, the later of equal keys
        // kept whatever it holds; containers empty and nested.
        RoundTripCase{R"({"b":{"y":[{"d":1,"c":2}],"x":{}},"a":[],"c":"s"})",
                      R"({"a":[],"b":{"x":{},"y":[{"c":2,"d":1}]},"c":"s"})"},
        RoundTripCase{R"({"k":{"deep":[1,{"z":0,"a":0}]},"j":1,"k":"later"})", R"({"j":1,"k":"later"})"},
        RoundTripCase{R"({"k":1,"k":{"b":1,"a":2},"a":0})", R"({"a":0,"k":{"a":2,"b":1}})"},
        RoundTripCase{R"({"a":1,"b":2,"a":3,"b":4,"a":5})", R"({"a":5,"b":4})"},
        RoundTripCase{"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"\":4,\"a\":5}",
                      "{\"\":4,\"Z\":3,\"a\":5,\"z\":2,\"\xC3\xA9\":1}"},
        RoundTripCase{R"({"ab":1,"a":2,"a\u0000":3})", "{\"a\":2,\"a\\u0000\":3,\"ab\":1}"},
        // Keys of different invalid bytes are different keys, though both
        // are written as U+FFFD's escape.
        RoundTripCase{"{\"\xFF\":1,\"\xFE\":2}", R"({"\ufffd":2,"\ufffd":1})"},
        RoundTripCase{R"([{"b":1,"a":2},{"b":3,"a":4},[],{}])", R"([{"a":2,"b":1},{"a":4,"b":3},[],{}])"},
        // Objects in a row whose keys read alike but are not the same keys.
        RoundTripCase{R"([{"b":1,"a":2},{"ba":3,"":4},{"b":5,"a":6},{"b":7,"b":8,"a":9},{"c":0,"a":1}])",
                      R"([{"a":2,"b":1},{"":4,"ba":3},{"a":6,"b":5},{"a":9,"b":8},{"a":1,"c":0}])"},
        RoundTripCase{R"([{"y":{"b":1,"a":2},"x":0},{"y":{"b":3,"a":4},"x":{"b":5,"a":6}}])",
                      R"([{"x":0,"y":{"a":2,"b":1}},{"x":{"a":6,"b":5},"y":{"a":4,"b":3}}])"},
        RoundTripCase{"[1e21,1152921504606846976,-0.0,0.1]", "[1e+21,1152921504606847000,0,0.1]"},
        // Numbers the writer gives back as they stand, and their neighbours
        // that it does not (as ECMAScript writes them).
        RoundTripCase{"[0.000001,-0.000001,0.0000010,0.0000001,100.250,-0.5,0,-0]",
                      "[0.000001,-0.000001,0.000001,1e-7,100.25,-0.5,0,0]"},
        RoundTripCase{"[123456789012345,1234567890123456,12345678901234.5,0.1234567890123456,5e-7]",
                      "[123456789012345,1234567890123456,12345678901234.5,0.1234567890123456,5e-7]"}));

TEST(Parse, KeepsInvalidUtf8BytesInStrings) {
  auto v = parse("{\"s\":\"x\x80\xC3\"}");
  ASSERT_TRUE(v) << v.error();
  const Value* s = v->find("s");
  // An assertion, not an expectation, because the pointer is dereferenced next.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->asString(), "x\x80\xC3");
}

TEST(Parse, LargeIntegerRoundsToNearestDouble) {
  auto v = parse("[9007199254740993, 12345678901234567890123]");
  ASSERT_TRUE(v) << v.error();
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and the tie goes to the even one,
  // 2^53.
  EXPECT_EQ(v->asArray()[0].asNumber(), 9007199254740992.0);
  // Too large for any 64-bit integer, so the digits must go to a double without overflowing on the
  // way.
  EXPECT_EQ(v->asArray()[1].asNumber(), 1.2345678901234568e22);
}

struct BadText {
  std::string input;
  // Looked for anywhere in the message, so these rows do not depend on the position it reports.
  std::string errorPart;
};

class ParseFails : public ::testing::TestWithParam<BadText> {};

TEST_P(ParseFails, WithAReadableMessage) {
  auto v = parse(GetParam().input);
  ASSERT_FALSE(v) << "parsed: " << GetParam().input;
  // rfind with position 0 can match only at the start, which makes this a test for the prefix.
  EXPECT_EQ(v.error().message.rfind("json: ", 0), 0u) << v.error();
  EXPECT_NE(v.error().message.find(GetParam().errorPart), std::string::npos) << v.error();
}

// An exponent can be refused for its own size, whatever the number is worth: 0E+1000000000 is an
// overflow although its value is zero, while 5e-999999999 in the round-trip table reads as 0. In
// the last row the brackets balance, so the depth is its only fault.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseFails,
    ::testing::Values(BadText{"", "unexpected end of input"}, BadText{"  \n", "unexpected end of input"},
                      BadText{"{", "unexpected end of input"},
                      BadText{"{\"a\":1}x", "expected end of input"},
                      BadText{"1 2", "expected end of input"}, BadText{"nul", "invalid literal"},
                      BadText{"[1,]", "syntax error"}, BadText{"{'a':1}", "syntax error"},
                      BadText{"\"a\nb\"", "control character"}, BadText{"1e400", "overflow"},
                      BadText{"\xEF\xBB\xBF{}", "byte order mark"},
                      BadText{"[5e-3234567890]", "number overflow"},
                      BadText{"[0E+1000000000]", "number overflow"},
                      BadText{"[\x80]", "syntax error"},
                      BadText{std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
                              "max depth"}));

// The errors are the agent's own words, with the place of the fault.
struct ErrorTextCase {
  // One row holds a NUL byte after "{}", so the length has to travel with the text.
  std::string input;
  std::string message;
};

class ParseErrorText : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(ParseErrorText, IsTheAgentsOwn) {
  auto v = parse(GetParam().input);
  ASSERT_FALSE(v) << "parsed: " << GetParam().input;
  // The whole message is compared, so a change of wording, line or column breaks a row here.
  EXPECT_EQ(v.error().message, GetParam().message);
}

// Lines and columns count from 1. An unfinished literal is reported where it breaks off, so " nul"
// gives column 5, not 2, and an overflowing number is reported just past its end: in [2e400] that
// is the bracket at column 7. The depth error carries no position.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseErrorText,
    ::testing::Values(
        ErrorTextCase{"", "json: parse error at line 1, column 1: unexpected end of input"},
        ErrorTextCase{"{\"a\":1}x", "json: parse error at line 1, column 8: expected end of input"},
        ErrorTextCase{"[1,\n  ]", "json: parse error at line 2, column 3: syntax error"},
        ErrorTextCase{"[1,\n nul", "json: parse error at line 2, column 5: invalid literal"},
        ErrorTextCase{std::string("{}\0", 3), "json: parse error at line 1, column 3: unexpected NUL byte"},
        ErrorTextCase{"[\"a\tb\"]", "json: parse error at line 1, column 4: unexpected control character"},
        ErrorTextCase{R"(["\q"])", "json: parse error at line 1, column 4: invalid escape sequence"},
        ErrorTextCase{"[2e400]", "json: parse error at line 1, column 7: number overflow"},
        // A lone surrogate is no fault; what follows it is told where it is.
        ErrorTextCase{R"(["\ud800" 1])", "json: parse error at line 1, column 11: syntax error"},
        ErrorTextCase{"\xEF\xBB\xBF[]", "json: parse error at line 1, column 1: unexpected byte order mark"},
        ErrorTextCase{std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
                      "json: exceeded max depth"}));

// The limit itself is allowed: kMaxDepth arrays parse and are written back unchanged, while the
// failing rows above use one more.
TEST(Parse, AcceptsNestingUpToTheLimit) {
  std::string text = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(write(*v).value_or(""), text);
}

}  // namespace
}  // namespace tolvane::json
