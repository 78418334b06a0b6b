// The host manifest that tells the browsers which executable answers for
// "com.ostrelo.service" and which extensions may call it, and the merge of the allowed
// extension ids across registrations.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/platform.hpp"

namespace ostrelo::native_host {

inline constexpr std::string_view kHostName = "com.ostrelo.service";
inline constexpr std::string_view kManifestFileName = "com.ostrelo.service.json";
inline constexpr std::string_view kPlaceholderId = "placeholder-id-pending-register";

// The manifest for these ids: "name", "description", "path", "type",
// "allowed_origins" ("chrome-extension://{id}/", read by the Chromium family) and
// "allowed_extensions" (the bare ids, read by Firefox), in this order.
Json manifest(const std::filesystem::path& executable, const std::vector<std::string>& ids);

// Whether an id has the form Firefox gives an add-on: an e-mail-like name
// ("name@domain", letters, digits and "-._" only) or a UUID in braces.
bool is_firefox_id(std::string_view id);

// Firefox's own manifest: "name", "description", "path", "type" and
// "allowed_extensions" with those of the ids that are Firefox ids, in their order.
// Firefox refuses a manifest with any other member, or with an id not of its form.
Json firefox_manifest(const std::filesystem::path& executable, const std::vector<std::string>& ids);

// The manifest as file text: two-space indentation, the platform's line breaks, and
// ASCII only (\u escapes, surrogate pairs beyond U+FFFF).
std::string manifest_text(const Json& manifest, platform::Os os);

// The most ids a manifest allows: the registering one and the most recent others.
inline constexpr std::size_t kMaxAllowedIds = 16;

// The id a registration was given: nothing for a missing or false value (null, false,
// 0, empty text, list or object) or text of white space only; otherwise the text
// trimmed. Throws std::invalid_argument for any other value (true, a non-zero number,
// a non-empty list or object).
std::optional<std::string> extension_id_from(const Json& value);

// Whether a (trimmed) id is one a browser gives an extension, and so one that may go
// into the manifest: 1 to 128 characters, each an ASCII letter or digit or one of
// "@._-{}". Chromium ids are 32 letters a to p; Firefox ids are an e-mail-like name or
// a braced UUID.
bool is_valid_extension_id(std::string_view id);

// The allowed ids after `new_id` registers over the old manifest's text (nothing when
// there is none): the new id first, then the ids of the old "allowed_origins" and
// "allowed_extensions" in this order, with "chrome-extension://" and trailing "/"
// removed, each once, without the new id, empty ones, placeholders and ids that are not
// valid; at most kMaxAllowedIds in all, so the oldest go first. Text that is not a JSON
// object holding those lists gives no old ids.
std::vector<std::string> merged_ids(const std::string& new_id,
                                    const std::optional<std::string>& old_manifest);

// The ids that the texts of earlier manifests allow, taken from each text in order by
// the rules of merged_ids: each once, at most kMaxAllowedIds in all.
std::vector<std::string> ids_of_manifests(const std::vector<std::string>& old_manifests);

// The "path" member of a manifest's text: the executable it names; nothing when the text
// is not a JSON object with a text "path".
std::optional<std::string> manifest_executable(const std::string& manifest_text);

}  // namespace ostrelo::native_host
