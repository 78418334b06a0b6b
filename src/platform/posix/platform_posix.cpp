/*
 * Answers questions about the process and its surroundings (environment, home folder, own path,
 * terminal, limits, allocator) and does raw standard input, output and file work through plain
 * POSIX calls. Failures take two forms: functions that must succeed throw std::system_error with
 * the errno value, while the noexcept ones are best effort and drop errors. Console functions with
 * no counterpart here are empty or return a constant. spawn_detached is the one longer path: the
 * two local helpers fill its settings objects, then a single posix_spawn call uses them.
 */
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/platform.hpp"
#include "platform/posix/spawn_support.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace ostrelo::platform {
namespace {

using posix::check_spawn_step;
using posix::SpawnAttributes;
using posix::SpawnFileActions;

// The child's descriptors: 0, 1 and 2 on the null device, every other one closed, so
// that it holds no pipe of its starter open (a browser waits for the end of a native
// host's output) and no file or socket of it either.
// Returns the spawn flags that this needs besides.
short detach_descriptors(posix_spawn_file_actions_t* actions) {
  for (const auto& [fd, mode] : {std::pair{STDIN_FILENO, O_RDONLY},
                                 std::pair{STDOUT_FILENO, O_WRONLY},
                                 std::pair{STDERR_FILENO, O_WRONLY}}) {
    check_spawn_step(posix_spawn_file_actions_addopen(actions, fd, "/dev/null", mode, 0),
                     "posix_spawn null device");
  }
  return posix::close_descriptors_from_3(actions);
}

// A new session of its own, with the signals reset as every child's are.
void detach_session(posix_spawnattr_t* attributes, short flags) {
  // posix_spawnattr_setflags replaces the whole set, so the flags of every step are gathered first
  // and stored once.
  flags |= POSIX_SPAWN_SETSID | posix::reset_child_signals(attributes);
  check_spawn_step(posix_spawnattr_setflags(attributes, flags), "posix_spawn flags");
}

}  // namespace

std::optional<std::string> env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise. A variable set to
  // nothing comes back as an empty string, not as nullopt.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(std::string_view name, std::string_view value) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    throw std::system_error(errno, std::generic_category(), "setenv " + std::string(name));
  }
}

std::filesystem::path home_dir() {
  // An empty HOME counts as unset; then the user database is asked, and the root folder is the
  // last resort.
  if (auto home = env("HOME"); home && !home->empty()) return path_from_utf8(*home);
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

std::filesystem::path executable_path() {
#if defined(__APPLE__)
  char buffer[PATH_MAX];
  uint32_t size = sizeof buffer;
  // The reported path may run through symbolic links; canonical resolves them, as the link read on
  // other systems already does.
  if (_NSGetExecutablePath(buffer, &size) == 0) return std::filesystem::canonical(buffer);
  throw std::runtime_error("cannot determine the executable path");
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

// Reading the descriptor flags changes nothing and fails when descriptor 2 is closed.
bool has_stderr() { return fcntl(STDERR_FILENO, F_GETFD) != -1; }

bool stderr_shows_colour() noexcept { return isatty(STDERR_FILENO) == 1; }

void write_stderr(std::string_view text) noexcept {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool console_is_own() noexcept { return false; }

std::string system_error_words(int code) { return std::system_category().message(code); }

void wait_for_enter(std::string_view) noexcept {}

void raise_open_file_limit() noexcept {
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without privileges; when they are equal
  // there is nothing to gain.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void disable_console_quickedit() noexcept {}

void use_utf8_console_output() noexcept {}

void tune_memory_allocator() noexcept {
#if defined(__GLIBC__)
  // Setting these by hand also stops glibc from adjusting the thresholds itself as blocks are
  // freed.
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void lower_current_thread_priority() noexcept {
#if defined(__linux__)
  // On Linux the nice value belongs to each thread, addressed by its thread id.
  const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure apart.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, thread);
  // 19 is the weakest priority: 0 becomes 5, while 17 would give 22 and is held at 19.
  if (errno == 0) ::setpriority(PRIO_PROCESS, thread, std::min(current + 5, 19));
#endif
}

void spawn_detached(const std::filesystem::path& executable,
                    const std::vector<std::string>& arguments,
                    const std::filesystem::path& working_dir) {
  std::vector<std::string> words{executable.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must be complete before this loop and
  // unchanged until the spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  SpawnFileActions actions;
  SpawnAttributes attributes;
  const short flags = detach_descriptors(actions.get());
  check_spawn_step(posix_spawn_file_actions_addchdir_np(actions.get(), working_dir.c_str()),
                   "posix_spawn working directory");
  detach_session(attributes.get(), flags);

  pid_t child = 0;
  // posix_spawn returns its error code instead of setting errno.
  const int rc = posix_spawn(&child, executable.c_str(), actions.get(), attributes.get(),
                             argv.data(), environ);
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(), "cannot start " + executable.string());
  }
}

std::size_t read_stdin(std::span<char> buffer) noexcept {
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    // 0 means the end of input, and a failed read below gives the same result, so callers cannot
    // tell them apart.
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return 0;
  }
}

void write_stdout(std::string_view bytes) {
  // A reader that has gone away must show as a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  while (!bytes.empty()) {
    const ssize_t count = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write to standard output");
    }
    // A pipe may take only part: if 4 of 10 bytes went out, the next round writes the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
}

void terminate_self() { ::kill(::getpid(), SIGTERM); }

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename replaces an existing target in one step, but fails across file systems.
  std::filesystem::rename(from, to);
}

void flush_to_disk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  const int rc = ::fsync(fd);
  // close may overwrite errno, so the fsync error is kept first.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) throw std::system_error(saved, std::generic_category(), "fsync " + path.string());
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::tm local_time(std::time_t seconds) {
  std::tm parts{};
  // The _r form fills the caller's struct instead of a buffer shared between threads.
  localtime_r(&seconds, &parts);
  return parts;
}

}  // namespace ostrelo::platform
