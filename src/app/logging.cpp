/*
 * Collects a console sink, if there is a standard error, and a file sink, and swaps them in as the
 * last step, so a bad level name or an unusable folder throws while the earlier sinks still work.
 */
#include "app/logging.hpp"

#include "core/log.hpp"
#include "core/log_sinks.hpp"

namespace ostrelo::app {

void setup_logging(const Config& config) {
  const auto level = log::parse_level(config.log_level());
  std::vector<spdlog::sink_ptr> sinks;
  if (platform::has_stderr()) {
    auto console = std::make_shared<log::StderrSink>(platform::stderr_shows_colour());
    console->set_level(level);
    sinks.push_back(std::move(console));
  }
  const auto logs_dir = config.cache_dir() / "logs";
  std::filesystem::create_directories(logs_dir);
  auto file = std::make_shared<log::RotatingFileSink>(logs_dir / "service.log",
                                                      log::RotationPolicy{});
  file->set_level(level);
  sinks.push_back(std::move(file));
  log::replace_sinks(std::move(sinks), level);
}

}  // namespace ostrelo::app
