#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/platform.hpp"
#include "platform/posix/spawn_support.hpp"
#include "platform/processes.hpp"

extern char** environ;

namespace ostrelo::platform {
namespace {

using posix::check_spawn_step;
using posix::SpawnAttributes;
using posix::SpawnFileActions;

using Clock = std::chrono::steady_clock;

// How long an ended command's process group has after SIGTERM before SIGKILL.
constexpr std::chrono::seconds kTerminateGrace{3};
// How long a killed process is waited for before it is left to be reaped later.
constexpr std::chrono::seconds kReapWait{2};

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Pipe {
  Descriptor read_end;
  Descriptor write_end;
};

Pipe make_pipe() {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
#endif
  return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
}

// The argument vector of a child, kept alive for the spawn call.
class ArgumentVector {
 public:
  explicit ArgumentVector(std::vector<std::string> words) : words_(std::move(words)) {
    for (auto& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// This process's environment with `extra` added, replacing variables of the same name.
std::vector<std::string> environment_with(const EnvironmentVariables& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced =
        std::any_of(extra.begin(), extra.end(), [name](const auto& variable) { return variable.first == name; });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  return entries;
}

// The exit code of a wait status; 128 + the signal for a process that a signal ended,
// as the shell reports it.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for the child's end; -1 when it cannot be waited for.
int wait_for_exit(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t rc = ::waitpid(pid, &status, 0);
    if (rc == pid) return exit_code_of(status);
    if (rc < 0 && errno != EINTR) return -1;
  }
}

// Reaps a killed child, waiting a little for it; a child that stays is left.
void reap_briefly(pid_t pid) {
  const auto deadline = Clock::now() + kReapWait;
  for (;;) {
    const pid_t rc = ::waitpid(pid, nullptr, WNOHANG);
    if (rc == pid || (rc < 0 && errno != EINTR)) return;
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct ChildSetup {
  std::vector<std::string> argv;
  bool search_path = false;
  bool own_process_group = false;
  std::optional<std::filesystem::path> working_dir;
  const std::vector<std::string>* environment = nullptr;  // null: this process's
};

// Spawns the child described by `setup` with the descriptor steps already in `actions`.
// Returns the error code of a failed start instead of throwing, so that callers can
// tell a missing program apart.
int spawn_child(ChildSetup setup, SpawnFileActions& actions, pid_t& child) {
  SpawnAttributes attributes;
  short flags = posix::reset_child_signals(attributes.get());
  flags |= posix::close_descriptors_from_3(actions.get());
  if (setup.own_process_group) {
    check_spawn_step(posix_spawnattr_setpgroup(attributes.get(), 0), "posix_spawn process group");
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  check_spawn_step(posix_spawnattr_setflags(attributes.get(), flags), "posix_spawn flags");
  if (setup.working_dir) {
    check_spawn_step(posix_spawn_file_actions_addchdir_np(actions.get(), setup.working_dir->c_str()),
                     "posix_spawn working directory");
  }
  std::optional<ArgumentVector> environment;
  if (setup.environment != nullptr) environment.emplace(*setup.environment);
  char* const* envp = environment ? environment->get() : environ;
  const std::string program = setup.argv.at(0);
  ArgumentVector argv(std::move(setup.argv));
  return setup.search_path ? posix_spawnp(&child, program.c_str(), actions.get(), attributes.get(), argv.get(), envp)
                           : posix_spawn(&child, program.c_str(), actions.get(), attributes.get(), argv.get(), envp);
}

void redirect_output_to(SpawnFileActions& actions, int fd) {
  check_spawn_step(posix_spawn_file_actions_adddup2(actions.get(), fd, STDOUT_FILENO), "posix_spawn stdout");
  check_spawn_step(posix_spawn_file_actions_adddup2(actions.get(), fd, STDERR_FILENO), "posix_spawn stderr");
}

void null_input(SpawnFileActions& actions) {
  check_spawn_step(posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0),
                   "posix_spawn null device");
}

// Reads a child's output pipe until it ends, passing each chunk on. A cancel, or the
// deadline when there is one, ends the child's process group: SIGTERM first, SIGKILL
// when the output has not ended after a grace period (at once for the deadline).
// Returns false when the reading was cut short by the deadline or a cancel.
bool read_until_end(int fd, pid_t group, const std::function<void(std::string_view)>& on_output, CommandCancel* cancel,
                    std::optional<Clock::time_point> deadline) {
  std::array<char, 16 * 1024> buffer;
  std::optional<Clock::time_point> terminated_at;
  bool killed = false;
  for (;;) {
    const bool cancelled = cancel != nullptr && cancel->cancelled();
    const bool late = deadline && Clock::now() >= *deadline;
    if ((cancelled || late) && !terminated_at) {
      ::kill(-group, late ? SIGKILL : SIGTERM);
      terminated_at = Clock::now();
      killed = late;
    }
    if (terminated_at && !killed && Clock::now() - *terminated_at >= kTerminateGrace) {
      ::kill(-group, SIGKILL);
      killed = true;
    }
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, 100);
    if (ready < 0 && errno != EINTR) return !terminated_at;
    if (ready <= 0) continue;
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return !terminated_at;
    on_output(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
  }
}

// Ends a child and its process group at once and reaps it; for the failure paths.
void end_group_now(pid_t pid) {
  ::kill(-pid, SIGKILL);
  reap_briefly(pid);
}

}  // namespace

ServerProcess::ServerProcess(std::int64_t pid, std::intptr_t native_handle) : pid_(pid), handle_(native_handle) {}

ServerProcess::~ServerProcess() = default;

bool ServerProcess::has_exited() {
  std::lock_guard lock(mutex_);
  if (exited_) return true;
  const pid_t rc = ::waitpid(static_cast<pid_t>(pid_), nullptr, WNOHANG);
  // Reaped now, or no longer a child of this process to be waited for.
  if (rc == static_cast<pid_t>(pid_) || (rc < 0 && errno == ECHILD)) exited_ = true;
  return exited_;
}

void ServerProcess::kill() noexcept {
  std::lock_guard lock(mutex_);
  if (exited_ || pid_ <= 1) return;
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  reap_briefly(static_cast<pid_t>(pid_));
  exited_ = true;
}

std::unique_ptr<ServerProcess> start_server(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments,
                                            const std::filesystem::path& working_dir,
                                            const std::filesystem::path& log_file) {
  const Descriptor log(::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (log.get() < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + path_to_utf8(log_file));
  }
  SpawnFileActions actions;
  redirect_output_to(actions, log.get());
  ChildSetup setup;
  setup.argv.push_back(program.string());
  setup.argv.insert(setup.argv.end(), arguments.begin(), arguments.end());
  // A group of its own, so that a Ctrl+C in the service's terminal does not end it.
  setup.own_process_group = true;
  setup.working_dir = working_dir;
  pid_t child = 0;
  const int rc = spawn_child(std::move(setup), actions, child);
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(), "cannot start " + path_to_utf8(program));
  }
  return std::make_unique<ServerProcess>(child, 0);
}

int run_shell_command(std::string_view command_line, const std::filesystem::path& working_dir,
                      const EnvironmentVariables& extra_env, const std::function<void(std::string_view)>& on_output,
                      CommandCancel* cancel) {
  Pipe pipe = make_pipe();
  SpawnFileActions actions;
  null_input(actions);
  redirect_output_to(actions, pipe.write_end.get());
  const std::vector<std::string> environment = environment_with(extra_env);
  ChildSetup setup;
  setup.argv = {"/bin/sh", "-c", std::string(command_line)};
  setup.own_process_group = true;  // so that a cancel reaches what the shell starts
  setup.working_dir = working_dir;
  setup.environment = &environment;
  pid_t child = 0;
  const int rc = spawn_child(std::move(setup), actions, child);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start /bin/sh");
  pipe.write_end.reset();

  if (cancel != nullptr && !cancel->attach([child] { ::kill(-child, SIGTERM); })) ::kill(-child, SIGTERM);
  try {
    read_until_end(pipe.read_end.get(), child, on_output, cancel, std::nullopt);
  } catch (...) {
    if (cancel != nullptr) cancel->detach();
    end_group_now(child);
    throw;
  }
  if (cancel != nullptr) cancel->detach();
  return wait_for_exit(child);
}

std::optional<CapturedRun> run_captured(const std::vector<std::string>& command, std::chrono::milliseconds timeout,
                                        CommandCancel* cancel, std::size_t max_output) {
  if (command.empty()) return std::nullopt;
  Pipe pipe = make_pipe();
  SpawnFileActions actions;
  null_input(actions);
  redirect_output_to(actions, pipe.write_end.get());
  ChildSetup setup;
  setup.argv = command;
  setup.search_path = true;
  setup.own_process_group = true;
  pid_t child = 0;
  if (spawn_child(std::move(setup), actions, child) != 0) return std::nullopt;
  pipe.write_end.reset();

  if (cancel != nullptr && !cancel->attach([child] { ::kill(-child, SIGTERM); })) ::kill(-child, SIGTERM);
  CapturedRun result;
  const auto keep = [&result, max_output](std::string_view bytes) {
    const std::size_t room = max_output - std::min(max_output, result.output.size());
    result.output.append(bytes.substr(0, room));
  };
  const bool complete = read_until_end(pipe.read_end.get(), child, keep, cancel, Clock::now() + timeout);
  if (cancel != nullptr) cancel->detach();
  if (!complete) {
    end_group_now(child);
    return std::nullopt;
  }
  result.exit_code = wait_for_exit(child);
  return result;
}

std::optional<int> run_forwarding_output(const std::vector<std::string>& command) {
  if (command.empty()) return std::nullopt;
  SpawnFileActions actions;
  null_input(actions);
  check_spawn_step(posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO), "posix_spawn stderr");
  ChildSetup setup;
  setup.argv = command;
  setup.search_path = true;
  pid_t child = 0;
  if (spawn_child(std::move(setup), actions, child) != 0) return std::nullopt;
  return wait_for_exit(child);
}

std::int64_t current_process_id() noexcept { return ::getpid(); }

bool kill_process(std::int64_t pid) noexcept {
  // Never 0 or a negative id (a whole group), never init.
  if (pid <= 1) return false;
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return false;
  reap_briefly(static_cast<pid_t>(pid));  // when it is a child of this process
  return true;
}

bool process_listens_on(std::int64_t pid, std::uint16_t port) noexcept {
#if defined(__linux__)
  try {
    // The inodes of the TCP sockets that listen on the port (state 0A), IPv4 and IPv6.
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream file(table);
      std::string line;
      std::getline(file, line);  // the column titles
      while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const std::size_t colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos || inode.empty()) continue;
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
      }
    }
    if (inodes.empty() || pid <= 0) return false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> descriptors(::opendir(folder.c_str()), &::closedir);
    if (!descriptors) return false;
    while (const dirent* entry = ::readdir(descriptors.get())) {
      char target[128];
      const std::string link = folder + "/" + entry->d_name;
      const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      const std::string_view text(target, static_cast<std::size_t>(length));
      if (text.starts_with("socket:[") && text.ends_with("]") &&
          inodes.contains(std::string(text.substr(8, text.size() - 9)))) {
        return true;
      }
    }
    return false;
  } catch (...) {
    return false;
  }
#else
  (void)pid;
  (void)port;
  return false;
#endif
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const auto runnable = [](const std::filesystem::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(file.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    const auto file = path_from_utf8(name);
    return runnable(file) ? std::optional(file) : std::nullopt;
  }
  const std::string search = env("PATH").value_or("/bin:/usr/bin");
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = search.find(':', start);
    const std::string folder = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto file = (folder.empty() ? std::filesystem::path(".") : path_from_utf8(folder)) / path_from_utf8(name);
    if (runnable(file)) return file;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace ostrelo::platform
