/*
 * Finds the daemons of one test by scanning /proc: a process counts when both its command line and
 * its starting environment match the test root. DaemonReaper repeats that scan to signal and to
 * wait, so a test need not hand it any pids. The values that differ by platform are chosen through
 * `service_target()`, and Installation keeps the executables' file names, by which the scan
 * recognises them.
 */
#include "service_processes.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "http/probe.hpp"
#include "service_target.hpp"
#include "test_support.hpp"

namespace ostrelo::testing_support {
namespace {

namespace fs = std::filesystem;

// A NUL ends a part, so "a\0b\0" gives "a" and "b" without an empty part at the end, while "a\0\0"
// gives "a" and one empty part.
std::vector<std::string> split_on_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    // Without a further NUL, find gives npos; the minimum turns that into the end of the text, so
    // the rest becomes the last part.
    const std::size_t end = std::min(text.find('\0', start), text.size());
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The arguments of a process. Wine writes a Windows program's own command line there,
// padded with NULs, which are no arguments of it.
std::vector<std::string> command_line(const fs::path& process) {
  std::vector<std::string> argv = split_on_nul(read_text(process / "cmdline"));
  if (service_target().windows()) {
    while (!argv.empty() && argv.back().empty()) argv.pop_back();
  }
  return argv;
}

bool is_service_executable(std::string_view program) {
  const std::string_view name = last_path_part(program);
  return name == (service_target().windows() ? "OstreloService.exe" : "OstreloService");
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
  return std::ranges::find(words, word) != words.end();
}

void link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  // A hard link cannot cross file systems, for one. The copy uses the throwing overload, so a
  // failure here ends the Installation constructor.
  if (ec) fs::copy_file(from, to);
}

// /proc also holds entries such as "self" and "meminfo"; letting only digits through keeps
// `std::stol` in `service_daemons` from meeting them.
bool is_pid(const std::string& name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool answers_health(std::uint16_t port) {
  return http::http_get_status("127.0.0.1", port, "/health", std::chrono::seconds(2)) == 200u;
}

std::vector<RunningProcess> service_daemons(const fs::path& test_root) {
  const std::string environment_marker = "XDG_DATA_HOME=" + (test_root / "xdg").string();
  std::vector<RunningProcess> found;
  std::error_code ec;
  // The error_code overloads end the scan quietly when /proc cannot be read, and what was found
  // until then is returned.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_pid(name)) continue;
    // A process that has ended (a zombie included) shows an empty command line.
    std::vector<std::string> argv = command_line(it->path());
    if (argv.empty() || !is_service_executable(argv[0])) continue;
    if (!contains(argv, "--daemon") || contains(argv, "--native-host")) continue;
    // The whole entry has to be equal, so a daemon started for another test root is passed over.
    if (!contains(split_on_nul(read_text(it->path() / "environ")), environment_marker)) continue;
    found.push_back({static_cast<pid_t>(std::stol(name)), std::move(argv)});
  }
  return found;
}

std::map<int, std::string> descriptor_targets(pid_t pid) {
  std::map<int, std::string> targets;
  std::error_code ec;
  const fs::path folder = fs::path("/proc") / std::to_string(pid) / "fd";
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_error;
    const fs::path target = fs::read_symlink(it->path(), link_error);
    // A descriptor closed between the listing and this read has no link any more and is left out.
    if (!link_error) targets[std::stoi(it->path().filename().string())] = target.string();
  }
  return targets;
}

int exit_code_after_shutdown() { return service_target().windows() ? 15 : 0; }

bool output_end_shows_the_daemon_detached() { return !service_target().windows(); }

std::string logs_label_of_target() {
  return service_target().windows() ? "%LOCALAPPDATA%\\Ostrelo\\logs" : "~/.local/share/Ostrelo/logs";
}

DaemonReaper::~DaemonReaper() {
  const auto none_left = [this] { return service_daemons(root_).empty(); };
  for (const auto& daemon : service_daemons(root_)) ::kill(daemon.pid, SIGTERM);
  if (eventually(none_left, std::chrono::seconds(20))) return;
  // The scan is made anew, so SIGKILL goes only to daemons still found after the 20 seconds of
  // grace.
  for (const auto& daemon : service_daemons(root_)) ::kill(daemon.pid, SIGKILL);
  eventually(none_left, std::chrono::seconds(10));
}

Installation::Installation(const fs::path& test_root, std::string_view folder)
    : folder_(test_root / folder) {
  fs::create_directories(folder_);
  link_or_copy(service_target().service, folder_ / service_target().service.filename());
  link_or_copy(service_target().console, folder_ / service_target().console.filename());
}

std::string Installation::service() const {
  return (folder_ / service_target().service.filename()).string();
}

std::string Installation::console() const {
  return (folder_ / service_target().console.filename()).string();
}

InheritablePipe::InheritablePipe() {
  // Plain `pipe()` leaves the close-on-exec flag unset, which is what keeps both ends open in an
  // executed child.
  if (::pipe(fds_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // Both ends of a pipe show the same inode, so the link of the read end identifies the write end
  // too.
  identity_ = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fds_[0])).string();
}

InheritablePipe::~InheritablePipe() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

}  // namespace ostrelo::testing_support
