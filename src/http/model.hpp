// Request models: the declared members of a JSON body or of the query parameters.
// A request that does not fit is refused with 422 before the handler runs; the detail
// is a list of {"type", "loc", "msg", "input"} objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "core/json.hpp"
#include "core/json_parse.hpp"
#include "http/plain_object.hpp"

namespace ostrelo::http {

enum class FieldType {
  string,   // JSON string only
  number,   // a double; integers and numeric strings are taken as doubles
  integer,  // integers, integral floats and integer strings
  boolean,  // true/false, 0/1 and the usual words
  list,     // a list whose elements fit `items`
  any,      // any JSON value, taken as it is
};

struct Model;

struct Field {
  std::string name;
  FieldType type = FieldType::string;
  bool nullable = false;
  bool finite = false;  // numbers: infinities and NaN (as text) are refused
  std::optional<std::size_t> max_bytes;  // strings: longer ones (in UTF-8 bytes) are refused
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
  Field& at_most_bytes(std::size_t bytes) {
    max_bytes = bytes;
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
// The same, taking the values from `input` rather than copying them (what is left of it
// is of no use).
Json validate_json(const Model& model, Json&& input, const Json& location);

// A validated request body: the validated object of its model. The usual body, a flat
// object, is kept as it was read: its strings stay views of the body text, which must
// outlive this and stay where it is, and no tree is built unless `json()` asks for one.
// Other bodies hold the tree from the start.
class ValidatedBody {
 public:
  ValidatedBody() = default;  // no body: `json()` is null
  explicit ValidatedBody(Json tree) : tree_(std::move(tree)) {}

  // Parses a request body, validates it and keeps it in place of what was kept before;
  // location "body". The tree of a body that is not kept as read takes its memory from
  // `memory` when given. Throws ValidationError, and json_parse::MemoryRefused.
  void read(const Model& model, std::string_view body_text, json_parse::MemoryBudget* memory = nullptr);

  // Whether the body is kept as read, without a tree: `json()` then builds one of about
  // the body's size.
  bool kept_as_read() const { return model_ != nullptr; }

  // A declared member by name, of the type its field declares. Asking for a member that
  // is not declared, or for another type, is a fault of the handler: std::logic_error.
  std::string string(std::string_view name) const;
  std::optional<std::string> optional_string(std::string_view name) const;  // nothing for null
  double number(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;
  bool boolean(std::string_view name) const;

  // The validated object as a tree, built on first use; handlers may move from it.
  Json& json();

 private:
  // Where a declared member's value is: a string member of the body, taken as written;
  // a default of the model; or a value converted to the field's type.
  struct Slot {
    enum class Source : std::uint8_t { member, model_default, converted };
    Source source = Source::converted;
    std::uint8_t member = 0;
    const Json* model_default = nullptr;
    Json converted;
  };

  // Keeps a plain body that fits the model; false for any other body.
  bool keep_plain(const Model& model, std::string_view body_text);
  // A member's value: either a string of the body as read (only ever for a string field),
  // or a JSON value.
  struct Value {
    const PlainValue* text = nullptr;
    const Json* json = nullptr;
  };
  Value member(std::string_view name) const;  // throws std::logic_error when not declared
  Value value_of(const Slot& slot) const;

  const Model* model_ = nullptr;  // set while the body is kept as read
  PlainObject input_;
  boost::container::static_vector<Slot, PlainObject::kMaxMembers> slots_;  // one per field
  Json tree_;
};

// A new ValidatedBody that has read `body_text`.
ValidatedBody validate_body(const Model& model, std::string_view body_text);

// Validates query parameters (text values); location "query".
Json validate_query(const Model& model,
                    const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace ostrelo::http
