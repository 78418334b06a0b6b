#include "app/logging.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/log_sinks.hpp"

namespace ostrelo::app {
namespace {

struct LogFile {
  std::shared_ptr<log::RotatingFileSink> sink;
  // Why the data directory's log could not be used, when the file is the fallback.
  std::optional<std::string> fallback_note;
};

std::shared_ptr<log::RotatingFileSink> open_log_in(const std::filesystem::path& logs_dir) {
  std::filesystem::create_directories(logs_dir);
  return std::make_shared<log::RotatingFileSink>(logs_dir / "service.log", log::RotationPolicy{});
}

// The data directory's log, else the fallback under the temporary folder. A failure of
// the fallback too is reported as the data directory's, the one the user can mend.
LogFile open_log_file(const Config& config) {
  const auto data_dir = config.cache_dir();
  try {
    return {open_log_in(data_dir / "logs"), std::nullopt};
  } catch (const std::exception& failure) {
    const auto original = std::current_exception();
    const auto fallback = fallback_logs_dir(platform::current_os(), platform::env, platform::home_dir());
    try {
      auto sink = open_log_in(fallback);
      return {std::move(sink),
              fmt::format("数据文件夹 {} 无法写入日志（{}），日志改写到 {}", platform::path_to_utf8(data_dir),
                          failure.what(), platform::path_to_utf8(fallback / "service.log"))};
    } catch (const std::exception&) {
      std::rethrow_exception(original);
    }
  }
}

// Writes one line to the file sink alone, before the sink is shared: the standard-error
// sink showed it already.
void write_to_file_only(spdlog::sinks::sink& file, spdlog::level::level_enum level, std::string_view module,
                        const std::string& text) {
  if (!file.should_log(level)) return;
  file.log(spdlog::details::log_msg(spdlog::source_loc{}, spdlog::string_view_t(module.data(), module.size()),
                                    level, spdlog::string_view_t(text.data(), text.size())));
}

}  // namespace

std::filesystem::path fallback_logs_dir(platform::Os os, const EnvLookup& env,
                                        const std::filesystem::path& home) {
  const auto set = [&](std::string_view name) -> std::optional<std::filesystem::path> {
    if (auto value = env(name); value && !value->empty()) return platform::path_from_utf8(*value);
    return std::nullopt;
  };
  std::filesystem::path base;
  if (os == platform::Os::windows) {
    base = set("TEMP").value_or(set("TMP").value_or(home / "AppData" / "Local" / "Temp"));
  } else {
    base = set("TMPDIR").value_or("/tmp");
  }
  return base / "Ostrelo" / "logs";
}

void setup_logging(Config& config) {
  const auto level = log::parse_level(config.log_level());
  std::vector<spdlog::sink_ptr> sinks;
  if (platform::has_stderr()) {
    auto console = std::make_shared<log::StderrSink>(platform::stderr_shows_colour());
    console->set_level(level);
    sinks.push_back(std::move(console));
  }
  LogFile file = open_log_file(config);
  file.sink->set_level(level);
  if (auto warning = config.take_load_warning()) {
    write_to_file_only(*file.sink, spdlog::level::warn, "config", *warning);
  }
  sinks.push_back(file.sink);
  log::replace_sinks(std::move(sinks), level);
  // Said once: a later set-up (the failure handler's) finds the same folders.
  static std::optional<std::string> said;
  if (file.fallback_note && file.fallback_note != said) {
    log::get("main")->error("{}", *file.fallback_note);
    said = file.fallback_note;
  }
}

}  // namespace ostrelo::app
