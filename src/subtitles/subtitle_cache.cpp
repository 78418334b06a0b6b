#include "subtitles/subtitle_cache.hpp"

#include "core/digest.hpp"
#include "core/echo.hpp"
#include "core/files.hpp"
#include "core/json_parse.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace ostrelo::subtitles {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("subtitles");
  return instance;
}

// Windows opens a device instead of a file for these names, whatever follows the dot.
bool is_windows_device_name(std::string_view stem) {
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (unicode::equals_ignoring_ascii_case(stem, device)) return true;
  }
  // A port name needs three letters and a digit, so "COM" alone is an ordinary name.
  if (stem.size() < 4) return false;
  const std::string_view prefix = stem.substr(0, 3);
  if (!unicode::equals_ignoring_ascii_case(prefix, "COM") &&
      !unicode::equals_ignoring_ascii_case(prefix, "LPT")) {
    return false;
  }
  const std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // The superscript digits take two bytes in UTF-8, so they miss the one-byte test above and are
  // compared as whole strings.
  return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

// The longest file name the file system takes: 255 bytes, on Windows 255 UTF-16 units.
constexpr std::size_t kMaxFileNameLength = 255;
constexpr std::string_view kExtension = ".json";
// Hexadecimal digits of the id's digest that end a name cut to fit.
constexpr std::size_t kDigestDigits = 16;

// The length of a code point as the file system counts it: its UTF-8 bytes, on Windows
// its UTF-16 units.
std::size_t code_point_length(char32_t cp, std::size_t utf8_bytes, platform::Os os) {
  if (os != platform::Os::windows) return utf8_bytes;
  return cp > 0xFFFF ? 2 : 1;
}

// The longest start of `stem`, in whole code points, that is at most `length` long.
std::string_view prefix_within(std::string_view stem, std::size_t length, platform::Os os) {
  std::size_t taken = 0;
  std::size_t pos = 0;
  while (pos < stem.size()) {
    std::size_t next = pos;
    const char32_t cp = unicode::next_code_point(stem, next);
    taken += code_point_length(cp, next - pos, os);
    if (taken > length) break;
    pos = next;
  }
  return stem.substr(0, pos);
}

std::size_t cue_count(const Json& data) {
  const auto cues = data.find("cues");
  return cues != data.end() && cues->is_array() ? cues->size() : 0;
}

}  // namespace

std::string video_file_name(std::string_view video_id, platform::Os os) {
  std::string stem;
  unicode::for_each_code_point(video_id, [&stem](char32_t cp) {
    if (unicode::is_letter(cp) || unicode::is_numeric(cp)) {
      unicode::append_utf8(stem, cp);
    } else {
      stem += '_';
    }
  });
  if (os == platform::Os::windows && is_windows_device_name(stem)) stem += '_';
  std::string name = stem + std::string(kExtension);
  if (prefix_within(name, kMaxFileNameLength, os).size() == name.size()) return name;  // it fits whole
  // Too long for the file system: a prefix, then a digest of the whole id, so that the
  // id keeps one file of its own.
  const std::string tail = "_" + digest::sha256_hex(video_id).substr(0, kDigestDigits) + std::string(kExtension);
  return std::string(prefix_within(stem, kMaxFileNameLength - tail.size(), os)) + tail;
}

SubtitleCache::SubtitleCache(std::filesystem::path directory, platform::Os os)
    : directory_(std::move(directory)), os_(os) {
  std::filesystem::create_directories(directory_);
}

std::filesystem::path SubtitleCache::video_path(std::string_view video_id) const {
  return path_of(video_file_name(video_id, os_));
}

std::filesystem::path SubtitleCache::path_of(const std::string& file_name) const {
  return directory_ / platform::path_from_utf8(file_name);
}

asio::awaitable<std::size_t> SubtitleCache::save(std::string video_id, Json data, Arrival arrival) {
  const std::size_t count = cue_count(data);
  std::string file_name = video_file_name(video_id, os_);
  if (!latest_.let_through(file_name, arrival)) {
    logger()->info("字幕保存已被之后到达的请求取代, 未写入: video_id={}, cues={}", echoed(video_id), count);
    co_return count;
  }
  auto write = [path = path_of(file_name), data = std::move(data),
                line_break = platform::line_break(os_)] {
    files::write_file_atomic(path, json_text::dump_file(data, {.line_break = line_break}));
  };
  co_await lanes_.run(std::move(file_name), std::move(write));
  logger()->info("字幕已缓存: video_id={}, cues={}", echoed(video_id), count);
  if (observer_) observer_(video_id, Change::saved);
  co_return count;
}

asio::awaitable<std::optional<Json>> SubtitleCache::load(std::string video_id, json_parse::MemoryBudget* memory) {
  auto parse = [memory](std::string text) {
    json_parse::Limits limits;
    if (memory != nullptr) {
      json_parse::take_memory(*memory, 2 * text.size());
      limits.memory = memory;
    }
    return json_parse::parse(text, limits);
  };
  std::optional<Json> stored = co_await read_text(video_id, std::move(parse));
  if (stored) logger()->info("字幕缓存命中: video_id={}", echoed(video_id));
  co_return stored;
}

asio::awaitable<bool> SubtitleCache::remove(std::string video_id, Arrival arrival) {
  std::string file_name = video_file_name(video_id, os_);
  if (!latest_.let_through(file_name, arrival)) co_return false;
  auto erase = [path = path_of(file_name)] { return std::filesystem::remove(path); };
  const bool removed = co_await lanes_.run(std::move(file_name), std::move(erase));
  if (removed) {
    logger()->info("字幕缓存已删除: video_id={}", echoed(video_id));
    if (observer_) observer_(video_id, Change::removed);
  }
  co_return removed;
}

}  // namespace ostrelo::subtitles
