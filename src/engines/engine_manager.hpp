// The local engines as the service keeps track of them: where each is installed, its
// state (status, progress lines, last error), whether its server answers its health
// check, and the status object the extension polls.
//
// It also controls the engines: it starts, stops and removes their servers
// (server_control.cpp) and installs them on a setup worker, a thread of its own per
// accepted setup (setup.cpp).
//
// Worker threads (the status endpoint, probes, and the engines' background work) and
// the event loop use one manager at once: every read or write of the state is one step
// under the manager's mutex, which is never held while a probe or any other input or
// output runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/json.hpp"
#include "engines/catalogue.hpp"
#include "engines/install_plan.hpp"
#include "platform/processes.hpp"

namespace ostrelo::engines {

namespace asio = boost::asio;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The progress lines kept per engine.
inline constexpr std::size_t kProgressLines = 300;
// An engine counts as running this long after its last healthy answer.
inline constexpr std::chrono::seconds kGracePeriod{90};
inline constexpr std::chrono::seconds kProbeTimeout{2};

// The pause of a restart between its stop and its setup.
inline constexpr std::chrono::seconds kRestartPause{1};

struct EngineOptions {
  platform::Os os = platform::current_os();
  // The service executable: {exe} of the install steps, and the interpreter of last
  // resort. Empty: the executable of this process.
  std::filesystem::path executable;
  // The installer's settings (github_mirror, pip_index, ...); null: the defaults.
  const Config* config = nullptr;
  // The pause between two health probes while a started server comes up.
  std::chrono::milliseconds health_poll_interval{2000};
  // For tests: runs on the calling thread when stop or uninstall begins ("stop",
  // "uninstall"), before any of their blocking work.
  std::function<void(std::string_view operation)> before_blocking_work;
};

struct EngineState {
  std::string status = "idle";  // "idle", "installing", "starting", "running", "failed"
  std::deque<std::string> lines;  // oldest first, at most kProgressLines
  std::string error;  // of the last failure, "" when none
};

class EngineManager {
 public:
  // `engines_dir` holds one managed folder per engine. `clock` is the wall clock of the
  // last healthy answers; the system clock when empty.
  EngineManager(std::vector<EngineDef> defs, std::filesystem::path engines_dir, WallClock clock = {},
                EngineOptions options = {});
  // Ends the commands that setup workers are running and waits for the workers, which
  // then end within a few seconds. Engine servers keep running.
  ~EngineManager();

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

  // Server control (server_control.cpp). Blocking: worker threads only.

  // The Python interpreter of the engine's start script: ".venv311", then ".venv", in
  // the resolved folder, then in the managed one; else the service executable.
  std::filesystem::path pick_engine_python(std::string_view id) const;
  // Starts the server of a catalogue engine and records it. Throws std::runtime_error
  // with the message for the user (a port held by another program, a missing program or
  // model) or std::system_error (the log cannot be opened, the process cannot be made).
  void start_server(std::string_view id);
  // Ends, through netstat and taskkill, every process that listens on the port (Windows).
  void kill_port_owner(std::uint16_t port);
  // Asks a setup worker to stop at its next check point, ends the engine's server and
  // sets "idle": {"ok": true}, or {"ok": false, "error": "未知引擎: {id}"}.
  Json stop(std::string_view id);
  // A stop, then the removal of a managed installation; the same answers.
  Json uninstall(std::string_view id);
  // engines/{id}-server.log and, outside Windows, engines/{id}-server.pid.
  std::filesystem::path server_log_path(std::string_view id) const;
  std::filesystem::path server_pid_path(std::string_view id) const;

  // Setup (setup.cpp).

  // Starts a setup worker unless one is under way: {"ok": true, "status": "installing"},
  // {"ok": true, "status": ..., "message": "已在进行中"}, or the unknown-engine answer.
  // Returns at once; for the event loop.
  Json setup(std::string_view id);
  // A stop on the worker pool, a pause of a second, then setup's answer.
  asio::awaitable<Json> restart(std::string id);
  // Whether a stop was asked for since the last accepted setup (or the manager is
  // being destroyed).
  bool stop_requested(std::string_view id) const;
  // Whether a setup worker of the engine is still running.
  bool setup_worker_running(std::string_view id) const;

 private:
  bool within_grace(std::string_view id, std::chrono::seconds grace) const;
  // Stores a status and keeps the error text.
  void store_status(std::string_view id, std::string status);
  std::filesystem::path executable() const;

  // server_control.cpp
  void record_server(const EngineDef& def, std::unique_ptr<platform::ServerProcess> process);
  std::shared_ptr<platform::ServerProcess> take_server(std::string_view id);
  void release_port(const EngineDef& def);
  void kill_recorded_server(const EngineDef& def);
  void forget_recorded_server(std::string_view id, std::int64_t pid);

  // setup.cpp
  void setup_worker(const std::string& id);
  void run_setup(const EngineDef& def);
  void wait_until_healthy(const EngineDef& def);
  void install(const EngineDef& def);
  void clone_repo(const EngineDef& def, const std::filesystem::path& target, const std::string& mirror_prefix);
  std::vector<Step> prepare_own_steps(const EngineDef& def, const InstallPaths& paths,
                                      const InstallSettings& settings);
  void run_step(const EngineDef& def, const Step& step);
  void ensure_gguf(const EngineDef& def);
  // Waits up to `pause`, less when a stop is asked for or the manager is being destroyed.
  void pause_unless_stopped(std::string_view id, std::chrono::milliseconds pause);
  platform::CommandCancel& cancel_of(std::string_view id);

  std::vector<EngineDef> defs_;
  std::filesystem::path engines_dir_;
  WallClock clock_;
  EngineOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // a stop was asked for, or the manager is closing
  std::map<std::string, EngineState, std::less<>> states_;
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> last_healthy_;
  std::map<std::string, bool, std::less<>> stop_flags_;
  std::map<std::string, std::shared_ptr<platform::ServerProcess>, std::less<>> server_procs_;
  // Setup workers: the thread of each engine's latest worker, the engines whose worker
  // is still running, and what ends a worker's command when the manager closes.
  std::map<std::string, std::thread, std::less<>> workers_;
  std::set<std::string, std::less<>> live_workers_;
  std::map<std::string, std::unique_ptr<platform::CommandCancel>, std::less<>> cancels_;
  bool closing_ = false;
};

// {"ok": false, "error": "未知引擎: {id}"}.
Json unknown_engine(std::string_view id);

// Whether nvidia-smi names a GPU within 8 seconds; false for any failure. `cancel` can
// end the probe early.
bool has_nvidia_gpu(platform::CommandCancel* cancel = nullptr);

}  // namespace ostrelo::engines
