#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/platform.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace ostrelo::platform {

std::optional<std::string> env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path home_dir() {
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
  if (_NSGetExecutablePath(buffer, &size) == 0) return std::filesystem::canonical(buffer);
  throw std::runtime_error("cannot determine the executable path");
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

bool has_stderr() { return fcntl(STDERR_FILENO, F_GETFD) != -1; }

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void disable_console_quickedit() noexcept {}

void use_utf8_console_output() noexcept {}

void terminate_self() { ::kill(::getpid(), SIGTERM); }

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::rename(from, to);
}

void flush_to_disk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) throw std::system_error(saved, std::generic_category(), "fsync " + path.string());
}

}  // namespace ostrelo::platform
