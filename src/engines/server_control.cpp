// Starting, stopping and removing the engines' servers.
#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "core/files.hpp"
#include "core/unicode.hpp"
#include "engines/engine_manager.hpp"
#include "engines/engines_log.hpp"
#include "engines/remove_tree.hpp"
#include "http/probe.hpp"
#include "platform/netstat.hpp"

namespace ostrelo::engines {
namespace {

using platform::Os;

constexpr std::chrono::milliseconds kBusyPortProbe{500};
constexpr std::chrono::seconds kNetstatTimeout{10};
// taskkill ends a process at once; the bound only keeps a hung one from holding up stop.
constexpr std::chrono::seconds kTaskkillTimeout{10};
// A process id file is a few digits; anything longer is not one.
constexpr std::size_t kMaxPidFileBytes = 32;

std::string utf8(const std::filesystem::path& path) { return platform::path_to_utf8(path); }

bool present(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// Whether something accepts TCP connections on 127.0.0.1 at the port.
bool port_busy(std::uint16_t port) {
  try {
    return http::tcp_port_accepts("127.0.0.1", port, kBusyPortProbe);
  } catch (const std::exception&) {
    return false;
  }
}

std::string_view port_key(const EngineDef& def) { return def.id == kHyMt ? "hy_mt_port" : "fish_engine_port"; }

bool is_gguf(const std::filesystem::path& file, Os os) {
  const std::string extension = utf8(file.extension());
  return os == Os::windows ? unicode::equals_ignoring_ascii_case(extension, ".gguf") : extension == ".gguf";
}

// Every GGUF file below `folder`, at any depth, largest first; files of equal size keep
// the order in which they were found.
std::vector<std::filesystem::path> gguf_files_largest_first(const std::filesystem::path& folder, Os os) {
  std::vector<std::pair<std::filesystem::path, std::uintmax_t>> found;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored) && is_gguf(it->path(), os)) found.emplace_back(it->path(), it->file_size(ignored));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::filesystem::path> files;
  for (auto& [file, size] : found) files.push_back(std::move(file));
  return files;
}

std::string joined(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::string text = utf8(program);
  for (const auto& argument : arguments) text += " " + argument;
  return text;
}

// The process id written in a pid file; nothing for a missing or unreadable file.
std::optional<std::int64_t> recorded_pid(const std::filesystem::path& file) {
  std::optional<std::string> text;
  try {
    text = files::read_file(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text || text->size() > kMaxPidFileBytes) return std::nullopt;
  const std::string_view digits = unicode::trim(*text);
  std::int64_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 1) return std::nullopt;
  return pid;
}

}  // namespace

std::filesystem::path EngineManager::server_log_path(std::string_view id) const {
  return engines_dir_ / platform::path_from_utf8(std::string(id) + "-server.log");
}

std::filesystem::path EngineManager::server_pid_path(std::string_view id) const {
  return engines_dir_ / platform::path_from_utf8(std::string(id) + "-server.pid");
}

std::filesystem::path EngineManager::pick_engine_python(std::string_view id) const {
  std::vector<std::filesystem::path> bases;
  if (auto resolved = resolved_dir(id)) bases.push_back(*resolved);
  bases.push_back(install_dir(id));
  for (const auto& base : bases) {
    for (const char* folder : {".venv311", ".venv"}) {
      const auto python =
          options_.os == Os::windows ? base / folder / "Scripts" / "python.exe" : base / folder / "bin" / "python";
      if (present(python)) return python;
    }
  }
  return executable();
}

void EngineManager::start_server(std::string_view id) {
  const EngineDef* def = find(id);
  if (def == nullptr) throw std::invalid_argument("unknown engine " + std::string(id));
  const auto workdir = engine_dir(id);
  const auto interpreter = pick_engine_python(id);

  if (port_busy(def->port) && !is_running(id)) {
    throw std::runtime_error("端口 " + std::to_string(def->port) + " 已被其他程序占用，无法启动 " + def->name +
                             "。请关闭占用该端口的程序，或在 local-service/config.json 修改 " +
                             std::string(port_key(*def)) + " 后重试。");
  }

  std::filesystem::path program;
  std::vector<std::string> arguments;
  if (def->id == kHyMt) {
    const std::string file_name = options_.os == Os::windows ? "llama-server.exe" : "llama-server";
    program = workdir / file_name;
    if (!present(program)) throw std::runtime_error("未找到 " + file_name + "：" + utf8(program));
    const auto model_dir = workdir / platform::path_from_utf8(def->model_dir);
    const auto models = gguf_files_largest_first(model_dir, options_.os);
    if (models.empty()) throw std::runtime_error("未找到 GGUF 模型文件（" + utf8(model_dir) + "）");
    arguments = {"-m", utf8(models.front()), "--host", "127.0.0.1", "--port", std::to_string(def->port), "-c", "4096"};
  } else {
    program = interpreter;
    arguments = {def->start_file.value_or("app_onnx.py")};
  }

  const auto log_path = server_log_path(id);
  std::filesystem::create_directories(log_path.parent_path());
  log_line(id, "启动服务 (cwd=" + utf8(workdir) + "): " + joined(program, arguments));
  log_line(id, "服务日志: " + utf8(log_path));
  auto process = platform::start_server(program, arguments, workdir, log_path);
  const auto pid = process->pid();
  record_server(*def, std::move(process));
  log_line(id, "服务进程已拉起 (pid=" + std::to_string(pid) + ")，等待健康检查...");
}

void EngineManager::record_server(const EngineDef& def, std::unique_ptr<platform::ServerProcess> process) {
  std::shared_ptr<platform::ServerProcess> started = std::move(process);
  if (options_.os != Os::windows) {
    // So that a stop after a restart of the service finds the server.
    try {
      files::write_file_atomic(server_pid_path(def.id), std::to_string(started->pid()));
    } catch (const std::exception& failure) {
      engines_logger()->warn("[engine:{}] 无法写入进程号文件: {}", def.id, failure.what());
    }
  }
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    stopped = stop_flags_[def.id];
    if (!stopped) server_procs_.insert_or_assign(def.id, started);
  }
  // A stop that came while the process was being made found nothing to end: end it now.
  if (stopped) {
    started->kill();
    forget_recorded_server(def.id, started->pid());
  }
}

std::shared_ptr<platform::ServerProcess> EngineManager::take_server(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto found = server_procs_.find(id);
  if (found == server_procs_.end()) return nullptr;
  auto process = std::move(found->second);
  server_procs_.erase(found);
  return process;
}

void EngineManager::kill_port_owner(std::uint16_t port) {
  const auto netstat = platform::run_captured({"netstat", "-ano"}, kNetstatTimeout);
  if (!netstat) return;
  const auto own_pid = std::to_string(platform::current_process_id());
  for (const auto& pid : platform::netstat_listening_pids(netstat->output, port)) {
    // The service itself is never ended, even when an engine's port is set to its own.
    if (pid == own_pid) continue;
    platform::run_captured({"taskkill", "/PID", pid, "/F"}, kTaskkillTimeout);
    engines_logger()->warn("taskkill /PID {}（释放端口 {}）", pid, port);
  }
}

// Outside Windows only the server this service started is ended: the one of this run
// through its handle, the one of an earlier run through its pid file when that process
// still listens on the engine's port. Any other program on the port is left alone.
void EngineManager::kill_recorded_server(const EngineDef& def) {
  const auto pid = recorded_pid(server_pid_path(def.id));
  if (!pid || *pid == platform::current_process_id() || !platform::process_listens_on(*pid, def.port)) return;
  if (platform::kill_process(*pid)) {
    engines_logger()->warn("[engine:{}] 结束进程 {}（释放端口 {}）", def.id, *pid, def.port);
    forget_recorded_server(def.id, *pid);
  }
}

void EngineManager::forget_recorded_server(std::string_view id, std::int64_t pid) {
  const auto file = server_pid_path(id);
  if (recorded_pid(file) != pid) return;
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

void EngineManager::release_port(const EngineDef& def) {
  if (options_.os == Os::windows) {
    kill_port_owner(def.port);
  } else {
    kill_recorded_server(def);
  }
}

Json EngineManager::stop(std::string_view id) {
  const EngineDef* def = find(id);
  if (def == nullptr) return unknown_engine(id);
  if (options_.before_blocking_work) options_.before_blocking_work("stop");
  {
    std::lock_guard lock(mutex_);
    stop_flags_.insert_or_assign(std::string(id), true);
  }
  wake_.notify_all();
  if (const auto process = take_server(id)) {
    if (!process->has_exited()) process->kill();
    forget_recorded_server(id, process->pid());
  }
  if (port_busy(def->port)) release_port(*def);
  forget_healthy(id);
  store_status(id, "idle");
  return Json{{"ok", true}};
}

Json EngineManager::uninstall(std::string_view id) {
  const EngineDef* def = find(id);
  if (def == nullptr) return unknown_engine(id);
  if (options_.before_blocking_work) options_.before_blocking_work("uninstall");
  stop(id);
  const auto managed = install_dir(id);
  const auto resolved = resolved_dir(id);
  if (resolved && *resolved == managed && present(managed)) {
    remove_tree(managed);
    log_line(id, "已卸载：删除 " + utf8(managed));
  } else {
    log_line(id, "该引擎目录为用户自装，仅停止服务，不删除文件");
  }
  set_status(id, "idle", "");
  return Json{{"ok", true}};
}

}  // namespace ostrelo::engines
