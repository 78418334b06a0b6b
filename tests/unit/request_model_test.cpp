#include "http/model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_text.hpp"

namespace ostrelo::http {
namespace {

Model line_model() {
  Model model;
  model.fields = {
      field("text", FieldType::string),
      field("count", FieldType::integer).with_default(0),
      field("rate", FieldType::number).with_default(1.0),
      field("flag", FieldType::boolean).with_default(true),
      field("note", FieldType::string).or_null().with_default(nullptr),
  };
  return model;
}

std::string with_text(std::string_view members) {
  return R"({"text":"a",)" + std::string(members) + "}";
}

std::string many_members(std::size_t count) {
  std::string body = R"({"text":"many")";
  for (std::size_t i = 0; i < count; ++i) body += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  return body + "}";
}

struct BodyCase {
  const char* name;
  std::string body;
  // The validated object as compact JSON, or the type of the first error.
  std::string expected;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

std::string outcome(std::string_view body) {
  try {
    return json_text::dump_compact(validate_body(line_model(), body).json());
  } catch (const ValidationError& e) {
    return "error " + e.errors().at(0).at("type").get<std::string>();
  }
}

class RequestBody : public testing::TestWithParam<BodyCase> {};

// Flat bodies of plain members, the usual request, and everything around them: each
// gives the same validated object or refusal whichever way it is read.
TEST_P(RequestBody, GivesTheValidatedObjectOrTheFirstError) {
  EXPECT_EQ(outcome(GetParam().body), GetParam().expected);
}

const std::string kDefaults = R"("count":0,"rate":1.0,"flag":true,"note":null})";

INSTANTIATE_TEST_SUITE_P(
    Bodies, RequestBody,
    testing::Values(
        BodyCase{"only_required", R"({"text":"hi"})", R"({"text":"hi",)" + kDefaults},
        BodyCase{"every_member_spaced",
                 " \r\n{ \"flag\" : false ,\t\"count\" : 3, \"rate\": 1.5, \"text\":\"b\", \"note\":\"n\" }\n ",
                 R"({"text":"b","count":3,"rate":1.5,"flag":false,"note":"n"})"},
        BodyCase{"short_escapes", R"({"text":"l1\nl2 \"q\" \\ \/ \t\b\f\r"})",
                 R"({"text":"l1\nl2 \"q\" \\ / \t\b\f\r",)" + kDefaults},
        BodyCase{"unicode_escapes", R"({"text":"\u00e9\ud83d\ude00"})", "{\"text\":\"é😀\"," + kDefaults},
        BodyCase{"raw_utf8", "{\"text\":\"字幕 é 😀\"}", "{\"text\":\"字幕 é 😀\"," + kDefaults},
        BodyCase{"raw_replacement_character", "{\"text\":\"\xEF\xBF\xBD\"}", "{\"text\":\"\xEF\xBF\xBD\"," + kDefaults},
        BodyCase{"last_of_a_name_twice", R"({"text":"first","count":1,"text":"last"})",
                 R"({"text":"last","count":1,"rate":1.0,"flag":true,"note":null})"},
        BodyCase{"undeclared_members_dropped", with_text(R"("extra":{"deep":[1,{"x":2}]},"n":null)"),
                 R"({"text":"a",)" + kDefaults},
        BodyCase{"more_members_than_a_model_has", many_members(40), R"({"text":"many",)" + kDefaults},
        BodyCase{"negative_zero", with_text(R"("count":-0)"), R"({"text":"a","count":0,"rate":1.0,"flag":true,"note":null})"},
        BodyCase{"integer_text", with_text(R"("count":"12")"), R"({"text":"a","count":12,"rate":1.0,"flag":true,"note":null})"},
        BodyCase{"integral_float", with_text(R"("count":2.0)"), R"({"text":"a","count":2,"rate":1.0,"flag":true,"note":null})"},
        BodyCase{"largest_integer", with_text(R"("count":9223372036854775807)"),
                 R"({"text":"a","count":9223372036854775807,"rate":1.0,"flag":true,"note":null})"},
        BodyCase{"smallest_integer", with_text(R"("count":-9223372036854775808)"),
                 R"({"text":"a","count":-9223372036854775808,"rate":1.0,"flag":true,"note":null})"},
        BodyCase{"integer_beyond_signed", with_text(R"("count":18446744073709551615)"), "error int_parsing_size"},
        BodyCase{"integer_beyond_unsigned", with_text(R"("count":18446744073709551616)"), "error int_from_float"},
        BodyCase{"fraction_for_integer", with_text(R"("count":2.5)"), "error int_from_float"},
        BodyCase{"exponent", with_text(R"("rate":1E2)"), R"({"text":"a","count":0,"rate":100.0,"flag":true,"note":null})"},
        BodyCase{"signed_exponent", with_text(R"("rate":-25e-1)"), R"({"text":"a","count":0,"rate":-2.5,"flag":true,"note":null})"},
        BodyCase{"number_text", with_text(R"("rate":"0.5")"), R"({"text":"a","count":0,"rate":0.5,"flag":true,"note":null})"},
        BodyCase{"integer_for_number", with_text(R"("rate":2)"), R"({"text":"a","count":0,"rate":2.0,"flag":true,"note":null})"},
        BodyCase{"boolean_from_zero", with_text(R"("flag":0)"), R"({"text":"a","count":0,"rate":1.0,"flag":false,"note":null})"},
        BodyCase{"boolean_word", with_text(R"("flag":"off")"), R"({"text":"a","count":0,"rate":1.0,"flag":false,"note":null})"},
        BodyCase{"null_for_boolean", with_text(R"("flag":null)"), "error bool_type"},
        BodyCase{"number_for_string", with_text(R"("note":5)"), "error string_type"},
        BodyCase{"null_for_required_string", R"({"text":null})", "error string_type"},
        BodyCase{"text_missing", R"({"count":1})", "error missing"},
        BodyCase{"empty_object", "{}", "error missing"},
        BodyCase{"not_an_object", R"(["text"])", "error model_attributes_type"},
        BodyCase{"byte_order_mark", "\xEF\xBB\xBF{\"text\":\"a\"}", R"({"text":"a",)" + kDefaults},
        BodyCase{"overlong_encoding", "{\"text\":\"\xC0\x80\"}", "error json_invalid"},
        BodyCase{"encoded_surrogate", "{\"text\":\"\xED\xA0\x80\"}", "error json_invalid"},
        BodyCase{"beyond_unicode", "{\"text\":\"\xF4\x90\x80\x80\"}", "error json_invalid"},
        BodyCase{"cut_sequence", "{\"text\":\"\xE5\xAD\"}", "error json_invalid"},
        BodyCase{"raw_control_character", "{\"text\":\"a\x01\"}", "error json_invalid"},
        BodyCase{"unknown_escape", R"({"text":"\x41"})", "error json_invalid"},
        BodyCase{"lone_surrogate_escape", R"({"text":"\ud83d"})", "error json_invalid"},
        BodyCase{"leading_zero", with_text(R"("count":01)"), "error json_invalid"},
        BodyCase{"bare_minus", with_text(R"("count":-)"), "error json_invalid"},
        BodyCase{"fraction_without_digits", with_text(R"("rate":1.)"), "error json_invalid"},
        BodyCase{"trailing_comma", R"({"text":"a",})", "error json_invalid"},
        BodyCase{"text_after_the_object", R"({"text":"a"} {})", "error json_invalid"},
        BodyCase{"unterminated_string", R"({"text":"a)", "error json_invalid"},
        BodyCase{"misspelt_literal", with_text(R"("flag":tru)"), "error json_invalid"}),
    [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// The members of line_model() as a handler reads them.
struct LineMembers {
  std::string text;
  std::int64_t count = 0;
  double rate = 0;
  bool flag = false;
  std::optional<std::string> note;

  bool operator==(const LineMembers&) const = default;
};

void PrintTo(const LineMembers& m, std::ostream* os) {
  *os << "{" << m.text << ", " << m.count << ", " << m.rate << ", " << m.flag << ", "
      << m.note.value_or("(null)") << "}";
}

LineMembers read_members(const ValidatedBody& body) {
  return LineMembers{body.string("text"), body.integer("count"), body.number("rate"),
                     body.boolean("flag"), body.optional_string("note")};
}

struct MembersCase {
  const char* name;
  std::string body;
  LineMembers expected;
};

void PrintTo(const MembersCase& c, std::ostream* os) { *os << c.name; }

class BodyMembers : public testing::TestWithParam<MembersCase> {};

// A handler reads the same members whether the body was kept as read (a flat object) or
// as a tree (any other body, and every large one), and whether or not the tree of a kept
// body was asked for before.
TEST_P(BodyMembers, ReadTheSameKeptAsReadOrAsATree) {
  const Model model = line_model();
  const MembersCase& c = GetParam();
  EXPECT_EQ(read_members(validate_body(model, c.body)), c.expected);
  ValidatedBody tree_asked = validate_body(model, c.body);
  const Json tree = tree_asked.json();
  EXPECT_EQ(read_members(tree_asked), c.expected);
  EXPECT_EQ(read_members(ValidatedBody(tree)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyMembers,
    testing::Values(
        MembersCase{"defaults", R"({"text":"hi"})", {"hi", 0, 1.0, true, std::nullopt}},
        MembersCase{"every_member", R"({"note":"n","flag":false,"rate":1.5,"count":3,"text":"b"})",
                    {"b", 3, 1.5, false, "n"}},
        MembersCase{"escapes_undone", R"({"text":"l1\nl2 \"q\" \\ \/","note":"\t"})",
                    {"l1\nl2 \"q\" \\ /", 0, 1.0, true, "\t"}},
        MembersCase{"converted_from_text", R"({"text":"a","count":"12","rate":"0.5","flag":"off"})",
                    {"a", 12, 0.5, false, std::nullopt}},
        MembersCase{"converted_from_numbers", R"({"text":"a","count":2.0,"rate":2,"flag":1})",
                    {"a", 2, 2.0, true, std::nullopt}},
        MembersCase{"null_note", R"({"text":"a","note":null})", {"a", 0, 1.0, true, std::nullopt}},
        MembersCase{"nested_member_read_as_a_tree", R"({"text":"\u00e9","x":{"y":[1]},"count":7})",
                    {"é", 7, 1.0, true, std::nullopt}}),
    [](const testing::TestParamInfo<MembersCase>& info) { return std::string(info.param.name); });

struct AnyCase {
  const char* name;
  std::string body;
  Json value;
};

void PrintTo(const AnyCase& c, std::ostream* os) { *os << c.name; }

class AnyMember : public testing::TestWithParam<AnyCase> {};

// A member of any kind is the value as sent, whichever reader reads the body; an absent
// one is its default.
TEST_P(AnyMember, IsTheValueAsSentOrItsDefault) {
  Model model;
  model.fields = {field("id", FieldType::any).with_default("")};
  EXPECT_EQ(validate_body(model, GetParam().body).json().at("id"), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, AnyMember,
    testing::Values(AnyCase{"absent", R"({"other":1})", ""}, AnyCase{"text", R"({"id":"a\nb"})", "a\nb"},
                    AnyCase{"null", R"({"id":null})", nullptr}, AnyCase{"false", R"({"id":false})", false},
                    AnyCase{"zero", R"({"id":0})", 0}, AnyCase{"fraction", R"({"id":0.5})", 0.5},
                    AnyCase{"list", R"({"id":["a",1]})", Json::array({"a", 1})},
                    AnyCase{"object", R"({"id":{"k":[]}})", Json{{"k", Json::array()}}}),
    [](const testing::TestParamInfo<AnyCase>& info) { return std::string(info.param.name); });

struct BoundedCase {
  const char* name;
  std::string body;
  std::optional<std::string> text;  // nothing: refused as too long
};

void PrintTo(const BoundedCase& c, std::ostream* os) { *os << c.name; }

class BoundedString : public testing::TestWithParam<BoundedCase> {};

// A bound counts the bytes of the string as decoded, whether the body is read flat or as
// a tree, and a refusal names the bound.
TEST_P(BoundedString, IsRefusedOnlyBeyondItsBytes) {
  Model model;
  model.fields = {field("text", FieldType::string).at_most_bytes(4)};
  const BoundedCase& c = GetParam();
  try {
    const ValidatedBody body = validate_body(model, c.body);
    ASSERT_TRUE(c.text) << "accepted " << body.string("text");
    EXPECT_EQ(body.string("text"), *c.text);
  } catch (const ValidationError& e) {
    ASSERT_FALSE(c.text) << json_text::dump_compact(e.errors());
    const Json& error = e.errors().at(0);
    EXPECT_EQ(error["type"], "string_too_long");
    EXPECT_EQ(error["loc"], Json::array({"body", "text"}));
    EXPECT_EQ(error["msg"], "String should have at most 4 bytes");
    EXPECT_EQ(error["ctx"], Json({{"max_bytes", 4}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BoundedString,
    testing::Values(
        BoundedCase{"at_the_bound", R"({"text":"abcd"})", "abcd"},
        BoundedCase{"one_byte_beyond", R"({"text":"abcde"})", std::nullopt},
        BoundedCase{"empty", R"({"text":""})", ""},
        BoundedCase{"one_ideograph", "{\"text\":\"字\"}", "字"},
        BoundedCase{"two_ideographs", "{\"text\":\"字字\"}", std::nullopt},
        BoundedCase{"escapes_longer_than_what_they_stand_for", R"({"text":"\u00e9\u00e9"})", "éé"},
        BoundedCase{"escaped_quote_at_the_bound", R"({"text":"ab\"c"})", "ab\"c"},
        BoundedCase{"escapes_beyond", R"({"text":"\n\n\n\n\n"})", std::nullopt},
        BoundedCase{"read_as_a_tree", R"({"text":"abcde","x":[1]})", std::nullopt},
        BoundedCase{"read_as_a_tree_within", R"({"text":"abc","x":[1]})", "abc"}),
    [](const testing::TestParamInfo<BoundedCase>& info) { return std::string(info.param.name); });

// Reading a member the model does not declare, or as another type, is the handler's
// fault: it is reported, never answered with a made-up value.
TEST(BodyMembers, ReadingAnUndeclaredMemberOrAnotherTypeIsAFault) {
  const Model model = line_model();
  ValidatedBody kept = validate_body(model, R"({"text":"a","undeclared":"u"})");
  ValidatedBody tree(validate_body(model, R"({"text":"a"})").json());
  for (const ValidatedBody* body : {&kept, &tree}) {
    EXPECT_THROW(body->string("undeclared"), std::logic_error);
    EXPECT_THROW(body->integer("text"), std::logic_error);
    EXPECT_THROW(body->string("count"), std::logic_error);
    EXPECT_THROW(body->string("note"), std::logic_error);  // null
    EXPECT_THROW(body->boolean("rate"), std::logic_error);
  }
  EXPECT_THROW(ValidatedBody().string("text"), std::logic_error);
}

}  // namespace
}  // namespace ostrelo::http
