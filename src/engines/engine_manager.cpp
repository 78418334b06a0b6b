/*
 * Tracks the local engines: where each is installed, whether its server answers, and the status
 * and progress lines kept for it. An engine counts as running when its health address returns 200
 * or did so within a grace period, so one missed probe does not make it look stopped. The stored
 * states and the times of the last healthy answers are shared between threads under mutex_, while
 * probes and file checks run outside the lock.
 */
#include "engines/engine_manager.hpp"

#include <algorithm>

#include "core/async.hpp"
#include "core/echo.hpp"
#include "engines/engines_log.hpp"
#include "http/probe.hpp"
#include "platform/platform.hpp"

namespace ostrelo::engines {
namespace {

bool present(const std::filesystem::path& path) {
  // The error_code overload keeps a path that cannot be examined from throwing; it counts as
  // absent.
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// Where the copy starts: the last `limit` lines, all of them for 0, and all but the
// first n for -n.
std::size_t first_line_index(std::size_t size, long long limit) {
  if (limit > 0) {
    const auto wanted = static_cast<unsigned long long>(limit);
    // A limit of 50 on 200 lines starts at 150; a limit of 200 or more starts at 0.
    return wanted >= size ? 0 : size - static_cast<std::size_t>(wanted);
  }
  if (limit == 0) return 0;
  // Adding 1 before negating keeps the smallest long long from overflowing: -3 becomes 2, then 3.
  const unsigned long long skipped = static_cast<unsigned long long>(-(limit + 1)) + 1;
  return skipped >= size ? size : static_cast<std::size_t>(skipped);
}

}  // namespace

const log::Logger& engines_logger() {
  static const log::Logger instance = log::get("engines");
  return instance;
}

Json unknown_engine(std::string_view id) {
  Json answer = Json::object();
  answer["ok"] = false;
  answer["error"] = "未知引擎: " + echoed(id);
  return answer;
}

EngineManager::EngineManager(std::vector<EngineDef> defs, std::filesystem::path engines_dir, WallClock clock,
                             EngineOptions options)
    : defs_(std::move(defs)),
      engines_dir_(std::move(engines_dir)),
      clock_(std::move(clock)),
      options_(std::move(options)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  // status() uses its lookup in states_ unchecked and relies on the entry made here for each
  // definition.
  for (const auto& def : defs_) {
    states_.emplace(def.id, EngineState{});
    cancels_.emplace(def.id, std::make_unique<platform::CommandCancel>());
  }
}

EngineManager::~EngineManager() {
  std::map<std::string, std::thread, std::less<>> workers;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    // The threads are taken out under the lock but joined without it, since a worker that still
    // calls log_line() or set_status() needs mutex_ to finish.
    workers.swap(workers_);
  }
  wake_.notify_all();
  // Cancelling comes before the joins, which would otherwise wait for running commands to end by
  // themselves.
  for (auto& [id, cancel] : cancels_) cancel->cancel();
  for (auto& [id, worker] : workers) {
    if (worker.joinable()) worker.join();
  }
}

const EngineDef* EngineManager::find(std::string_view id) const {
  const auto found = std::find_if(defs_.begin(), defs_.end(), [id](const EngineDef& def) { return def.id == id; });
  return found == defs_.end() ? nullptr : &*found;
}

std::filesystem::path EngineManager::install_dir(std::string_view id) const {
  return engines_dir_ / platform::path_from_utf8(id);
}

std::optional<std::filesystem::path> EngineManager::resolved_dir(std::string_view id) const {
  const EngineDef* def = find(id);
  if (def == nullptr) return std::nullopt;
  for (const auto& candidate : def->candidate_dirs) {
    // A candidate folder only has to exist; the installed marker is checked for the managed folder
    // alone, which comes last.
    if (!candidate.empty() && present(candidate)) return candidate;
  }
  const auto managed = install_dir(id);
  const bool installed = def->installed_marker.empty()
                             ? present(managed)
                             : present(managed / platform::path_from_utf8(def->installed_marker));
  if (installed) return managed;
  return std::nullopt;
}

std::filesystem::path EngineManager::engine_dir(std::string_view id) const {
  // An engine that is not installed still gets a path, the managed folder.
  return resolved_dir(id).value_or(install_dir(id));
}

bool EngineManager::is_installed(std::string_view id) const { return resolved_dir(id).has_value(); }

bool EngineManager::is_running(std::string_view id) {
  const EngineDef* def = find(id);
  if (def == nullptr) return false;
  // Any answer other than 200 counts as not running, but the last healthy time stays, so the grace
  // period goes on.
  if (http::http_get_status("127.0.0.1", def->port, def->health_path, kProbeTimeout) != 200u) return false;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  last_healthy_.insert_or_assign(std::string(id), now);
  return true;
}

bool EngineManager::within_grace(std::string_view id, std::chrono::seconds grace) const {
  std::chrono::system_clock::time_point last;  // the epoch when there was none
  {
    std::lock_guard lock(mutex_);
    if (const auto found = last_healthy_.find(id); found != last_healthy_.end()) last = found->second;
  }
  // The bound is exclusive: with a grace of 10 seconds, an answer 9 seconds old counts and one
  // exactly 10 seconds old does not. Without a record the age is counted from the epoch, far
  // beyond a usual grace.
  return clock_() - last < grace;
}

bool EngineManager::effective_running(std::string_view id, std::chrono::seconds grace) {
  // Probes first, so a healthy answer renews the grace period even while the old one still runs.
  return is_running(id) || within_grace(id, grace);
}

// Asks in the opposite order to effective_running(): a recent healthy answer spares the probe, and
// so does not renew the time. The id is taken by value because the coroutine may outlive the
// caller's string while it is suspended.
asio::awaitable<bool> EngineManager::effective_running_async(std::string id, std::chrono::seconds grace) {
  if (find(id) == nullptr) co_return false;
  if (within_grace(id, grace)) co_return true;
  auto probe = [this, id] { return is_running(id); };
  if (co_await run_blocking(std::move(probe))) co_return true;
  // A probe of another thread may have succeeded meanwhile.
  co_return within_grace(id, grace);
}

// Ends the grace period at once, so the engine counts as running again only after a new 200.
void EngineManager::forget_healthy(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (const auto found = last_healthy_.find(id); found != last_healthy_.end()) last_healthy_.erase(found);
}

Json EngineManager::status(std::string_view id) {
  const EngineDef* def = find(id);
  // Unlike the other queries, an unknown id throws here, so callers check it first.
  if (def == nullptr) throw std::invalid_argument("unknown engine " + std::string(id));
  // These are gathered before locking: effective_running() takes mutex_ itself, and a slow probe
  // must not hold up threads that add progress lines.
  const bool running = effective_running(id);
  const bool installed = is_installed(id);
  const std::string dir = platform::path_to_utf8(engine_dir(id));
  std::string stored_status;
  std::string stored_error;
  std::string last_line;
  {
    std::lock_guard lock(mutex_);
    EngineState& stored = states_.find(id)->second;
    const bool unfinished = stored.status == "failed" || stored.status == "installing" || stored.status == "starting";
    // A healthy server outweighs an unfinished or failed status, which is corrected in the store
    // too, so that an old error does not return once the server stops. Other stored statuses are
    // left alone and only overridden in the answer below.
    if (running && unfinished) {
      stored.status = "running";
      stored.error.clear();
    }
    stored_status = stored.status;
    stored_error = stored.error;
    if (!stored.lines.empty()) last_line = stored.lines.back();
  }
  Json object = Json::object();
  object["id"] = def->id;
  object["name"] = def->name;
  object["port"] = def->port;
  object["installed"] = installed;
  object["running"] = running;
  object["install_dir"] = dir;
  object["status"] = running ? "running" : stored_status;
  object["error"] = running ? "" : stored_error;
  object["last_line"] = last_line;
  return object;
}

Json EngineManager::status_all() {
  Json engines = Json::array();
  // The engines are probed one after another, so their waiting times add up.
  for (const auto& def : defs_) engines.push_back(status(def.id));
  Json answer = Json::object();
  answer["engines"] = std::move(engines);
  return answer;
}

std::vector<std::string> EngineManager::progress_lines(std::string_view id, long long limit) const {
  std::lock_guard lock(mutex_);
  const auto found = states_.find(id);
  if (found == states_.end()) return {};
  const auto& lines = found->second.lines;
  const auto first = lines.begin() + static_cast<std::ptrdiff_t>(first_line_index(lines.size(), limit));
  // The lines are copied while the lock is held, as log_line() may drop the oldest at any moment.
  return std::vector<std::string>(first, lines.end());
}

void EngineManager::log_line(std::string_view id, const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    if (const auto found = states_.find(id); found != states_.end()) {
      auto& lines = found->second.lines;
      lines.push_back(line);
      while (lines.size() > kProgressLines) lines.pop_front();
    }
  }
  // Logged after the lock is released, so a slow log does not block status(). A line for an
  // unknown id is still logged, just not kept.
  engines_logger()->info("[engine:{}] {}", id, line);
}

std::optional<EngineState> EngineManager::state(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto found = states_.find(id);
  if (found == states_.end()) return std::nullopt;
  return found->second;
}

void EngineManager::store_status(std::string_view id, std::string status) {
  std::lock_guard lock(mutex_);
  // Leaves the stored error as it is; set_status() replaces both under one lock, so readers do not
  // see a new status with an old error.
  if (const auto found = states_.find(id); found != states_.end()) found->second.status = std::move(status);
}

std::filesystem::path EngineManager::executable() const {
  return options_.executable.empty() ? platform::executable_path() : options_.executable;
}

void EngineManager::set_status(std::string_view id, std::string status, std::string error) {
  std::lock_guard lock(mutex_);
  const auto found = states_.find(id);
  if (found == states_.end()) return;
  found->second.status = std::move(status);
  found->second.error = std::move(error);
}

}  // namespace ostrelo::engines
