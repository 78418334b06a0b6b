// The extension's language codes as each translation service names them.
#pragma once

#include <optional>
#include <string_view>

namespace ostrelo::translate {

// DeepL's target code ("pt" is Brazilian Portuguese, "PT-BR"); nothing for a code
// outside the table.
std::optional<std::string_view> deepl_language(std::string_view code);

// Baidu's code ("ja" is "jp", "ko" is "kor", ...); nothing for a code outside the table.
std::optional<std::string_view> baidu_language(std::string_view code);

// The language's own name, as the local translation server's prompt gives it; nothing
// for a code outside the table.
std::optional<std::string_view> language_name(std::string_view code);

}  // namespace ostrelo::translate
