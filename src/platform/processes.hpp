// Child processes that the service runs and ends: server programs started from an
// argument list with their output appended to a log file, commands run through the
// system's shell with their merged output read as it comes, short runs whose output is
// captured within a time limit, a program run with this process's own output, and the
// forcible end of a process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrelo::platform {

// Lets another thread end the command that a worker is running, and every command that
// worker would start after it.
class CommandCancel {
 public:
  // Ends the running command with every process it started; a later command ends at once.
  void cancel() {
    // Under the lock: a runner detaches before it reaps its command, so `end` never
    // reaches a process id that the system may have given to another process.
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (end_) end_();
  }
  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // For the runners: `end` ends the command now running. False when the cancel came
  // first; the runner then ends the command itself.
  bool attach(std::function<void()> end) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    end_ = std::move(end);
    return true;
  }
  void detach() {
    std::lock_guard lock(mutex_);
    end_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::function<void()> end_;
};

// A server process that start_server created. Dropping the handle leaves the process
// running.
class ServerProcess {
 public:
  ServerProcess(std::int64_t pid, std::intptr_t native_handle);
  ~ServerProcess();

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::int64_t pid() const { return pid_; }
  // Whether the process has ended (it is reaped on POSIX).
  bool has_exited();
  // Ends the process forcibly (SIGKILL; TerminateProcess) and waits briefly for its end.
  // A failure is passed over.
  void kill() noexcept;

 private:
  std::mutex mutex_;
  std::int64_t pid_;
  std::intptr_t handle_;  // the process handle on Windows
  bool exited_ = false;
};

// Starts `program` with `arguments`, without a shell, in `working_dir`. Its standard
// output and standard error are appended to `log_file`, which is created when missing;
// standard input is the starter's (the null device on Windows). No other descriptor or
// handle of the service passes to it. On Windows it gets no window and a process group
// of its own. Returns at once. Throws std::system_error when the log file cannot be
// opened or the process cannot be created.
std::unique_ptr<ServerProcess> start_server(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments,
                                            const std::filesystem::path& working_dir,
                                            const std::filesystem::path& log_file);

using EnvironmentVariables = std::vector<std::pair<std::string, std::string>>;

// Runs `command_line` through the system's shell (/bin/sh -c; on Windows the command
// interpreter, without a window) in `working_dir`, with this process's environment plus
// `extra_env`, whose variables replace those of the same name. Standard output and
// standard error share one pipe, whose bytes reach on_output as they arrive; standard
// input is the null device. Returns the exit code once the output has ended and the
// command has ended. `cancel` ends the command with everything it started; the result
// is then the code of that end. Throws std::system_error when the shell cannot be started.
int run_shell_command(std::string_view command_line, const std::filesystem::path& working_dir,
                      const EnvironmentVariables& extra_env, const std::function<void(std::string_view)>& on_output,
                      CommandCancel* cancel = nullptr);

struct CapturedRun {
  int exit_code = 0;
  std::string output;  // standard output and error, at most max_output bytes
};

// Runs command[0] (looked up on the search path when it is a bare name) with the rest
// as its arguments, without a shell and without a window, with standard input on the
// null device, and captures its merged output. Nothing when it cannot be started, when
// it does not end within `timeout` (it is ended then) or when `cancel` ends it.
std::optional<CapturedRun> run_captured(const std::vector<std::string>& command, std::chrono::milliseconds timeout,
                                        CommandCancel* cancel = nullptr, std::size_t max_output = 4 * 1024 * 1024);

// Runs command[0] (looked up on the search path) with the rest as its arguments, with
// standard input on the null device, this process's standard output as both standard
// output and standard error, and no window, and waits for its end. Returns its exit code; nothing
// when it cannot be started.
std::optional<int> run_forwarding_output(const std::vector<std::string>& command);

// The id of the running process.
std::int64_t current_process_id() noexcept;

// Ends the process with this id forcibly (SIGKILL; TerminateProcess). False when it
// could not be ended.
bool kill_process(std::int64_t pid) noexcept;

// Whether process `pid` holds a TCP socket that listens on `port` (read from /proc on
// Linux; false where that cannot be known).
bool process_listens_on(std::int64_t pid, std::uint16_t port) noexcept;

// The program file that the shell would run for `name`: the first match on the search
// path (PATH; on Windows also with each extension of PATHEXT). Nothing when none is found.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace ostrelo::platform
