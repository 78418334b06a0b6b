// The local engines as the service keeps track of them: where each is installed, its
// state (status, progress lines, last error), whether its server answers its health
// check, and the status object the extension polls.
//
// Worker threads (the status endpoint, probes, and the engines' background work) and
// the event loop use one manager at once: every read or write of the state is one step
// under the manager's mutex, which is never held while a probe or any other input or
// output runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "engines/catalogue.hpp"

namespace ostrelo::engines {

namespace asio = boost::asio;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The progress lines kept per engine.
inline constexpr std::size_t kProgressLines = 300;
// An engine counts as running this long after its last healthy answer.
inline constexpr std::chrono::seconds kGracePeriod{90};
inline constexpr std::chrono::seconds kProbeTimeout{2};

struct EngineState {
  std::string status = "idle";  // "idle", "installing", "starting", "running", "failed"
  std::deque<std::string> lines;  // oldest first, at most kProgressLines
  std::string error;  // of the last failure, "" when none
};

class EngineManager {
 public:
  // `engines_dir` holds one managed folder per engine. `clock` is the wall clock of the
  // last healthy answers; the system clock when empty.
  EngineManager(std::vector<EngineDef> defs, std::filesystem::path engines_dir, WallClock clock = {});

  EngineManager(const EngineManager&) = delete;
  EngineManager& operator=(const EngineManager&) = delete;

  const std::vector<EngineDef>& defs() const { return defs_; }
  const EngineDef* find(std::string_view id) const;
  const std::filesystem::path& engines_dir() const { return engines_dir_; }

  // The managed folder, whether it exists or not.
  std::filesystem::path install_dir(std::string_view id) const;
  // Where the engine is: the first existing candidate folder, else the managed folder
  // when it holds the installed marker. Nothing for an unknown id or no installation.
  std::optional<std::filesystem::path> resolved_dir(std::string_view id) const;
  // The resolved folder, else the managed one.
  std::filesystem::path engine_dir(std::string_view id) const;
  bool is_installed(std::string_view id) const;

  // One health probe (blocks up to 2 s); status 200 records the time as the last
  // healthy answer.
  bool is_running(std::string_view id);
  // A probe, and failing that the grace period. Blocking: worker threads only.
  bool effective_running(std::string_view id, std::chrono::seconds grace = kGracePeriod);
  // The grace period first, without any probe; else a probe on the worker pool. For the
  // event loop.
  asio::awaitable<bool> effective_running_async(std::string id, std::chrono::seconds grace = kGracePeriod);
  // Forgets the last healthy answer, so the engine leaves its grace period at once.
  void forget_healthy(std::string_view id);

  // The status object of a catalogue engine. Blocking (a probe and file checks). A
  // running engine stored as "failed", "installing" or "starting" is stored as
  // "running" from then on.
  Json status(std::string_view id);
  // {"engines": [status of each engine, in catalogue order]}.
  Json status_all();

  // The last `limit` lines, oldest first; 0 gives all, a negative -n all but the first
  // n. Empty for an unknown id.
  std::vector<std::string> progress_lines(std::string_view id, long long limit = 50) const;
  // Records a progress line and writes "[engine:{id}] {line}" to the log.
  void log_line(std::string_view id, const std::string& line);

  // A copy of the stored state; nothing for an unknown id.
  std::optional<EngineState> state(std::string_view id) const;
  // Stores a status and an error text in one step.
  void set_status(std::string_view id, std::string status, std::string error);

 private:
  bool within_grace(std::string_view id, std::chrono::seconds grace) const;

  std::vector<EngineDef> defs_;
  std::filesystem::path engines_dir_;
  WallClock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, EngineState, std::less<>> states_;
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> last_healthy_;
};

}  // namespace ostrelo::engines
