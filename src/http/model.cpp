#include "http/model.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/unicode.hpp"

namespace ostrelo::http {
namespace {

Json error_entry(std::string_view type, Json location, std::string_view message,
                 const Json& input) {
  Json entry = Json::object();
  entry["type"] = type;
  entry["loc"] = std::move(location);
  entry["msg"] = message;
  entry["input"] = input;
  return entry;
}

Json append_location(const Json& location, const Json& step) {
  Json extended = location;
  extended.push_back(step);
  return extended;
}

std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  const auto* begin = text.data();
  const auto* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t value = 0;
  const auto* begin = text.data();
  const auto* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return value;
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

// Converts one value to the field's type, or appends an error and returns nothing.
std::optional<Json> coerce(const Field& field, const Json& value, const Json& location,
                           Json& errors);

std::optional<Json> coerce_number(const Json& value, const Json& location, Json& errors) {
  if (value.is_number()) return Json(value.get<double>());
  if (value.is_string()) {
    if (auto parsed = parse_double(value.get_ref<const std::string&>())) return Json(*parsed);
    errors.push_back(error_entry("float_parsing", location,
                                 "Input should be a valid number, unable to parse string as a number",
                                 value));
    return std::nullopt;
  }
  errors.push_back(error_entry("float_type", location, "Input should be a valid number", value));
  return std::nullopt;
}

std::optional<Json> coerce_integer(const Json& value, const Json& location, Json& errors) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      errors.push_back(error_entry("int_parsing_size", location,
                                   "Unable to parse input string as an integer, exceed maximum size",
                                   value));
      return std::nullopt;
    }
    return Json(value.get<std::int64_t>());
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      return Json(static_cast<std::int64_t>(d));
    }
    errors.push_back(error_entry("int_from_float", location,
                                 "Input should be a valid integer, got a number with a fractional part",
                                 value));
    return std::nullopt;
  }
  if (value.is_string()) {
    if (auto parsed = parse_int(value.get_ref<const std::string&>())) return Json(*parsed);
    errors.push_back(error_entry("int_parsing", location,
                                 "Input should be a valid integer, unable to parse string as an integer",
                                 value));
    return std::nullopt;
  }
  errors.push_back(error_entry("int_type", location, "Input should be a valid integer", value));
  return std::nullopt;
}

std::optional<Json> coerce_boolean(const Json& value, const Json& location, Json& errors) {
  if (value.is_boolean()) return value;
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n == 0 || n == 1) return Json(n == 1);
  }
  if (value.is_string()) {
    if (auto parsed = parse_bool_word(value.get_ref<const std::string&>())) return Json(*parsed);
    errors.push_back(error_entry("bool_parsing", location,
                                 "Input should be a valid boolean, unable to interpret input",
                                 value));
    return std::nullopt;
  }
  errors.push_back(error_entry("bool_type", location, "Input should be a valid boolean", value));
  return std::nullopt;
}

std::optional<Json> coerce_list(const Field& field, const Json& value, const Json& location,
                                Json& errors) {
  if (!value.is_array()) {
    errors.push_back(error_entry("list_type", location, "Input should be a valid list", value));
    return std::nullopt;
  }
  Json out = Json::array();
  bool ok = true;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json element_location = append_location(location, i);
    try {
      out.push_back(field.items ? validate_json(*field.items, value[i], element_location)
                                : value[i]);
    } catch (const ValidationError& nested) {
      for (const auto& entry : nested.errors()) errors.push_back(entry);
      ok = false;
    }
  }
  if (!ok) return std::nullopt;
  return out;
}

std::optional<Json> coerce(const Field& field, const Json& value, const Json& location,
                           Json& errors) {
  if (value.is_null() && field.nullable) return Json(nullptr);
  switch (field.type) {
    case FieldType::string:
      if (value.is_string()) return value;
      errors.push_back(error_entry("string_type", location, "Input should be a valid string", value));
      return std::nullopt;
    case FieldType::number: return coerce_number(value, location, errors);
    case FieldType::integer: return coerce_integer(value, location, errors);
    case FieldType::boolean: return coerce_boolean(value, location, errors);
    case FieldType::list: return coerce_list(field, value, location, errors);
  }
  return std::nullopt;
}

// Checks each declared member of `input`; a missing one reports `missing_input`.
Json validate_members(const Model& model, const Json& input, const Json& location,
                      const Json& missing_input) {
  Json errors = Json::array();
  Json out = Json::object();
  for (const Field& field : model.fields) {
    const Json field_location = append_location(location, field.name);
    auto found = input.find(field.name);
    if (found == input.end()) {
      if (field.default_value) {
        out[field.name] = *field.default_value;
      } else {
        errors.push_back(error_entry("missing", field_location, "Field required", missing_input));
      }
      continue;
    }
    if (auto value = coerce(field, *found, field_location, errors)) out[field.name] = *value;
  }
  if (!errors.empty()) throw ValidationError(std::move(errors));
  return out;
}

}  // namespace

Field list_field(std::string name, std::shared_ptr<const Model> items) {
  Field result = field(std::move(name), FieldType::list);
  result.items = std::move(items);
  return result;
}

ValidationError::ValidationError(Json errors)
    : std::runtime_error("request validation failed"), errors_(std::move(errors)) {}

Json validate_json(const Model& model, const Json& input, const Json& location) {
  if (!input.is_object()) {
    throw ValidationError(Json::array({error_entry(
        "model_attributes_type", location,
        "Input should be a valid dictionary or object to extract fields from", input)}));
  }
  return validate_members(model, input, location, input);
}

Json validate_body(const Model& model, std::string_view body_text) {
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
  Json parsed;
  try {
    parsed = Json::parse(body_text);
  } catch (const Json::parse_error& e) {
    throw json_invalid(e.byte > 0 ? e.byte - 1 : 0, e.what());
  } catch (const Json::out_of_range& e) {
    // A number beyond the range of a double (1e999): the parser gives no position.
    throw json_invalid(0, e.what());
  }
  return validate_json(model, parsed, location);
}

Json validate_query(const Model& model,
                    const std::vector<std::pair<std::string, std::string>>& query) {
  Json input = Json::object();
  for (const auto& [name, value] : query) {
    if (!input.contains(name)) input[name] = value;  // the first occurrence counts
  }
  return validate_members(model, input, Json::array({"query"}), nullptr);
}

}  // namespace ostrelo::http
