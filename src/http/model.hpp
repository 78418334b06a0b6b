// Request models: the declared members of a JSON body or of the query parameters.
// A request that does not fit is refused with 422 before the handler runs; the detail
// is a list of {"type", "loc", "msg", "input"} objects.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace ostrelo::http {

enum class FieldType {
  string,   // JSON string only
  number,   // a double; integers and numeric strings are taken as doubles
  integer,  // integers, integral floats and integer strings
  boolean,  // true/false, 0/1 and the usual words
  list,     // a list whose elements fit `items`
};

struct Model;

struct Field {
  std::string name;
  FieldType type = FieldType::string;
  bool nullable = false;
  bool finite = false;  // numbers: infinities and NaN (as text) are refused
  std::optional<Json> default_value;  // nothing: the member is required
  std::shared_ptr<const Model> items;  // element model of a list

  Field& with_default(Json value) {
    default_value = std::move(value);
    return *this;
  }
  Field& or_null() {
    nullable = true;
    return *this;
  }
  Field& finite_only() {
    finite = true;
    return *this;
  }
};

inline Field field(std::string name, FieldType type) {
  Field result;
  result.name = std::move(name);
  result.type = type;
  return result;
}
Field list_field(std::string name, std::shared_ptr<const Model> items);

struct Model {
  std::vector<Field> fields;
};

class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(Json errors);
  const Json& errors() const { return errors_; }

 private:
  Json errors_;
};

// The validated object: every declared member in declared order, defaults filled in,
// undeclared members dropped. Throws ValidationError.
Json validate_json(const Model& model, const Json& input, const Json& location);

// Parses a request body and validates it; location "body".
Json validate_body(const Model& model, std::string_view body_text);

// Validates query parameters (text values); location "query".
Json validate_query(const Model& model,
                    const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace ostrelo::http
