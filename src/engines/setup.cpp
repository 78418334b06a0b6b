// Setup of an engine: the setup worker installs what is missing, makes sure the model
// is there, starts the server and waits for its health check, reporting each step as
// progress lines.
#include <stdexcept>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"
#include "engines/engine_manager.hpp"
#include "engines/remove_tree.hpp"
#include "engines/step_output.hpp"

namespace ostrelo::engines {
namespace {

// Time limit handed to the probe command in has_nvidia_gpu, so that a driver tool that hangs does
// not hold up the setup worker for good.
constexpr std::chrono::seconds kGpuProbeTimeout{8};

std::string utf8(const std::filesystem::path& path) { return platform::path_to_utf8(path); }

// A path that cannot be examined counts as absent, because the error_code overload returns false
// instead of throwing.
bool present(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// A folder that cannot be read counts as not empty, so install does not try to clone into it.
bool empty_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  return std::filesystem::is_empty(folder, ignored);
}

// Answers a repeated request as a success. The status passed in need not be installing or
// starting: run_setup stores idle or running shortly before setup_worker takes the id out of
// live_workers_.
Json in_progress(const std::string& status) {
  Json answer = Json::object();
  answer["ok"] = true;
  answer["status"] = status;
  answer["message"] = "已在进行中";
  return answer;
}

// Says only that a worker thread was started. Whatever fails after that shows up in the engine's
// status and log lines.
Json accepted() {
  Json answer = Json::object();
  answer["ok"] = true;
  answer["status"] = "installing";
  return answer;
}

// UTF-8 text with the bytes that do not decode dropped.
std::string without_undecodable_bytes(std::string_view bytes) {
  std::string text;
  std::size_t pos = 0;
  // The loop ends only because take_well_formed moves pos forward even for bytes it rejects.
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (unicode::take_well_formed(bytes, pos)) text.append(bytes.substr(start, pos - start));
  }
  return text;
}

}  // namespace

// True only when the command ran, exited with 0 and printed something readable that is not blank.
// A tool that is missing or throws counts as no GPU, so a failed probe does not fail the setup.
bool has_nvidia_gpu(platform::CommandCancel* cancel) {
  try {
    const auto run =
        platform::run_captured({"nvidia-smi", "--query-gpu=name", "--format=csv,noheader"}, kGpuProbeTimeout, cancel);
    return run && run->exit_code == 0 && !unicode::is_blank(without_undecodable_bytes(run->output));
  } catch (const std::exception&) {
    return false;
  }
}

// Checks for a running worker and reserves the engine under one lock, so two calls at once cannot
// both start a worker. The thread itself is joined and started outside that lock.
Json EngineManager::setup(std::string_view id) {
  const EngineDef* def = find(id);
  if (def == nullptr) return unknown_engine(id);
  std::thread finished;  // the thread of an earlier worker of the engine, which has ended
  {
    std::lock_guard lock(mutex_);
    // Dereferenced without a test: states_ must hold an entry for every engine that find knows.
    EngineState& state = states_.find(id)->second;
    // A worker that a stop left running a step still works in the engine's folder.
    if (state.status == "installing" || state.status == "starting" || live_workers_.contains(id)) {
      return in_progress(state.status);
    }
    // Clears the stop request of an earlier run, which would otherwise end the new worker at its
    // first check.
    stop_flags_.insert_or_assign(std::string(id), false);
    state.status = "installing";
    state.error.clear();
    state.lines.clear();
    // Entered before the thread exists, so that a call arriving between the unlock and the
    // thread's start is turned away.
    live_workers_.insert(std::string(id));
    if (const auto found = workers_.find(id); found != workers_.end()) {
      // Destroying or overwriting a joinable std::thread ends the process, so the old one is moved
      // out and joined below. It has already left live_workers_, so the join only waits for the
      // thread to return.
      finished = std::move(found->second);
      workers_.erase(found);
    }
  }
  if (finished.joinable()) finished.join();
  try {
    // The lambda keeps its own copy of the id, since the text behind the string_view may be gone
    // before the worker ends.
    std::thread worker([this, engine = std::string(id)] { setup_worker(engine); });
    std::lock_guard lock(mutex_);
    workers_.insert_or_assign(std::string(id), std::move(worker));
  } catch (const std::exception& failure) {
    {
      std::lock_guard lock(mutex_);
      // No worker will release the reservation in this case; left in place, it would have each
      // later setup answered as in progress.
      live_workers_.erase(std::string(id));
    }
    set_status(id, "failed", failure.what());
    log_line(id, std::string("✗ 失败: ") + failure.what());
    throw;
  }
  return accepted();
}

// The id is taken by value because the coroutine suspends. If the engine's worker is still
// finishing a step after the pause, setup answers in progress and starts nothing.
asio::awaitable<Json> EngineManager::restart(std::string id) {
  if (find(id) == nullptr) co_return unknown_engine(id);
  auto stop_engine = [this, id] { return stop(id); };
  co_await run_blocking(std::move(stop_engine));
  co_await sleep_for(kRestartPause);
  co_return setup(id);
}

// Closing the manager counts as a stop for each engine; an engine without a flag counts as not
// stopped.
bool EngineManager::stop_requested(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto found = stop_flags_.find(id);
  return closing_ || (found != stop_flags_.end() && found->second);
}

bool EngineManager::setup_worker_running(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return live_workers_.contains(id);
}

// Waits on wake_ rather than sleeping, so a notified stop cuts the pause short. The predicate
// repeats the test of stop_requested because calling that here would lock mutex_ a second time.
void EngineManager::pause_unless_stopped(std::string_view id, std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, pause, [this, id] {
    const auto found = stop_flags_.find(id);
    return closing_ || (found != stop_flags_.end() && found->second);
  });
}

// Requires an existing entry in cancels_. The reference is used while a step runs, so the entry
// must outlive the step.
platform::CommandCancel& EngineManager::cancel_of(std::string_view id) { return *cancels_.find(id)->second; }

// Body of the worker thread. An exception leaving it would end the process, so a failure becomes a
// status and a log line. The id leaves live_workers_ last, so no new setup begins while this one
// is still reporting.
void EngineManager::setup_worker(const std::string& id) {
  const EngineDef& def = *find(id);
  try {
    run_setup(def);
  } catch (const std::exception& failure) {
    set_status(id, "failed", failure.what());
    log_line(id, std::string("✗ 失败: ") + failure.what());
  }
  std::lock_guard lock(mutex_);
  live_workers_.erase(id);
}

// Each stage first looks whether its result is already there, so a setup repeated after a failure
// skips what was done: the installation, the model, or a server that already answers.
void EngineManager::run_setup(const EngineDef& def) {
  const std::string& id = def.id;
  if (!is_installed(id)) {
    install(def);
    if (stop_requested(id)) return store_status(id, "idle");
  } else {
    log_line(id, "已安装于 " + utf8(*resolved_dir(id)) + "，跳过安装");
  }
  ensure_gguf(def);
  if (stop_requested(id)) return store_status(id, "idle");
  if (is_running(id)) {
    log_line(id, "服务已在 " + std::to_string(def.port) + " 端口运行");
    return store_status(id, "running");
  }
  store_status(id, "starting");
  start_server(id);
  wait_until_healthy(def);
}

// The deadline is tested before each probe, so the last probe and pause may run past it. Running
// out of time throws, and setup_worker records the failure.
void EngineManager::wait_until_healthy(const EngineDef& def) {
  const auto deadline = std::chrono::steady_clock::now() + def.start_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stop_requested(def.id)) return store_status(def.id, "idle");
    if (is_running(def.id)) {
      store_status(def.id, "running");
      log_line(def.id, "✓ 服务已就绪: http://127.0.0.1:" + std::to_string(def.port));
      return;
    }
    pause_unless_stopped(def.id, options_.health_poll_interval);
  }
  throw std::runtime_error("服务启动超时（" + std::to_string(def.start_timeout.count()) +
                           "s 内健康检查未通过），请查看引擎日志");
}

void EngineManager::install(const EngineDef& def) {
  const auto target = install_dir(def.id);
  std::filesystem::create_directories(target);
  const InstallSettings settings = read_install_settings(options_.config);
  if (!platform::find_program("git")) {
    throw std::runtime_error("未检测到 git，请先安装 git（" + settings.git_home_url + "）后重试");
  }
  // Cloning comes first, while the folder is still empty: git refuses a destination that has files
  // in it, and prepare_own_steps later writes a script there.
  if (def.id != kHyMt && empty_folder(target)) clone_repo(def, target, settings.mirror_prefix);

  InstallPaths paths{executable(), {}, target};
  paths.uv = service_uv(options_.os, paths.exe);
  run_step(def, uv_install_step(options_.os, paths, settings));
  // Looked for again: the step above may just have put the program in place.
  paths.uv = service_uv(options_.os, paths.exe);
  if (present(venv_dir(target))) {
    log_line(def.id, "虚拟环境已存在，跳过创建");
  } else {
    run_step(def, venv_step(options_.os, def, paths, settings));
  }
  for (const Step& step : prepare_own_steps(def, paths, settings)) {
    // Catches a stop that arrived while the previous step was ending normally; the exception goes
    // up to setup_worker.
    if (stop_requested(def.id)) throw std::runtime_error("已取消");
    run_step(def, step);
  }
}

// Writes the download script before the list is returned, so it is in place when the steps run.
// For kHyMt the GPU probe is not run at all and gpu is false.
std::vector<Step> EngineManager::prepare_own_steps(const EngineDef& def, const InstallPaths& paths,
                                                   const InstallSettings& settings) {
  const auto script = paths.target / platform::path_from_utf8(own_download_script(def));
  files::write_file_atomic(
      script, def.id == kHyMt ? model_scope_script("downloaded to") : hugging_face_script(settings.hf_endpoint));
  const bool gpu = def.id != kHyMt && has_nvidia_gpu(&cancel_of(def.id));
  return own_steps(options_.os, def, paths, settings, gpu);
}

// Tries the repository's own address, then the mirror, whose address is the prefix followed by the
// whole repo_url. The first success returns; if both fail, only the second error is reported.
void EngineManager::clone_repo(const EngineDef& def, const std::filesystem::path& target,
                               const std::string& mirror_prefix) {
  const std::pair<std::string_view, std::string> sources[] = {{"直连", def.repo_url},
                                                              {"镜像", mirror_prefix + def.repo_url}};
  std::string last_error;
  for (const auto& [tag, url] : sources) {
    try {
      run_step(def, clone_step(options_.os, def, target, tag, url));
      return;
    } catch (const std::exception& failure) {
      last_error = failure.what();
      log_line(def.id, "来源（" + std::string(tag) + "）失败，切换下一来源");
    }
  }
  // Remains of a failed clone would make the folder non-empty, and the next install would then
  // skip cloning.
  remove_tree(target);
  throw std::runtime_error("仓库克隆失败（直连与镜像均不可达）：" + last_error);
}

// Runs one command and throws on a non-zero exit code. That exception is what makes clone_repo
// change its source and what ends an installation.
void EngineManager::run_step(const EngineDef& def, const Step& step) {
  std::filesystem::create_directories(engines_dir_);  // the working folder of every step
  log_line(def.id, "▶ " + step.description);
  log_line(def.id, "  $ " + step.command);
  OutputLines lines([this, &def](const std::string& line) { log_line(def.id, "  " + line); });
  const int code = platform::run_shell_command(
      step.command, engines_dir_, step.extra_env, [&lines](std::string_view bytes) { lines.feed(bytes); },
      &cancel_of(def.id));
  // Passes on a last line that had no line break. It precedes the exit code test so that the final
  // words of a failing command are logged too.
  lines.finish();
  if (code != 0) throw std::runtime_error(step.description + " 失败（退出码 " + std::to_string(code) + "）");
  log_line(def.id, "✓ " + step.description + " 完成");
}

// Returns at once for an engine without a model_file. Otherwise the script is written anew before
// each download, so the step runs the current text.
void EngineManager::ensure_gguf(const EngineDef& def) {
  if (!def.model_file) return;
  const auto dir = engine_dir(def.id);
  if (present(dir / platform::path_from_utf8(def.model_dir) / platform::path_from_utf8(*def.model_file))) {
    log_line(def.id, "翻译模型已就位，跳过下载");
    return;
  }
  files::write_file_atomic(dir / platform::path_from_utf8(kModelScopeScript),
                           model_scope_script("model downloaded to"));
  run_step(def, model_download_step(options_.os, def, dir));
}

}  // namespace ostrelo::engines
