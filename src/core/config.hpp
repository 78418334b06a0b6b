// The configuration store: built-in defaults overlaid once by the user's config.json,
// and the per-user data directory that holds every file of the service.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/platform.hpp"

namespace ostrelo {

// Every key with its default, in the order in which config.json is written.
const Json& default_config();

// Default of github_mirror: a GitHub download proxy, put in front of download addresses.
inline constexpr std::string_view kDefaultGithubMirror = "https://ghfast.top/";
// Default of deepl_api_host: DeepL's free-tier API host.
inline constexpr std::string_view kDefaultDeeplApiHost = "api-free.deepl.com";

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The data directory "Ostrelo" under the platform's per-user base directory.
std::filesystem::path data_dir_for(platform::Os os, const EnvLookup& env,
                                   const std::filesystem::path& home);

// The data directory of the running process, worked out anew at every call.
std::filesystem::path current_data_dir();

class Config {
 public:
  // Copies the defaults, fixes the file path (config.json in the data directory as it
  // is now) and loads the file.
  Config();

  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The process-wide store, created and loaded at first use.
  static Config& instance();

  void load();
  // The stored value when the key is present, even null or false; otherwise `fallback`.
  Json get(std::string_view key, Json fallback = nullptr) const;
  // Stores the value in memory only.
  void set(std::string_view key, Json value);
  // Writes the whole map to config.json; a failure is logged, the memory keeps the value.
  // A file that the load could not read is first copied whole beside it
  // ("config.json.broken", or with a time stamp when that name is taken); when no copy
  // can be made, the file is not replaced.
  void save();
  // The warning of a load that could not read the file (its name and the reason), once:
  // the logging set-up repeats it in the log file, which did not exist at load time.
  std::optional<std::string> take_load_warning();
  // A copy of the whole map, in file order.
  Json snapshot() const;

  std::string host() const;
  int port() const;
  std::string voice() const;
  double rate() const;
  int pitch() const;
  int volume() const;
  bool cache_subtitles() const;
  bool cache_tts_audio() const;
  std::string log_level() const;

  const std::filesystem::path& config_path() const { return path_; }
  std::filesystem::path cache_dir() const;
  std::filesystem::path audio_cache_dir() const;
  std::filesystem::path subtitle_cache_dir() const;

  // Creates "audio", "subtitles" and "engines" under the data directory. Throws.
  void ensure_dirs() const;

 private:
  template <typename T>
  T value_of(std::string_view key) const;
  void keep_unreadable_file();

  mutable std::shared_mutex mutex_;
  Json settings_;
  std::filesystem::path path_;
  // Set by a load that found the file but could not read it, until a copy of it is kept.
  // Only the load and save touch these, and the service's saves run one at a time.
  bool unreadable_ = false;
  std::optional<std::string> load_warning_;
};

}  // namespace ostrelo
