#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cwchar>
#include <cwctype>
#include <system_error>
#include <thread>

#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "platform/win32/win32_common.hpp"
#include "platform/win32/win32_support.hpp"

namespace ostrelo::platform {
namespace {

using win32::InheritedHandles;
using win32::narrow;
using win32::open_null_device;
using win32::OwnedHandle;
using win32::quote_argument;
using win32::throw_last_error;
using win32::widen;

// How long a killed process is waited for.
constexpr DWORD kKillWaitMs = 2000;

// A started child: its process handle, and the job object that holds it with every
// process it starts (nothing when the system refused a job).
struct Child {
  OwnedHandle process;
  OwnedHandle job;
  DWORD pid = 0;

  // Ends the child and everything it started.
  void terminate() const {
    if (job.valid()) {
      TerminateJobObject(job.get(), 1);
    } else {
      TerminateProcess(process.get(), 1);
    }
  }
};

struct ChildLaunch {
  std::wstring application;  // the program file; empty: the first word of command_line
  std::wstring command_line;
  const wchar_t* working_dir = nullptr;
  std::wstring* environment = nullptr;  // a block of "NAME=value\0" entries; null: this process's
  HANDLE input = nullptr;
  HANDLE output = nullptr;  // standard output and standard error
  DWORD flags = 0;
  bool own_job = false;
  // Leaves a job that the service runs in, where the job allows it, so that the child
  // outlives the service.
  bool leave_job = false;
};

// Creates the child with exactly its standard handles inherited. With own_job it starts
// suspended, is put into a new job object, and then runs.
Child create_child(ChildLaunch launch) {
  std::vector<HANDLE> inherited{launch.input};
  if (launch.output != launch.input) inherited.push_back(launch.output);
  InheritedHandles handles(std::move(inherited));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = launch.input;
  startup.StartupInfo.hStdOutput = launch.output;
  startup.StartupInfo.hStdError = launch.output;
  startup.lpAttributeList = handles.list();

  DWORD flags = launch.flags | EXTENDED_STARTUPINFO_PRESENT;
  if (launch.environment != nullptr) flags |= CREATE_UNICODE_ENVIRONMENT;
  if (launch.own_job) flags |= CREATE_SUSPENDED;
  PROCESS_INFORMATION process{};
  const auto start = [&](DWORD extra_flags) {
    return CreateProcessW(launch.application.empty() ? nullptr : launch.application.c_str(),
                          launch.command_line.data(), nullptr, nullptr, TRUE, flags | extra_flags,
                          launch.environment ? launch.environment->data() : nullptr, launch.working_dir,
                          &startup.StartupInfo, &process) != 0;
  };
  const bool started = launch.leave_job ? start(CREATE_BREAKAWAY_FROM_JOB) ||
                                              (GetLastError() == ERROR_ACCESS_DENIED && start(0))
                                        : start(0);
  if (!started) {
    throw_last_error("cannot start " + narrow(launch.application.empty() ? launch.command_line : launch.application));
  }
  const OwnedHandle thread(process.hThread);
  Child child;
  child.process.reset(process.hProcess);
  child.pid = process.dwProcessId;
  if (launch.own_job) {
    child.job.reset(CreateJobObjectW(nullptr, nullptr));
    if (child.job.valid() && !AssignProcessToJobObject(child.job.get(), child.process.get())) child.job.reset();
    ResumeThread(thread.get());
  }
  return child;
}

// A pipe whose write end a child inherits and whose read end stays with the service.
struct OutputPipe {
  OwnedHandle read_end;
  OwnedHandle write_end;
};

OutputPipe make_output_pipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) throw_last_error("CreatePipe");
  OutputPipe pipe;
  pipe.read_end.reset(read_end);
  pipe.write_end.reset(write_end);
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

// Reads the pipe until every writer has closed it, passing each chunk on.
void read_until_end(HANDLE pipe, const std::function<void(std::string_view)>& on_output) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr) || count == 0) return;
    on_output(std::string_view(buffer.data(), count));
  }
}

int exit_code_of(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// This process's environment with `extra` added, replacing variables of the same name
// (names compare without case, as Windows compares them), as a block for CreateProcessW.
std::wstring environment_block_with(const EnvironmentVariables& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // Entries such as "=C:=C:\\folder" have a name that begins with "=".
      const std::wstring_view name = text.substr(0, text.find(L'=', 1));
      const bool replaced = std::any_of(
          extra.begin(), extra.end(), [name](const auto& variable) { return same_name(widen(variable.first), name); });
      if (!replaced) entries.emplace_back(text);
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : extra) entries.push_back(widen(name) + L"=" + widen(value));
  // The system expects the block sorted by name without regard to case.
  const auto name_of = [](const std::wstring& entry) {
    std::wstring name = entry.substr(0, entry.find(L'=', 1));
    for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
    return name;
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&name_of](const auto& a, const auto& b) { return name_of(a) < name_of(b); });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

std::wstring command_line_of(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::wstring line = quote_argument(program.wstring());
  for (const auto& argument : arguments) {
    line += L' ';
    line += quote_argument(widen(argument));
  }
  return line;
}

// The program file of command[0]: a path as it is, a bare name through the search path.
std::optional<std::filesystem::path> program_file(const std::string& name) {
  if (name.find_first_of("/\\") != std::string::npos) return path_from_utf8(name);
  return find_program(name);
}

std::wstring system_folder() {
  std::wstring folder(MAX_PATH, L'\0');
  folder.resize(GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size())));
  return folder;
}

// The command interpreter: COMSPEC, else cmd.exe of the system folder.
std::wstring command_interpreter() {
  if (auto comspec = env("COMSPEC"); comspec && !comspec->empty()) return widen(*comspec);
  return system_folder() + L"\\cmd.exe";
}

}  // namespace

ServerProcess::ServerProcess(std::int64_t pid, std::intptr_t native_handle) : pid_(pid), handle_(native_handle) {}

ServerProcess::~ServerProcess() {
  if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool ServerProcess::has_exited() {
  std::lock_guard lock(mutex_);
  if (!exited_ && WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) == WAIT_OBJECT_0) exited_ = true;
  return exited_;
}

void ServerProcess::kill() noexcept {
  std::lock_guard lock(mutex_);
  if (exited_) return;
  const HANDLE process = reinterpret_cast<HANDLE>(handle_);
  TerminateProcess(process, 1);
  WaitForSingleObject(process, kKillWaitMs);
  exited_ = true;
}

std::unique_ptr<ServerProcess> start_server(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments,
                                            const std::filesystem::path& working_dir,
                                            const std::filesystem::path& log_file) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const OwnedHandle log(CreateFileW(log_file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log.valid()) throw_last_error("cannot open " + path_to_utf8(log_file));
  const OwnedHandle null_input(open_null_device(GENERIC_READ));

  ChildLaunch launch;
  launch.application = program.wstring();
  launch.command_line = command_line_of(program, arguments);
  launch.working_dir = working_dir.c_str();
  launch.input = null_input.get();
  launch.output = log.get();
  // No window, and a process group of its own: a Ctrl+C or Ctrl+Break sent to the
  // service's group does not reach the server.
  launch.flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
  launch.leave_job = true;
  Child child = create_child(std::move(launch));
  // The process handle passes to the ServerProcess.
  return std::make_unique<ServerProcess>(child.pid, reinterpret_cast<std::intptr_t>(child.process.release()));
}

int run_shell_command(std::string_view command_line, const std::filesystem::path& working_dir,
                      const EnvironmentVariables& extra_env, const std::function<void(std::string_view)>& on_output,
                      CommandCancel* cancel) {
  OutputPipe pipe = make_output_pipe();
  const OwnedHandle null_input(open_null_device(GENERIC_READ));
  std::wstring environment = environment_block_with(extra_env);

  ChildLaunch launch;
  launch.application = command_interpreter();
  // /d: no AutoRun commands; /s /c: the text between the outer quotes runs as it is.
  launch.command_line = quote_argument(launch.application) + L" /d /s /c \"" + widen(command_line) + L"\"";
  launch.working_dir = working_dir.c_str();
  launch.environment = &environment;
  launch.input = null_input.get();
  launch.output = pipe.write_end.get();
  launch.flags = CREATE_NO_WINDOW;
  launch.own_job = true;
  const Child child = create_child(std::move(launch));
  pipe.write_end.reset();

  if (cancel != nullptr && !cancel->attach([&child] { child.terminate(); })) child.terminate();
  try {
    read_until_end(pipe.read_end.get(), on_output);
  } catch (...) {
    if (cancel != nullptr) cancel->detach();
    child.terminate();
    throw;
  }
  if (cancel != nullptr) cancel->detach();
  return exit_code_of(child.process.get());
}

std::optional<CapturedRun> run_captured(const std::vector<std::string>& command, std::chrono::milliseconds timeout,
                                        CommandCancel* cancel, std::size_t max_output) {
  if (command.empty()) return std::nullopt;
  const auto program = program_file(command.front());
  if (!program) return std::nullopt;
  OutputPipe pipe = make_output_pipe();
  const OwnedHandle null_input(open_null_device(GENERIC_READ));
  ChildLaunch launch;
  launch.application = program->wstring();
  launch.command_line = command_line_of(*program, {command.begin() + 1, command.end()});
  launch.input = null_input.get();
  launch.output = pipe.write_end.get();
  launch.flags = CREATE_NO_WINDOW;
  launch.own_job = true;
  std::optional<Child> child;
  try {
    child.emplace(create_child(std::move(launch)));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  pipe.write_end.reset();

  CapturedRun result;
  std::thread reader([&result, &pipe, max_output] {
    read_until_end(pipe.read_end.get(), [&result, max_output](std::string_view bytes) {
      const std::size_t room = max_output - std::min(max_output, result.output.size());
      result.output.append(bytes.substr(0, room));
    });
  });
  if (cancel != nullptr && !cancel->attach([&child] { child->terminate(); })) child->terminate();
  const DWORD waited = WaitForSingleObject(child->process.get(), static_cast<DWORD>(timeout.count()));
  if (cancel != nullptr) cancel->detach();
  const bool ended_in_time = waited == WAIT_OBJECT_0 && !(cancel != nullptr && cancel->cancelled());
  // Whatever it started ends with it, so that the pipe is closed for the reader.
  child->terminate();
  reader.join();
  if (!ended_in_time) return std::nullopt;
  result.exit_code = exit_code_of(child->process.get());
  return result;
}

std::optional<int> run_forwarding_output(const std::vector<std::string>& command) {
  if (command.empty()) return std::nullopt;
  const auto program = program_file(command.front());
  if (!program) return std::nullopt;
  const OwnedHandle null_input(open_null_device(GENERIC_READ));
  // The output handle is passed on as an inheritable duplicate, or the null device.
  OwnedHandle output;
  HANDLE duplicate = nullptr;
  const HANDLE own_output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (own_output != nullptr && own_output != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), own_output, GetCurrentProcess(), &duplicate, 0, TRUE,
                      DUPLICATE_SAME_ACCESS)) {
    output.reset(duplicate);
  } else {
    output.reset(open_null_device(GENERIC_WRITE));
  }
  ChildLaunch launch;
  launch.application = program->wstring();
  launch.command_line = command_line_of(*program, {command.begin() + 1, command.end()});
  launch.input = null_input.get();
  launch.output = output.get();
  launch.flags = CREATE_NO_WINDOW;
  try {
    const Child child = create_child(std::move(launch));
    return exit_code_of(child.process.get());
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::int64_t current_process_id() noexcept { return GetCurrentProcessId(); }

bool kill_process(std::int64_t pid) noexcept {
  if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
  const OwnedHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid() || !TerminateProcess(process.get(), 1)) return false;
  WaitForSingleObject(process.get(), kKillWaitMs);
  return true;
}

bool process_listens_on(std::int64_t, std::uint16_t) noexcept {
  // Windows finds a port's owner through netstat instead.
  return false;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::wstring wide_name = widen(name);
  std::vector<std::wstring> extensions;
  const std::wstring pathext = widen(env("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD"));
  for (std::size_t start = 0; start <= pathext.size();) {
    const std::size_t end = std::min(pathext.find(L';', start), pathext.size());
    if (end > start) extensions.push_back(pathext.substr(start, end - start));
    start = end + 1;
  }
  const auto has_extension = std::any_of(extensions.begin(), extensions.end(), [&wide_name](const auto& extension) {
    return wide_name.size() > extension.size() &&
           same_name(std::wstring_view(wide_name).substr(wide_name.size() - extension.size()), extension);
  });
  // `base` itself when the name has one of the extensions, else base with each of them.
  const auto match = [&](const std::wstring& base) -> std::optional<std::filesystem::path> {
    std::error_code ignored;
    if (has_extension && std::filesystem::is_regular_file(base, ignored)) return std::filesystem::path(base);
    for (const auto& extension : extensions) {
      if (std::filesystem::is_regular_file(base + extension, ignored)) return std::filesystem::path(base + extension);
    }
    return std::nullopt;
  };
  if (wide_name.find_first_of(L"/\\") != std::wstring::npos) return match(wide_name);
  const std::wstring search = widen(env("PATH").value_or(""));
  for (std::size_t start = 0; start <= search.size();) {
    const std::size_t end = std::min(search.find(L';', start), search.size());
    std::wstring folder = search.substr(start, end - start);
    folder.erase(std::remove(folder.begin(), folder.end(), L'"'), folder.end());
    if (!folder.empty()) {
      if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
      if (auto found = match(folder + wide_name)) return found;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace ostrelo::platform
