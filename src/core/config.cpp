#include "core/config.hpp"

#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_parse.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"

namespace ostrelo {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("config");
  return instance;
}

// Every key read by a typed getter must be set here, since those getters have no fallback.
Json make_default_config() {
  Json defaults = Json::object();
  defaults["host"] = "127.0.0.1";
  defaults["port"] = 8790;
  defaults["voice"] = "en-US-AriaNeural";
  defaults["rate"] = 1.0;
  defaults["pitch"] = 0;
  defaults["volume"] = 0;
  defaults["cache_subtitles"] = true;
  defaults["cache_tts_audio"] = true;
  defaults["log_level"] = "info";
  defaults["fish_engine_port"] = 8765;
  defaults["github_mirror"] = kDefaultGithubMirror;
  defaults["translation_provider"] = "auto";
  defaults["deepl_api_key"] = "";
  defaults["deepl_api_host"] = kDefaultDeeplApiHost;
  defaults["baidu_app_id"] = "";
  defaults["baidu_app_key"] = "";
  return defaults;
}

// "config.json.broken", or with the local time when that name is taken, then a number:
// never an earlier copy's name.
std::filesystem::path copy_name(const std::filesystem::path& file, int attempt) {
  std::string name = platform::path_to_utf8(file.filename()) + ".broken";
  if (attempt > 0) {
    char stamp[32];
    const std::tm now = platform::local_time(std::time(nullptr));
    std::strftime(stamp, sizeof stamp, "-%Y%m%d-%H%M%S", &now);
    name += stamp;
    if (attempt > 1) name += "-" + std::to_string(attempt);
  }
  return file.parent_path() / platform::path_from_utf8(name);
}

// Copies the file whole to a name beside it that no file has yet, and makes the copy
// durable before anything replaces the original. Throws when no copy could be made.
std::filesystem::path copy_beside(const std::filesystem::path& file) {
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto copy = copy_name(file, attempt);
    std::error_code ec;
    // Refuses an existing target, so no earlier copy is ever overwritten.
    if (std::filesystem::copy_file(file, copy, std::filesystem::copy_options::none, ec)) {
      platform::flush_to_disk(copy);
      return copy;
    }
    if (ec != std::errc::file_exists) {
      throw std::filesystem::filesystem_error("cannot keep a copy of the unreadable file", file, copy, ec);
    }
  }
  throw std::runtime_error("cannot keep a copy of the unreadable file: every name for it is taken: " +
                           platform::path_to_utf8(file));
}

}  // namespace

const Json& default_config() {
  static const Json defaults = make_default_config();
  return defaults;
}

// The result depends on the arguments alone: with Os::other and XDG_DATA_HOME set to /data it is
// /data/Ostrelo.
std::filesystem::path data_dir_for(platform::Os os, const EnvLookup& env,
                                   const std::filesystem::path& home) {
  std::filesystem::path base;
  switch (os) {
    case platform::Os::macos:
      base = home / "Library" / "Application Support";
      break;
    case platform::Os::windows:
      // An empty variable counts as unset; otherwise the base would be empty and the result
      // relative to the working directory.
      if (auto local = env("LOCALAPPDATA"); local && !local->empty()) {
        base = platform::path_from_utf8(*local);
      } else {
        base = home / "AppData" / "Local";
      }
      break;
    case platform::Os::other:
      if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) {
        base = platform::path_from_utf8(*xdg);
      } else {
        base = home / ".local" / "share";
      }
      break;
  }
  return base / "Ostrelo";
}

std::filesystem::path current_data_dir() {
  return data_dir_for(platform::current_os(), platform::env, platform::home_dir());
}

Config::Config() : settings_(default_config()), path_(current_data_dir() / "config.json") {
  load();
}

Config& Config::instance() {
  static Config* store = new Config();  // lives until the process ends
  return *store;
}

void Config::load() {
  const std::string shown_path = platform::path_to_utf8(path_);
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) {
    logger()->info("首次运行，使用默认配置（修改设置后自动保存到 {}）", shown_path);
    return;
  }
  try {
    const auto text = files::read_file(path_);
    if (!text) throw std::runtime_error("file disappeared while loading");
    const Json file = json_parse::parse(*text);
    if (!file.is_object()) throw std::runtime_error("the file does not hold a JSON object");
    {
      std::unique_lock lock(mutex_);
      for (const auto& [key, value] : file.items()) settings_[key] = value;
    }
    logger()->info("配置已加载: {}", shown_path);
  } catch (const std::exception& e) {
    // The file stays as it is; the first save keeps a copy of it before replacing it.
    unreadable_ = true;
    load_warning_ = fmt::format("加载配置文件失败，使用默认配置: {}: {}", shown_path, e.what());
    logger()->warn("{}", *load_warning_);
  }
}

std::optional<std::string> Config::take_load_warning() {
  return std::exchange(load_warning_, std::nullopt);
}

Json Config::get(std::string_view key, Json fallback) const {
  std::shared_lock lock(mutex_);
  if (auto found = settings_.find(key); found != settings_.end()) return *found;
  return fallback;
}

void Config::set(std::string_view key, Json value) {
  std::unique_lock lock(mutex_);
  settings_[std::string(key)] = std::move(value);
}

Json Config::snapshot() const {
  std::shared_lock lock(mutex_);
  return settings_;
}

void Config::save() {
  const std::string text = json_text::dump_file(
      snapshot(), {.line_break = platform::line_break(platform::current_os())});
  try {
    if (unreadable_) keep_unreadable_file();
    files::write_file_atomic(path_, text);
  } catch (const std::exception& e) {
    logger()->warn("保存配置文件失败: {}", e.what());
  }
}

void Config::keep_unreadable_file() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) {
    unreadable_ = false;
    return;
  }
  const auto copy = copy_beside(path_);
  unreadable_ = false;
  logger()->warn("无法读取的配置文件已原样保存为 {}，再写入新的配置", platform::path_to_utf8(copy));
}

template <typename T>
T Config::value_of(std::string_view key) const {
  std::shared_lock lock(mutex_);
  // Throws when the key is missing or its value cannot be converted, for example when the file
  // gave port a string.
  return settings_.at(std::string(key)).get<T>();
}

std::string Config::host() const { return value_of<std::string>("host"); }
int Config::port() const { return value_of<int>("port"); }
std::string Config::voice() const { return value_of<std::string>("voice"); }
double Config::rate() const { return value_of<double>("rate"); }
int Config::pitch() const { return value_of<int>("pitch"); }
int Config::volume() const { return value_of<int>("volume"); }
bool Config::cache_subtitles() const { return value_of<bool>("cache_subtitles"); }
bool Config::cache_tts_audio() const { return value_of<bool>("cache_tts_audio"); }
std::string Config::log_level() const { return value_of<std::string>("log_level"); }

// Worked out again at each call, unlike path_, which is fixed at construction.
std::filesystem::path Config::cache_dir() const { return current_data_dir(); }
std::filesystem::path Config::audio_cache_dir() const { return cache_dir() / "audio"; }
std::filesystem::path Config::subtitle_cache_dir() const { return cache_dir() / "subtitles"; }

void Config::ensure_dirs() const {
  const auto root = cache_dir();
  for (const char* name : {"audio", "subtitles", "engines"}) {
    // Creates missing parents too, and accepts folders that already exist.
    std::filesystem::create_directories(root / name);
  }
  logger()->info("缓存目录已就绪: {}", platform::path_to_utf8(root));
}

}  // namespace ostrelo
