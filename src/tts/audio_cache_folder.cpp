#include "tts/audio_cache_folder.hpp"

#include <system_error>
#include <type_traits>

namespace ostrelo::tts {
namespace {

constexpr std::size_t kKeyDigits = 16;
constexpr std::string_view kExtension = ".mp3";

// The name when it is ASCII, as every cache file's is; nothing otherwise (without a
// conversion, which may fail for a name that is no valid text).
std::optional<std::string> ascii_name(const std::filesystem::path& path) {
  const std::filesystem::path file_name = path.filename();
  const auto& native = file_name.native();
  std::string name;
  name.reserve(native.size());
  for (const auto c : native) {
    if (static_cast<std::make_unsigned_t<std::filesystem::path::value_type>>(c) >= 0x80) return std::nullopt;
    name.push_back(static_cast<char>(c));
  }
  return name;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Only a file goes: a folder that has taken a cache file's name is not the cache's.
Removal remove_file(const std::filesystem::path& file) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(file, ec);
  if (status.type() == std::filesystem::file_type::not_found) return Removal::absent;
  if (ec || std::filesystem::is_directory(status)) return Removal::failed;
  const bool removed = std::filesystem::remove(file, ec);
  if (ec) return Removal::failed;
  return removed ? Removal::removed : Removal::absent;
}

}  // namespace

std::optional<AudioKey> parse_audio_key(std::string_view text) {
  if (text.size() != kKeyDigits) return std::nullopt;
  AudioKey key = 0;
  for (const char c : text) {
    const int digit = hex_value(c);
    if (digit < 0) return std::nullopt;
    key = (key << 4) | static_cast<AudioKey>(digit);
  }
  return key;
}

std::string audio_key_text(AudioKey key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(kKeyDigits, '0');
  for (std::size_t i = kKeyDigits; i-- > 0; key >>= 4) text[i] = kHex[key & 0xF];
  return text;
}

std::optional<AudioKey> key_of_file_name(std::string_view name) {
  if (name.size() != kKeyDigits + kExtension.size() || !name.ends_with(kExtension)) return std::nullopt;
  return parse_audio_key(name.substr(0, kKeyDigits));
}

std::vector<StoredAudioFile> list_stored_audio(const std::filesystem::path& folder) {
  std::vector<StoredAudioFile> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = ascii_name(it->path());
    const auto key = name ? key_of_file_name(*name) : std::nullopt;
    if (!key) continue;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec)) continue;
    const auto bytes = it->file_size(entry_ec);
    if (entry_ec) continue;  // gone meanwhile
    const auto modified = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    found.push_back(StoredAudioFile{*key, bytes, modified});
  }
  return found;
}

std::vector<Removal> remove_files(const std::vector<std::filesystem::path>& files) {
  std::vector<Removal> outcomes;
  outcomes.reserve(files.size());
  for (const auto& file : files) outcomes.push_back(remove_file(file));
  return outcomes;
}

}  // namespace ostrelo::tts
