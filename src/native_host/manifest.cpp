#include "native_host/manifest.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "core/json_parse.hpp"
#include "core/json_text.hpp"
#include "core/unicode.hpp"

namespace ostrelo::native_host {
namespace {

constexpr std::string_view kOriginPrefix = "chrome-extension://";
constexpr std::string_view kPlaceholderPrefix = "placeholder";

// The values a caller may send for "no id": null, false, 0, and empty text, list or object.
bool is_false_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    default: return false;
  }
}

// The search resumes where the last match was cut out, so text that closes up there is checked
// again. `part` must not be empty: find would then succeed at the same place for ever.
std::string without_all(std::string text, std::string_view part) {
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
  return text;
}

// An old entry as a bare id: its text (a value of another kind as its JSON text), without
// any "chrome-extension://" and without trailing slashes.
std::string bare_id(const Json& entry) {
  std::string id = without_all(
      entry.is_string() ? entry.get<std::string>() : json_text::dump_compact(entry), kOriginPrefix);
  while (!id.empty() && id.back() == '/') id.pop_back();
  return id;
}

// A manifest's text as the JSON object it holds; nothing when it is not JSON or not an
// object.
std::optional<Json> manifest_object(const std::string& text) {
  Json parsed;
  try {
    parsed = json_parse::parse(text);
  } catch (const json_parse::ParseError&) {
    return std::nullopt;
  }
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

// The entries of "allowed_origins" then "allowed_extensions"; nothing when the text is
// not an object or either member is there but not a list.
std::vector<Json> old_entries(const std::string& text) {
  const std::optional<Json> old = manifest_object(text);
  if (!old) return {};
  std::vector<Json> entries;
  for (const char* member : {"allowed_origins", "allowed_extensions"}) {
    const auto found = old->find(member);
    if (found == old->end()) continue;
    if (!found->is_array()) return {};
    entries.insert(entries.end(), found->begin(), found->end());
  }
  return entries;
}

bool is_email_like_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "{8-4-4-4-12}" hexadecimal digits.
bool is_braced_uuid(std::string_view id) {
  constexpr std::string_view kShape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (id.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (kShape[i] == 'x' ? !is_hex_digit(id[i]) : id[i] != kShape[i]) return false;
  }
  return true;
}

// Takes the valid ids of one old manifest's text into `ids`, each once (`seen`), until
// there are kMaxAllowedIds.
void take_old_ids(const std::string& old_manifest, std::vector<std::string>& ids,
                  std::unordered_set<std::string>& seen) {
  // Each registration puts its id first, so the old lists run from the most recent on.
  for (const Json& entry : old_entries(old_manifest)) {
    if (ids.size() == kMaxAllowedIds) return;
    std::string id = bare_id(entry);
    if (!is_valid_extension_id(id) || id.starts_with(kPlaceholderPrefix) || !seen.insert(id).second) continue;
    ids.push_back(std::move(id));
  }
}

Json manifest_head(const std::filesystem::path& executable) {
  Json result = Json::object();
  result["name"] = kHostName;
  result["description"] = "Ostrelo Companion Service - auto-start host";
  result["path"] = platform::path_to_utf8(executable);
  result["type"] = "stdio";
  return result;
}

}  // namespace

Json manifest(const std::filesystem::path& executable, const std::vector<std::string>& ids) {
  Json origins = Json::array();
  Json extensions = Json::array();
  for (const std::string& id : ids) {
    origins.push_back(std::string(kOriginPrefix) + id + "/");
    extensions.push_back(id);
  }
  Json result = manifest_head(executable);
  result["allowed_origins"] = std::move(origins);
  result["allowed_extensions"] = std::move(extensions);
  return result;
}

bool is_firefox_id(std::string_view id) {
  if (is_braced_uuid(id)) return true;
  const std::size_t at = id.find('@');
  if (at == std::string_view::npos || at + 1 == id.size()) return false;
  const std::string_view name = id.substr(0, at);
  const std::string_view domain = id.substr(at + 1);
  return std::all_of(name.begin(), name.end(), is_email_like_byte) &&
         std::all_of(domain.begin(), domain.end(), is_email_like_byte);
}

Json firefox_manifest(const std::filesystem::path& executable, const std::vector<std::string>& ids) {
  Json extensions = Json::array();
  for (const std::string& id : ids) {
    if (is_firefox_id(id)) extensions.push_back(id);
  }
  Json result = manifest_head(executable);
  result["allowed_extensions"] = std::move(extensions);
  return result;
}

std::string manifest_text(const Json& manifest, platform::Os os) {
  return json_text::dump_file(manifest,
                              {.line_break = platform::line_break(os), .ascii_only = true});
}

std::optional<std::string> extension_id_from(const Json& value) {
  if (is_false_value(value)) return std::nullopt;
  if (!value.is_string()) {
    // The value itself stays out of the message: it may be as large as a body can be.
    throw std::invalid_argument(std::string("extension_id is neither text nor empty, but of type ") +
                                value.type_name());
  }
  const std::string_view text = value.get_ref<const std::string&>();
  if (unicode::is_blank(text)) return std::nullopt;
  return std::string(unicode::trim(text));
}

bool is_valid_extension_id(std::string_view id) {
  constexpr std::size_t kMaxIdLength = 128;
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@._-{}").find(c) != std::string_view::npos;
  };
  return !id.empty() && id.size() <= kMaxIdLength && std::all_of(id.begin(), id.end(), allowed);
}

std::vector<std::string> merged_ids(const std::string& new_id,
                                    const std::optional<std::string>& old_manifest) {
  std::vector<std::string> ids{new_id};
  if (!old_manifest) return ids;
  std::unordered_set<std::string> seen{new_id};
  take_old_ids(*old_manifest, ids, seen);
  return ids;
}

std::vector<std::string> ids_of_manifests(const std::vector<std::string>& old_manifests) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const std::string& text : old_manifests) take_old_ids(text, ids, seen);
  return ids;
}

std::optional<std::string> manifest_executable(const std::string& manifest_text) {
  const std::optional<Json> parsed = manifest_object(manifest_text);
  if (!parsed) return std::nullopt;
  const auto path = parsed->find("path");
  if (path == parsed->end() || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

}  // namespace ostrelo::native_host
