/*
 * Looks up a language code in one fixed table. The three public functions share the same search
 * and differ only in the column they return. Codes must match exactly, case included, so "zh-cn"
 * finds nothing. The returned views point at string literals and stay valid.
 */
#include "translate/languages.hpp"

#include <algorithm>
#include <array>

namespace ostrelo::translate {
namespace {

struct Language {
  std::string_view code;
  std::string_view deepl;
  std::string_view baidu;
  std::string_view name;
};

// The count must match the rows: spare entries would have an empty code, which a lookup of ""
// would then match.
constexpr std::array<Language, 10> kLanguages = {{
    {"zh-CN", "ZH", "zh", "简体中文"},
    {"en", "EN", "en", "English"},
    {"ja", "JA", "jp", "日本語"},
    {"ko", "KO", "kor", "한국어"},
    {"fr", "FR", "fra", "Français"},
    {"de", "DE", "de", "Deutsch"},
    {"es", "ES", "spa", "Español"},
    {"ru", "RU", "ru", "Русский"},
    {"pt", "PT-BR", "pt", "Português"},
    {"it", "IT", "it", "Italiano"},
}};

const Language* find(std::string_view code) {
  const auto found = std::find_if(kLanguages.begin(), kLanguages.end(),
                                  [code](const Language& language) { return language.code == code; });
  return found == kLanguages.end() ? nullptr : &*found;
}

}  // namespace

std::optional<std::string_view> deepl_language(std::string_view code) {
  if (const auto* language = find(code)) return language->deepl;
  return std::nullopt;
}

std::optional<std::string_view> baidu_language(std::string_view code) {
  if (const auto* language = find(code)) return language->baidu;
  return std::nullopt;
}

std::optional<std::string_view> language_name(std::string_view code) {
  if (const auto* language = find(code)) return language->name;
  return std::nullopt;
}

}  // namespace ostrelo::translate
