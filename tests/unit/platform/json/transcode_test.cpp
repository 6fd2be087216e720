#include "platform/json/transcode.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "platform/json/json.h"

namespace tolvane::json {
namespace {

// Objects whose members are out of order, of every size around the point
// where they are rewritten another way: the largest member first, last or
// between, large members that a later one of the same key replaces, members
// nested in members. Keys come from a few letters, so many repeat.
std::string objectsOutOfOrder() {
  std::mt19937 random(19);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  std::string s = "[";
  auto object = [&](auto& self, int depth) -> void {
    s += '{';
    const size_t members = 1 + pick(depth == 0 ? 9 : 4);
    for (size_t m = 0; m < members; ++m) {
      if (m > 0) s += ',';
      s += '"';
      s += static_cast<char>('a' + pick(6));
      if (pick(3) == 0) s += "\\u00e9";
      s += "\":";
      switch (pick(4)) {
        case 0: s += std::to_string(pick(1000)); break;
        case 1:
          if (depth < 2) {
            self(self, depth + 1);
            break;
          }
          [[fallthrough]];
        default:
          // Up to about 600 bytes: most objects fall either side of 480.
          s += '"' + std::string(pick(4) == 0 ? pick(600) : pick(40), 'x') + "<\"";
      }
    }
    s += '}';
  };
  for (int i = 0; i < 400; ++i) {
    if (i > 0) s += ',';
    object(object, 0);
  }
  return s + "]";
}

// What the one reader and the one writer give; nothing when reading fails.
std::optional<std::string> readAndWritten(std::string_view text) {
  auto v = parse(text);
  if (!v) return std::nullopt;
  return write(*v).value();
}

struct Case {
  const char* name;
  std::string text;
};

class TranscodeTest : public ::testing::TestWithParam<Case> {};

// The transcoder's promise: byte for byte what the one reader and the one
// writer give, and a refusal of exactly what the reader refuses.
TEST_P(TranscodeTest, GivesWhatReadingAndWritingGive) {
  const std::string& text = GetParam().text;
  std::string out = "prefix:";
  bool done = transcode(out, text);
  auto expected = readAndWritten(text);
  if (!expected) {
    EXPECT_FALSE(done) << "accepted what the reader refuses, wrote " << out;
    EXPECT_EQ(out, "prefix:") << "a refusal must leave the output as it was";
    return;
  }
  ASSERT_TRUE(done) << "refused what the reader accepts";
  EXPECT_EQ(out, "prefix:" + *expected);
}

INSTANTIATE_TEST_SUITE_P(
    Json, TranscodeTest,
    ::testing::Values(
        Case{"Null", "null"}, Case{"True", " true "}, Case{"False", "\tfalse\n"},
        Case{"EmptyObject", "{ }"}, Case{"EmptyArray", "[ ]"},
        Case{"SortedObject", R"({"a":1,"b":[1,2,{"c":null}],"d":"x"})"},
        Case{"UnsortedObject", R"({"total":12.50,"items":[{"sku":"A1","qty":2}],"id":"t-1"})"},
        Case{"NestedUnsorted", R"({"z":{"y":{"x":1,"w":2},"v":3},"a":{"c":1,"b":2}})"},
        Case{"DuplicateKeysLastWins", R"({"b":1,"a":2,"b":3,"a":{"q":4}})"},
        // Space before and after keys, colons and commas, or none.
        Case{"SpaceAroundKeys",
             "{ \"b\" : 1 ,\"a\":2,\t\"d\"\n:[ {\"f\":1 ,\"e\" :2}],\"c\": {\"h\":1,\n\"g\":2 } }"},
        Case{"ObjectsOutOfOrderOfEverySize", objectsOutOfOrder()},
        // Lists whose objects have keys alike, but for a byte past the eighth,
        // a NUL byte, a key given twice or the order: each sorts on its own.
        Case{"ObjectsWithNearlyTheSameKeys",
             R"([{"b":1,"a\u0000":2,"a":3},{"b":4,"a":5,"a\u0000":6},{"b":7,"a\u0000":8,"a":9},)"
             R"({"b":1,"a":2},{"b":3,"a":4,"a":5},{"a":6,"b":7,"a":8},{"b":9,"a":0},)"
             R"({"x":0,"bcdefghijk":1,"bcdefghijj":2},{"x":3,"bcdefghijk":4,"bcdefghijl":5},)"
             R"({"x":6,"bcdefghijk":7,"bcdefghij":8},{"c":1,"b":2,"a":3},{"c":4,"a":5,"b":6},)"
             R"({"c":{"z":1,"y":2},"b":[{"z":3,"y":4}],"a":{"z":5,"y\u00e9":6}}])"},
        // A large member that a later one replaces, and the later one small.
        Case{"LargeMemberReplaced",
             R"({"b":")" + std::string(2000, 'x') + R"(","a":1,"b":2,"c":")" + std::string(600, 'y') + R"("})"},
        Case{"KeysCompareAsBytes", "{\"\xC3\xA9\":1,\"z\":2,\"A\":3,\"\":4}"},
        Case{"EscapedKeysSortDecoded", R"({"\u0062":1,"a":2})"},
        // Keys copied as they stand and keys decoded must still meet as one key.
        Case{"PlainAndEscapedSpellingsOfOneKey", R"({"a":1,"\u0061":2,"b":{"c":3,"\u0063":[4]}})"},
        Case{"KeysTheWriterEscapes", "{\"<k>\":1,\"a\xE2\x80\xA9\":2,\"\x7f\":3,\"caf\xC3\xA9\":4,\"q&\":5}"},
        Case{"InvalidUtf8InKey", "{\"a\xFF\":1,\"a\":2}"},
        Case{"Numbers", "[0,-0,1,-1,1.0,1.50,1e2,1E+2,1e-7,123456789012345,1234567890123456,"
                        "12345678901234567890,-9223372036854775809,0.1,1e21,1e-6,1.7976931348623157e308,"
                        "5e-324,1e-400,2.5e+300]"},
        // Decimals short enough to be laid out from their own digits, and
        // their neighbours that are not.
        Case{"ShortDecimals", "[0.1,0.10,-0.0,0.0e5,1.50e2,123.456e-3,0.000001,0.0000001,1e20,1e21,"
                              "100000000000000000000.0,1.5e21,123456789012345.6,0.1234567890123456,"
                              "999999999999999.0,9999999999999999.0,9.99999999999999e299,1.0e-299,"
                              "1e-300,4.9e-324,2.2250738585072014e-308,-12.3400E+002,5e-0000007,"
                              "1e0000001,0.000123456789012345,12345678901234.5e-20]"},
        // Fractions written back as they stand, and the neighbours that are not.
        Case{"PlainFractions", "[12.75,-4.5,0.25,-0.5,0.000005,0.0000051,0.0000012345,0.00000012345,"
                               "12345678901234.5,123456789012345.5,0.100000000000001,"
                               "0.1000000000000001,0.000001234567890123,0.0000012345678901234,"
                               "1.250,10.5,-0.000001]"},
        // Keys that differ only past their first eight bytes, or only in
        // NUL bytes, or only in length.
        Case{"KeysSharingTheirFirstEightBytes",
             R"({"abcdefghij":1,"abcdefgh":2,"abcdefghi":3,"abcdefgha":4,"abcdefgh\u0000":5,)"
             R"("abcdefgi":6,"abcdefg":7,"abcdefgh\u0000b":8,"abcdefghij":9})"},
        Case{"KeysWithNulBytes", R"({"a\u0000":1,"a":2,"a\u0000\u0000":3,"\u0000":4,"":5,"a\u0001":6})"},
        // Everything a string may hold, at every place of a long run of plain
        // bytes, in keys and in values.
        Case{"LongStrings", [] {
               const char* units[] = {"\\\"", "\\\\", "<", ">", "&", "\x7f", "/", "\\/",
                                      "\xC3\xA9", "\\u00e9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80",
                                      "\\n", "\\u0001", "\\ud83d\\ude00", "\x7e"};
               std::string s = "[";
               for (const char* unit : units) {
                 for (size_t at = 0; at <= 40; ++at) {
                   std::string text = std::string(at, 'a') + unit + std::string(40 - at, 'b');
                   s += "\"" + text + "\",{\"" + text + "\":0,\"" + text.substr(0, at) + "\":1},";
                 }
               }
               s += "0]";
               return s;
             }()},
        Case{"LongStringWithInvalidByte", "[\"" + std::string(20, 'a') + "\xFF" + std::string(20, 'b') + "\"]"},
        Case{"NumberOverflow", "1e400"}, Case{"NegativeOverflow", "[-1e999]"},
        Case{"Escapes", R"(["\"\\\/\b\f\n\r\t","\u0000\u001f\u007f","<>&","\u00e9\u20ac",)"
                        R"("\ud83d\ude00","\u2028\u2029"])"},
        Case{"RawUtf8", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8\""},
        Case{"InvalidUtf8InString", "\"a\xFF" "b\xC3\""},
        // Raw bytes and escapes side by side: a cut-short sequence before a
        // backslash, a lead byte before an escaped character, escapes of
        // characters the writer escapes again.
        Case{"EscapesNextToRawBytes",
             "[\"\xE2\x80\\n\", \"\xC3\\u00a9\", \"\\u00e9\xA9\", \"a\\u2028b\\/\\u003c\\u0026\xE2\x80\xA8\",\n"
             " \"\\ud83d\\ude00\xF0\x9F\", \"\\\"<\\\\>\\t\x7f\\u007f\"]"},
        Case{"InvalidUtf8NextToHighCharacters", "[\"\xFF\",\"\xF4\x8F\xBC\x80\"]"},
        Case{"InvalidUtf8NextToEscapedHighCharacter", "[\"\xFE\",\"\\udbff\\udc00\"]"},
        Case{"HtmlText", "<html><body>Sale & done</body></html>"}, Case{"Empty", ""},
        Case{"OnlySpace", "  \n"}, Case{"TrailingText", "{} x"}, Case{"TwoValues", "1 2"},
        Case{"LeadingZero", "01"}, Case{"BareMinus", "-"}, Case{"DotWithoutDigits", "1."},
        Case{"ExponentWithoutDigits", "1e+"}, Case{"PlusSign", "+1"},
        Case{"LoneHighSurrogate", R"("\ud83d")"}, Case{"LoneLowSurrogate", R"("\ude00")"},
        Case{"BadEscape", R"("\x41")"}, Case{"ShortUnicodeEscape", R"("\u12")"},
        Case{"ControlByteInString", "\"a\x01\""}, Case{"UnclosedString", "\"abc"},
        Case{"UnclosedObject", R"({"a":1)"}, Case{"MissingColon", R"({"a" 1})"},
        Case{"TrailingComma", "[1,]"}, Case{"NonStringKey", "{1:2}"},
        Case{"ByteOrderMark", "\xEF\xBB\xBF{}"}, Case{"Literals", "[tru]"},
        Case{"InvalidByteOutsideString", "[1,\xFF]"}, Case{"NulOutsideString", std::string("[1\0]", 4)},
        // The reader underneath stops at a NUL byte; what follows must not be dropped.
        Case{"NulAfterValue", std::string("\"ping\"\0\0", 8)},
        Case{"NulThenMoreText", std::string("{\"a\":1}\0{\"b\":2}", 16)},
        Case{"DeepButAllowed", std::string(1000, '[') + std::string(1000, ']')},
        Case{"TooDeep", std::string(1001, '[') + std::string(1001, ']')},
        Case{"DeepObjects", [] {
               std::string s;
               for (int i = 0; i < 300; ++i) s += R"({"k":1,"a":)";
               s += "0";
               for (int i = 0; i < 300; ++i) s += "}";
               return s;
             }()}),
    [](const auto& row) { return std::string(row.param.name); });

// What the transcoder writes, byte for byte; nothing when it refuses.
struct WrittenCase {
  const char* name;
  std::string text;
  std::optional<std::string> written;
};

class TranscodeWrites : public ::testing::TestWithParam<WrittenCase> {};

TEST_P(TranscodeWrites, TheAgentsForm) {
  std::string out = "prefix:";
  const bool done = transcode(out, GetParam().text);
  ASSERT_EQ(done, GetParam().written.has_value()) << out;
  EXPECT_EQ(out, "prefix:" + GetParam().written.value_or(""));
}

INSTANTIATE_TEST_SUITE_P(
    Json, TranscodeWrites,
    ::testing::Values(
        WrittenCase{"Literals", " [true,false,null] ", "[true,false,null]"},
        WrittenCase{"SortedWithSpace", "{ \"b\" : 1 ,\"a\":[ 2 , {\"d\":1,\"c\":2} ] }", R"({"a":[2,{"c":2,"d":1}],"b":1})"},
        WrittenCase{"LaterKeyWins", R"({"b":1,"a":2,"b":3,"a":{"q":4}})", R"({"a":{"q":4},"b":3})"},
        WrittenCase{"KeysAsBytes", "{\"\xC3\xA9\":1,\"z\":2,\"A\":3,\"\":4}", "{\"\":4,\"A\":3,\"z\":2,\"\xC3\xA9\":1}"},
        WrittenCase{"EscapedKeyDecoded", R"({"\u0062":1,"a":2,"\u0061":3})", R"({"a":3,"b":1})"},
        WrittenCase{"Numbers", "[1.0,1.50,-0,-0.0,1e2,1E+2,0.0000001,1e21,1e-6,123456789012345678,5e-324]",
                    "[1,1.5,0,0,100,100,1e-7,1e+21,0.000001,123456789012345680,5e-324]"},
        WrittenCase{"HtmlAndSeparators", "\"<a href='x'>&\xE2\x80\xA8\xE2\x80\xA9\"",
                    R"("\u003ca href='x'\u003e\u0026\u2028\u2029")"},
        WrittenCase{"Escapes", R"(["\"\\\/\b\f\n\r\t","\u0000\u001f\u007f","\u00e9\ud83d\ude00"])",
                    "[\"\\\"\\\\/\\b\\f\\n\\r\\t\",\"\\u0000\\u001f\x7f\",\"\xC3\xA9\xF0\x9F\x98\x80\"]"},
        WrittenCase{"InvalidBytes", "[\"a\xFF" "b\xC3\",\"\xF4\x8F\xBC\x80\"]",
                    "[\"a\\ufffdb\\ufffd\",\"\xF4\x8F\xBC\x80\"]"},
        WrittenCase{"LoneSurrogates", R"(["\ud800","x\udc00y","\ud800\u0041","\udbff\udfff"])",
                    "[\"\xEF\xBF\xBD\",\"x\xEF\xBF\xBDy\",\"\xEF\xBF\xBD" "A\",\"\xF4\x8F\xBF\xBF\"]"},
        WrittenCase{"DeepAsAllowed", std::string(1000, '[') + std::string(1000, ']'),
                    std::string(1000, '[') + std::string(1000, ']')},
        WrittenCase{"TooDeep", std::string(1001, '[') + std::string(1001, ']'), std::nullopt},
        WrittenCase{"NumberOverflow", "[1e400]", std::nullopt},
        WrittenCase{"ExponentsAtTheirReach", "[5e-999999999,-0e+000999999999]", "[0,0]"},
        WrittenCase{"ExponentBeyondReach", "[5e-3234567890]", std::nullopt},
        WrittenCase{"PositiveExponentBeyondReach", "[0e1000000000]", std::nullopt},
        WrittenCase{"TrailingText", "{} x", std::nullopt},
        WrittenCase{"NulAfterValue", std::string("1\0", 2), std::nullopt},
        WrittenCase{"BadEscape", R"("\x41")", std::nullopt},
        WrittenCase{"ControlByte", "\"a\x01\"", std::nullopt},
        WrittenCase{"Empty", "", std::nullopt},
        WrittenCase{"HtmlPage", "<html></html>", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tolvane::json
