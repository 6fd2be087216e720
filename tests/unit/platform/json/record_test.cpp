/*
 * Checks how a RecordReader fills plain structs from JSON text. One helper binds each member of a
 * sample struct to a key and decodes the text, and the tests then look at the struct or at the
 * returned Status. A nested record is filled by a callback with a reader of its own. The cases
 * cover null, repeated and oddly spelled keys, the range of integers and the exact wording of type
 * errors.
 */
#include "platform/json/record.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::json {
namespace {

// The member names play no part in the matching; the keys are the strings given to the reader in
// readInner.
struct Inner {
  std::string Name;
  std::int64_t Port = 0;
};

// A record with one field of every kind the reader offers.
struct Sample {
  // A plain string cannot tell a missing member from an empty one, which is what the optional
  // members are for.
  std::string Kind;
  std::optional<std::string> Note;
  std::optional<bool> Flag;
  double Ratio = 0;
  std::int64_t Count = 0;
  std::optional<Value> Extra;
  std::map<std::string, std::string> Tags;
  std::optional<Inner> Child;
};

// Passed to record() as the callback that fills a child. The name "Inner" is what errors show, as
// in Inner.port. It must set only the members present in the node, since a repeated child relies
// on earlier values staying in place.
Status readInner(const Node& n, Inner& in) {
  return RecordReader("Inner").string("name", in.Name).integer("port", in.Port).read(n);
}

// The decoded values land in s through the members bound here, so s has to outlive the call. Each
// test passes a fresh Sample, so what it finds there comes from its own text or from the defaults.
Status decodeSample(std::string_view text, Sample& s) {
  RecordReader r("Sample");
  // Type errors print the key as spelled here, even when the text spells it another way: a bad
  // "Kind" is reported as Sample.kind.
  r.string("kind", s.Kind)
      .optString("note", s.Note)
      .optBool("flag", s.Flag)
      .number("ratio", s.Ratio)
      .integer("count", s.Count)
      .any("extra", s.Extra)
      .stringMap("tags", s.Tags)
      .record<Inner>("child", "Inner", s.Child, readInner);
  // Takes the raw text, so syntax errors and type errors come back through the same Status.
  return decodeRecord(text, r);
}

// The unknown member must be skipped without an error, and a null inside the map keeps its key
// with an empty string.
TEST(RecordReader, ReadsEveryFieldKind) {
  Sample s;
  auto st = decodeSample(
      R"({"kind":"k","note":"n","flag":false,"ratio":0.25,"count":-42,"extra":{"b":[1]},
          "tags":{"X-A":"1","X-B":null},"child":{"name":"c","port":8080},"unknown":[1,2]})",
      s);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(s.Kind, "k");
  EXPECT_EQ(s.Note, "n");
  // An empty optional is not equal to false, so this also proves that the member was seen.
  EXPECT_EQ(s.Flag, false);
  EXPECT_EQ(s.Ratio, 0.25);
  EXPECT_EQ(s.Count, -42);
  ASSERT_TRUE(s.Extra);
  EXPECT_EQ(write(*s.Extra).value_or(""), R"({"b":[1]})");
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // map.
  EXPECT_EQ(s.Tags, (std::map<std::string, std::string>{{"X-A", "1"}, {"X-B", ""}}));
  ASSERT_TRUE(s.Child);
  EXPECT_EQ(s.Child->Name, "c");
  EXPECT_EQ(s.Child->Port, 8080);
}

TEST(RecordReader, KeysMatchWithoutRegardToCaseAndLaterMemberWins) {
  Sample s;
  // "KIND" matches kind without regard to case and comes later, so it wins
  // over the exact spelling; "ſ" (long s) folds to s in "tags".
  auto st = decodeSample(R"({"kind":"first","KIND":"second","NoTe":"x","TAG\u017f":{"a":"b"}})", s);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(s.Kind, "second");
  EXPECT_EQ(s.Note, "x");
  EXPECT_EQ(s.Tags.at("a"), "b");
}

TEST(RecordReader, NullLeavesFieldsAbsentOrEmpty) {
  Sample s;
  auto st = decodeSample(
      R"({"note":"x","note":null,"kind":null,"flag":null,"extra":null,"child":null,"count":null})", s);
  ASSERT_TRUE(st) << st.error();
  // Kind and Count start out as "" and 0, so these checks hold whether null empties a plain field
  // or leaves it alone.
  EXPECT_EQ(s.Kind, "");
  // The earlier "x" is gone: a later null wins like any other later member.
  EXPECT_FALSE(s.Note);
  EXPECT_FALSE(s.Flag);
  EXPECT_FALSE(s.Extra);
  EXPECT_FALSE(s.Child);
  EXPECT_EQ(s.Count, 0);
}

// A null in place of the object counts as success and leaves the defaults.
TEST(RecordReader, TopLevelNullGivesEmptyRecord) {
  Sample s;
  ASSERT_TRUE(decodeSample(" null ", s));
  EXPECT_EQ(s.Kind, "");
  EXPECT_FALSE(s.Extra);
}

struct TypeErrorCase {
  std::string text;
  std::string error;
};

class RecordTypeError : public ::testing::TestWithParam<TypeErrorCase> {};

TEST_P(RecordTypeError, FailsTheWholeRecord) {
  Sample s;
  auto st = decodeSample(GetParam().text, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, GetParam().error);
}

// A number is quoted in the writer's form, not as typed, so 9223372036854775808 appears as
// 9223372036854776000. A bad value inside a map names the map's field but the type of the value,
// and a bad member of the child names Inner, not Sample.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordTypeError,
    ::testing::Values(
        TypeErrorCase{R"({"kind":1})", "json: cannot unmarshal number 1 into field Sample.kind of type string"},
        TypeErrorCase{R"({"Kind":true})", "json: cannot unmarshal bool into field Sample.kind of type string"},
        TypeErrorCase{R"({"flag":"yes"})", "json: cannot unmarshal string into field Sample.flag of type bool"},
        TypeErrorCase{R"({"ratio":"1"})", "json: cannot unmarshal string into field Sample.ratio of type float64"},
        TypeErrorCase{R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field Sample.count of type int64"},
        TypeErrorCase{R"({"count":9223372036854775808})",
                      "json: cannot unmarshal number 9223372036854776000 into field Sample.count of type int64"},
        TypeErrorCase{R"({"tags":["a"]})", "json: cannot unmarshal array into field Sample.tags of type map of strings"},
        TypeErrorCase{R"({"tags":{"a":2}})", "json: cannot unmarshal number 2 into field Sample.tags of type string"},
        TypeErrorCase{R"({"child":"c"})", "json: cannot unmarshal string into field Sample.child of type Inner"},
        TypeErrorCase{R"({"child":{"port":"80"}})", "json: cannot unmarshal string into field Inner.port of type int64"},
        TypeErrorCase{R"("text")", "json: cannot unmarshal string into value of type Sample"},
        TypeErrorCase{R"([{"kind":"k"}])", "json: cannot unmarshal array into value of type Sample"},
        // A type error is reported even when a later member would be fine.
        TypeErrorCase{R"({"kind":[],"kind":"ok"})", "json: cannot unmarshal array into field Sample.kind of type string"}));

struct IntegerCase {
  std::string text;
  std::int64_t value;
};

class RecordInteger : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(RecordInteger, AcceptsWholeNumbersInRange) {
  Sample s;
  auto st = decodeSample(GetParam().text, s);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(s.Count, GetParam().value);
}

// What counts is the value, not the spelling, so 8080.0 and 8.08e3 are whole numbers.
// 9007199254740993 and INT64_MAX have no exact double, so reading them through one would give a
// neighbour or leave the range.
INSTANTIATE_TEST_SUITE_P(Table, RecordInteger,
                         ::testing::Values(IntegerCase{R"({"count":8080})", 8080},
                                           IntegerCase{R"({"count":8080.0})", 8080},
                                           IntegerCase{R"({"count":8.08e3})", 8080},
                                           IntegerCase{R"({"count":-0})", 0},
                                           IntegerCase{R"({"count":9007199254740993})", 9007199254740993},
                                           IntegerCase{R"({"count":9223372036854775807})", INT64_MAX},
                                           IntegerCase{R"({"count":-9223372036854775808})", INT64_MIN}));

// The object itself is complete and valid; the text after it is enough to fail the decoding.
TEST(RecordReader, SyntaxErrorsComeBackAsErrors) {
  Sample s;
  auto st = decodeSample(R"({"kind":"k"} trailing)", s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("expected end of input"), std::string::npos) << st.error();
}

// In a parsed Value the later member replaces the earlier one, but here it is laid over it: the
// second child adds Port and keeps Name, and the second tags adds y and changes x from 1 to 3.
TEST(RecordReader, RepeatedNestedRecordAndMapMerge) {
  Sample s;
  auto st = decodeSample(
      R"({"child":{"name":"a"},"child":{"port":1},"tags":{"x":"1"},"tags":{"y":"2","x":"3"}})", s);
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(s.Child);
  EXPECT_EQ(s.Child->Name, "a");
  EXPECT_EQ(s.Child->Port, 1);
  EXPECT_EQ(s.Tags, (std::map<std::string, std::string>{{"x", "3"}, {"y", "2"}}));
}

}  // namespace
}  // namespace tolvane::json
