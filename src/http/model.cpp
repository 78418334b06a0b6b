#include "http/model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/json_parse.hpp"
#include "core/number_parse.hpp"
#include "core/unicode.hpp"
#include "http/plain_object.hpp"

namespace ostrelo::http {
namespace {

// A refusal stays small whatever the body held: it lists the first errors only and
// echoes a short prefix of each refused input.
constexpr std::size_t kMaxErrors = 20;
// Shared by the whole echo of one input, nested values included; each error entry starts with a
// fresh budget.
constexpr std::size_t kEchoBudgetBytes = 200;
constexpr std::size_t kEchoStringCodePoints = 100;

// A prefix of the value that spends at most about `budget` bytes of text: strings are
// cut, lists and objects keep their first elements while the budget lasts.
Json echo_within(const Json& value, std::size_t& budget) {
  // Clamped at zero: the budget is unsigned, and a plain subtraction past zero would wrap to a
  // huge allowance.
  const auto spend = [&budget](std::size_t bytes) { budget -= std::min(budget, bytes); };
  if (value.is_string()) {
    const std::string_view text = value.get_ref<const std::string&>();
    std::string_view kept = unicode::first_code_points(text, kEchoStringCodePoints);
    // Halves by code points, so no character is split. With 200 bytes left, 100 characters of 4
    // bytes (400 bytes) become 50 (200 bytes), which fits. A single character that does not fit is
    // halved to none, which ends the loop.
    while (kept.size() > budget && !kept.empty()) {
      kept = unicode::first_code_points(kept, unicode::code_point_count(kept) / 2);
    }
    spend(kept.size() + 2);
    return Json(std::string(kept));
  }
  if (value.is_array()) {
    Json out = Json::array();
    spend(2);
    for (const Json& element : value) {
      if (budget == 0) break;
      out.push_back(echo_within(element, budget));
    }
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    spend(2);
    for (const auto& [name, member] : value.items()) {
      if (budget == 0) break;
      // Charges the full name even when the echoed one is cut. A very long name can thus use up
      // the budget, and a string after it is echoed as empty.
      spend(name.size() + 3);
      out[unicode::first_code_points(name, kEchoStringCodePoints)] = echo_within(member, budget);
    }
    return out;
  }
  // Numbers, booleans and null are charged a flat 8 bytes and copied whole, since they cannot be
  // cut.
  spend(8);
  return value;
}

Json echo_of(const Json& input) {
  std::size_t budget = kEchoBudgetBytes;
  return echo_within(input, budget);
}

Json error_entry(std::string_view type, Json location, std::string_view message,
                 const Json& input) {
  Json entry = Json::object();
  entry["type"] = type;
  entry["loc"] = std::move(location);
  entry["msg"] = message;
  entry["input"] = echo_of(input);
  return entry;
}

bool is_full(const Json& errors) { return errors.size() >= kMaxErrors; }

// Entries past the limit are dropped silently, so callers may go on reporting without checking
// first.
void add_error(Json& errors, Json entry) {
  if (!is_full(errors)) errors.push_back(std::move(entry));
}

// Works on a copy, so the caller's location stays as it is and can be extended again for the next
// field or element.
Json append_location(const Json& location, const Json& step) {
  Json extended = location;
  extended.push_back(step);
  return extended;
}

std::optional<bool> parse_bool_word(std::string_view text) {
  const std::string lower = unicode::ascii_lower(text);
  for (const char* word : {"1", "on", "t", "true", "y", "yes"}) {
    if (lower == word) return true;
  }
  for (const char* word : {"0", "off", "f", "false", "n", "no"}) {
    if (lower == word) return false;
  }
  return std::nullopt;
}

// What validation takes from its input: a copy of a value it may only read, or the value
// itself from a parsed body that is dropped afterwards, so that a large body is not held
// twice. `In` is const Json or Json.
template <typename In>
Json take(In& value) {
  if constexpr (std::is_const_v<In>) {
    return value;
  } else {
    return std::move(value);
  }
}

template <typename In>
Json validate_object(const Model& model, In& input, const Json& location);

// The result is stored as a double whatever the input was: 3 and a string that parses as 3 both
// become 3.0. A JSON boolean is not a number here and gets float_type.
std::optional<Json> coerce_number(const Field& field, const Json& value, const Json& location,
                                  Json& errors) {
  std::optional<double> number;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    number = parse_double(value.get_ref<const std::string&>());
    if (!number) {
      add_error(errors, error_entry("float_parsing", location,
                                    "Input should be a valid number, unable to parse string as a number",
                                    value));
      return std::nullopt;
    }
  } else {
    add_error(errors, error_entry("float_type", location, "Input should be a valid number", value));
    return std::nullopt;
  }
  if (field.finite && !std::isfinite(*number)) {
    add_error(errors, error_entry("finite_number", location, "Input should be a finite number", value));
    return std::nullopt;
  }
  return Json(*number);
}

std::optional<Json> coerce_integer(const Json& value, const Json& location, Json& errors) {
  if (value.is_number_integer()) {
    // Parsed non-negative integers are held unsigned, so the upper bound is checked before the
    // signed conversion, which would turn larger ones negative: 9223372036854775807 passes,
    // 9223372036854775808 is refused.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      add_error(errors, error_entry("int_parsing_size", location,
                                   "Unable to parse input string as an integer, exceed maximum size",
                                   value));
      return std::nullopt;
    }
    return Json(value.get<std::int64_t>());
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Accepts 3.0 as 3 and refuses 3.5. The bound lies just below 2^63 (about 9.22e18), because
    // casting a double outside the int64 range is undefined; whole numbers beyond it get the same
    // error as fractions.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      return Json(static_cast<std::int64_t>(d));
    }
    add_error(errors, error_entry("int_from_float", location,
                                 "Input should be a valid integer, got a number with a fractional part",
                                 value));
    return std::nullopt;
  }
  if (value.is_string()) {
    if (auto parsed = parse_int(value.get_ref<const std::string&>())) return Json(*parsed);
    add_error(errors, error_entry("int_parsing", location,
                                 "Input should be a valid integer, unable to parse string as an integer",
                                 value));
    return std::nullopt;
  }
  add_error(errors, error_entry("int_type", location, "Input should be a valid integer", value));
  return std::nullopt;
}

std::optional<Json> coerce_boolean(const Json& value, const Json& location, Json& errors) {
  if (value.is_boolean()) return value;
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // Other integers, such as 2, fall through to bool_type at the end, as do floats, 1.0 included.
    if (n == 0 || n == 1) return Json(n == 1);
  }
  if (value.is_string()) {
    if (auto parsed = parse_bool_word(value.get_ref<const std::string&>())) return Json(*parsed);
    add_error(errors, error_entry("bool_parsing", location,
                                 "Input should be a valid boolean, unable to interpret input",
                                 value));
    return std::nullopt;
  }
  add_error(errors, error_entry("bool_type", location, "Input should be a valid boolean", value));
  return std::nullopt;
}

// A list whose elements fit the field's element model. Elements of a list that is taken
// are validated where they lie, so that no second list is built beside it.
template <typename In>
std::optional<Json> coerce_list(const Field& field, In& value, const Json& location, Json& errors) {
  if (!value.is_array()) {
    add_error(errors, error_entry("list_type", location, "Input should be a valid list", value));
    return std::nullopt;
  }
  if (!field.items) return take(value);
  Json out = std::is_const_v<In> ? Json::array() : Json();
  bool ok = true;
  for (std::size_t i = 0; i < value.size() && !is_full(errors); ++i) {
    try {
      Json element = validate_object(*field.items, value[i], append_location(location, i));
      if constexpr (std::is_const_v<In>) {
        out.push_back(std::move(element));
      } else {
        value[i] = std::move(element);
      }
    } catch (const ValidationError& nested) {
      for (const auto& entry : nested.errors()) add_error(errors, entry);
      ok = false;
    }
  }
  if (!ok) return std::nullopt;
  if constexpr (std::is_const_v<In>) {
    return out;
  } else {
    return std::move(value);
  }
}

// A string of the field's type, within the field's length; appends an error otherwise.
template <typename In>
std::optional<Json> checked_string(const Field& field, In& value, const Json& location, Json& errors) {
  if (!value.is_string()) {
    add_error(errors, error_entry("string_type", location, "Input should be a valid string", value));
    return std::nullopt;
  }
  const std::string& text = std::as_const(value).template get_ref<const std::string&>();
  if (field.max_bytes && text.size() > *field.max_bytes) {
    Json entry = error_entry("string_too_long", location,
                             "String should have at most " + std::to_string(*field.max_bytes) + " bytes", value);
    entry["ctx"] = Json{{"max_bytes", *field.max_bytes}};
    add_error(errors, std::move(entry));
    return std::nullopt;
  }
  return take(value);
}

// Converts one value to the field's type, or appends an error and returns nothing.
template <typename In>
std::optional<Json> coerce(const Field& field, In& value, const Json& location, Json& errors) {
  if (value.is_null() && field.nullable) return Json(nullptr);
  switch (field.type) {
    case FieldType::string: return checked_string(field, value, location, errors);
    case FieldType::number: return coerce_number(field, value, location, errors);
    case FieldType::integer: return coerce_integer(value, location, errors);
    case FieldType::boolean: return coerce_boolean(value, location, errors);
    case FieldType::list: return coerce_list(field, value, location, errors);
    case FieldType::any: return take(value);
  }
  return std::nullopt;
}

bool misses_a_required_member(const Model& model, const Json& input) {
  return std::any_of(model.fields.begin(), model.fields.end(), [&input](const Field& field) {
    return !field.default_value && !input.contains(field.name);
  });
}

// Checks each declared member of `input`; a missing one reports `missing_input`.
template <typename In>
Json validate_members(const Model& model, In& input, const Json& location, const Json& missing_input) {
  if constexpr (!std::is_const_v<In>) {
    // The refusal of a missing member shows the whole input: nothing is taken from it then.
    if (misses_a_required_member(model, input)) {
      return validate_members(model, std::as_const(input), location, missing_input);
    }
  }
  Json errors = Json::array();
  Json out = Json::object();
  for (const Field& field : model.fields) {
    auto found = input.find(field.name);
    if (found == input.end()) {
      if (field.default_value) {
        out[field.name] = *field.default_value;
      } else {
        add_error(errors, error_entry("missing", append_location(location, field.name),
                                      "Field required", missing_input));
      }
      continue;
    }
    // A string where a string belongs, the most common case by far, is taken as it is
    // without building the location that only an error would name.
    if (field.type == FieldType::string && found->is_string() && !field.max_bytes) {
      out[field.name] = take(*found);
      continue;
    }
    if (auto value = coerce(field, *found, append_location(location, field.name), errors)) {
      out[field.name] = std::move(*value);
    }
  }
  if (!errors.empty()) throw ValidationError(std::move(errors));
  return out;
}

// The value of a declared member of a plain body converted to the field's type, or
// nothing when it does not fit.
std::optional<Json> converted_plain_value(const Field& field, const PlainValue& value) {
  static const Json kUnnamed = Json::array();  // only an error would name the member
  Json errors;
  const Json input = value.to_json();
  auto converted = coerce(field, input, kUnnamed, errors);
  if (!errors.empty()) return std::nullopt;
  return converted;
}

[[noreturn]] void throw_misuse(std::string_view name, std::string_view what) {
  throw std::logic_error("body member \"" + std::string(name) + "\" is not " + std::string(what));
}

}  // namespace

// Shares ownership of the element model. With a null one, coerce_list takes the elements
// unchecked.
Field list_field(std::string name, std::shared_ptr<const Model> items) {
  Field result = field(std::move(name), FieldType::list);
  result.items = std::move(items);
  return result;
}

ValidationError::ValidationError(Json errors)
    : std::runtime_error("request validation failed"), errors_(std::move(errors)) {}

namespace {

template <typename In>
Json validate_object(const Model& model, In& input, const Json& location) {
  if (!input.is_object()) {
    throw ValidationError(Json::array({error_entry(
        "model_attributes_type", location,
        "Input should be a valid dictionary or object to extract fields from", input)}));
  }
  return validate_members(model, input, location, input);
}

}  // namespace

Json validate_json(const Model& model, const Json& input, const Json& location) {
  return validate_object(model, input, location);
}

Json validate_json(const Model& model, Json&& input, const Json& location) {
  return validate_object(model, input, location);
}

// A plain body that fits the model is kept as read. Anything else is left to the
// general reader, which names every error, so both ways give the same answer.
bool ValidatedBody::keep_plain(const Model& model, std::string_view body_text) {
  input_.members.clear();
  slots_.clear();
  if (model.fields.size() > PlainObject::kMaxMembers) return false;
  if (!read_plain_object(body_text, input_)) return false;
  for (const Field& field : model.fields) {
    Slot& kept = slots_.emplace_back();
    const PlainMember* member = input_.find(field.name);
    if (member == nullptr) {
      if (!field.default_value) return false;
      kept.source = Slot::Source::model_default;
      kept.model_default = &*field.default_value;
    } else if (field.type == FieldType::string && member->value.kind == PlainValue::Kind::string) {
      // A string of a bounded field whose text, escapes and all, is longer than the bound
      // is left to the general reader, which measures it as decoded.
      if (field.max_bytes && member->value.text.size() > *field.max_bytes) return false;
      kept.source = Slot::Source::member;
      kept.member = static_cast<std::uint8_t>(member - input_.members.data());
    } else if (auto converted = converted_plain_value(field, member->value)) {
      kept.converted = std::move(*converted);
    } else {
      return false;
    }
  }
  model_ = &model;
  return true;
}

// Exactly one pointer of the returned Value is set: text for a string kept as read, json for
// everything else. Both point into this body or its model, so they must not outlive them. A name
// the model lacks is a caller's mistake and throws std::logic_error.
ValidatedBody::Value ValidatedBody::member(std::string_view name) const {
  if (model_ == nullptr) {
    auto found = tree_.find(name);
    if (found == tree_.end()) throw_misuse(name, "declared");
    return {nullptr, &*found};
  }
  // Slot i belongs to field i, as keep_plain adds one slot per field in the model's order.
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (model_->fields[i].name == name) return value_of(slots_[i]);
  }
  throw_misuse(name, "declared");
}

ValidatedBody::Value ValidatedBody::value_of(const Slot& kept) const {
  switch (kept.source) {
    case Slot::Source::member: return {&input_.members[kept.member].value, nullptr};
    case Slot::Source::model_default: return {nullptr, kept.model_default};
    case Slot::Source::converted: break;
  }
  return {nullptr, &kept.converted};
}

std::optional<std::string> ValidatedBody::optional_string(std::string_view name) const {
  const Value value = member(name);
  if (value.text != nullptr) return value.text->string();
  // Null gives nullopt, which string() would refuse as misuse; a field declared nullable should
  // therefore be read through this method.
  if (value.json->is_null()) return std::nullopt;
  if (!value.json->is_string()) throw_misuse(name, "a string");
  return value.json->get<std::string>();
}

std::string ValidatedBody::string(std::string_view name) const {
  const Value value = member(name);
  if (value.text != nullptr) return value.text->string();
  if (!value.json->is_string()) throw_misuse(name, "a string");
  return value.json->get<std::string>();
}

double ValidatedBody::number(std::string_view name) const {
  const Json* value = member(name).json;
  // A null pointer here means the member is a string kept as read, which is misuse like any other
  // wrong type. Integers are accepted and widened to double.
  if (value == nullptr || !value->is_number()) throw_misuse(name, "a number");
  return value->get<double>();
}

std::int64_t ValidatedBody::integer(std::string_view name) const {
  const Json* value = member(name).json;
  if (value == nullptr || !value->is_number_integer()) throw_misuse(name, "an integer");
  return value->get<std::int64_t>();
}

bool ValidatedBody::boolean(std::string_view name) const {
  const Json* value = member(name).json;
  if (value == nullptr || !value->is_boolean()) throw_misuse(name, "a boolean");
  return value->get<bool>();
}

Json& ValidatedBody::json() {
  // Once the tree exists it is returned as it stands, so changes made through the reference remain
  // and are seen by member() as well.
  if (model_ == nullptr) return tree_;
  Json tree = Json::object();
  auto& members = tree.get_ref<Json::object_t&>();
  members.reserve(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Value value = value_of(slots_[i]);
    // Appends without looking for an equal name, so the model's field names must be distinct.
    members.emplace_back(model_->fields[i].name, value.text != nullptr ? value.text->to_json() : *value.json);
  }
  // The state changes after the whole tree is built, so an exception while building leaves the
  // slot form usable. Clearing model_ is what switches member() over to tree_.
  tree_ = std::move(tree);
  model_ = nullptr;
  return tree_;
}

namespace {

// What the tree of a body usually takes, counted as the reader counts it, for each byte of
// its text: about this much for a cue list, the largest body the extension sends.
constexpr std::size_t kExpectedTreeFactor = 9;

// The validated object of any body, read by the general reader, which names every error.
// The parsed tree is dropped once validated: the validated object takes its values.
Json read_tree(const Model& model, std::string_view body_text, json_parse::MemoryBudget* memory) {
  const Json location = Json::array({"body"});
  if (body_text.empty()) {
    throw ValidationError(Json::array(
        {error_entry("missing", location, "Field required", nullptr)}));
  }
  const auto json_invalid = [](std::size_t position, const char* reason) {
    Json entry = error_entry("json_invalid", Json::array({"body", position}),
                             "JSON decode error", Json::object());
    entry["ctx"] = Json{{"error", reason}};
    return ValidationError(Json::array({entry}));
  };
  json_parse::Limits limits;
  limits.memory = memory;
  limits.memory_expected = body_text.size() * kExpectedTreeFactor;
  Json parsed;
  try {
    parsed = json_parse::parse(body_text, limits);
  } catch (const json_parse::ParseError& e) {
    throw json_invalid(e.position(), e.what());
  }
  return validate_object(model, parsed, location);
}

}  // namespace

void ValidatedBody::read(const Model& model, std::string_view body_text, json_parse::MemoryBudget* memory) {
  model_ = nullptr;
  tree_ = nullptr;
  if (!keep_plain(model, body_text)) tree_ = read_tree(model, body_text, memory);
}

// The result may hold views of body_text, so the text must outlive it.
ValidatedBody validate_body(const Model& model, std::string_view body_text) {
  ValidatedBody body;
  body.read(model, body_text);
  return body;
}

Json validate_query(const Model& model,
                    const std::vector<std::pair<std::string, std::string>>& query) {
  Json input = Json::object();
  for (const auto& [name, value] : query) {
    // For a=1&a=2 the value is "1". Every value enters as a string and coerce converts it, so "5"
    // fits an integer field, while a list field given in the query is refused.
    if (!input.contains(name)) input[name] = value;  // the first occurrence counts
  }
  return validate_members(model, input, Json::array({"query"}), nullptr);
}

}  // namespace ostrelo::http
