/*
 * Support code for tests that must see Windows process behaviour from outside: it starts a program
 * with piped standard streams and collects what comes back. A test file registers a named action
 * during static initialization; run_child then starts a program, by default this same one, with
 * "--child" and that name, and in the new process run_requested_child_action looks the name up and
 * runs it. Around this stand strict UTF-8 conversions, file helpers and scope objects that put
 * process-wide state back in their destructors. Failing system calls mostly surface as
 * std::system_error carrying the system's error code.
 */
#include "win32_test_support.hpp"

#include <shellapi.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace ostrelo::win32_testing {
namespace {

namespace fs = std::filesystem;

// PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, which the headers offer only to newer targets.
constexpr DWORD_PTR kPseudoConsoleAttribute = 0x00020016;

using CreatePseudoConsoleFunction = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, void**);
using ClosePseudoConsoleFunction = void(WINAPI*)(void*);

// Gives null when this system's kernel32 has no such export, so a caller can test for a feature
// instead of failing to start. The detour through void (*)() keeps compilers from warning about a
// cast between unlike function types.
template <typename Function>
Function kernel32_function(const char* name) {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const auto address = reinterpret_cast<void (*)()>(GetProcAddress(kernel32, name));
  return reinterpret_cast<Function>(address);
}

// Call this directly after the failing call: another system call in between may overwrite the
// thread's last error.
[[noreturn]] void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// The map is built on first use, because registrations run from static initializers of other
// source files, whose order relative to this one is not fixed.
std::map<std::wstring, ChildAction>& child_actions() {
  static std::map<std::wstring, ChildAction> actions;
  return actions;
}

// Quotes one argument so that CommandLineToArgvW gives it back unchanged, spaces included; an
// empty one becomes "" and still counts as a word. A trailing backslash is refused because in
// "C:\dir\" it would escape the closing quotation mark and run into the next word.
std::wstring command_word(std::wstring_view argument) {
  if (argument.find(L'"') != std::wstring_view::npos ||
      (!argument.empty() && argument.back() == L'\\')) {
    throw std::invalid_argument("a child's argument holds a quotation mark or ends with '\\'");
  }
  return L"\"" + std::wstring(argument) + L"\"";
}

// Reads what the pipe holds now. True once every writer has closed it.
bool drain_pipe(HANDLE pipe, std::string& into) {
  for (;;) {
    DWORD available = 0;
    // Peeking returns at once where ReadFile would wait on an empty pipe, so run_child can watch
    // the output, the console and the process from one thread. Bytes left by a departed writer are
    // still read first; the peek fails only after them.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return true;
    if (available == 0) return false;
    std::string chunk(available, '\0');
    DWORD count = 0;
    if (!ReadFile(pipe, chunk.data(), available, &count, nullptr)) return true;
    into.append(chunk.data(), count);
  }
}

void make_inheritable(HANDLE handle) {
  if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    throw_last_error("SetHandleInformation");
  }
}

// A console without a window: the console host reads its input from one pipe and
// writes what the console shows, as terminal sequences, to another, which is drained.
class PseudoConsole {
 public:
  // The host keeps its own duplicates of the two ends passed to it, so the local copies may close
  // on return. Only the opposite ends are stored.
  PseudoConsole() {
    const auto create = kernel32_function<CreatePseudoConsoleFunction>("CreatePseudoConsole");
    if (create == nullptr) throw std::runtime_error("this system has no pseudo console");
    Pipe input = make_pipe();
    Pipe output = make_pipe();
    const HRESULT result = create(COORD{80, 25}, input.read.get(), output.write.get(), 0, &console_);
    if (FAILED(result)) throw std::runtime_error("CreatePseudoConsole failed");
    input_ = std::move(input.write);
    output_ = std::move(output.read);
  }
  ~PseudoConsole() {
    // Without a reader the console host cannot block on its output while it closes.
    output_.reset();
    input_.reset();
    kernel32_function<ClosePseudoConsoleFunction>("ClosePseudoConsole")(console_);
  }
  PseudoConsole(const PseudoConsole&) = delete;
  PseudoConsole& operator=(const PseudoConsole&) = delete;

  void* handle() const { return console_; }
  // Has to be called regularly while a child runs: once the pipe is full, the console host would
  // wait for a reader.
  void drain() {
    std::string discarded;
    drain_pipe(output_.get(), discarded);
  }

 private:
  void* console_ = nullptr;
  UniqueHandle input_;
  UniqueHandle output_;
};

// Holds the one process attribute that ties a new process to a pseudo console. The list lives
// inside storage_, so this object must outlast the CreateProcessW call that uses it.
class AttributeList {
 public:
  explicit AttributeList(void* pseudo_console) {
    SIZE_T size = 0;
    // This first call is expected to fail; it only reports how many bytes a list with one
    // attribute needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      throw_last_error("InitializeProcThreadAttributeList");
    }
    // The attribute's value is the console handle itself, not the address of a variable that holds
    // it.
    if (!UpdateProcThreadAttribute(list(), 0, kPseudoConsoleAttribute, pseudo_console,
                                   sizeof pseudo_console, nullptr, nullptr)) {
      // A constructor that throws gets no destructor call, so the initialized list is released
      // here.
      DeleteProcThreadAttributeList(list());
      throw_last_error("UpdateProcThreadAttribute");
    }
  }
  ~AttributeList() { DeleteProcThreadAttributeList(list()); }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<unsigned char> storage_;
};

// Blocks while the pipe is full and gives up silently on an error, since a child may exit without
// reading all of its input.
void write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD count = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr)) {
      return;
    }
    bytes.remove_prefix(count);
  }
}

}  // namespace

// Converts in two passes, first measuring, then filling; the explicit length means no terminating
// null is counted. U+1F600, for example, takes 4 bytes in and gives 2 wide characters. Malformed
// input throws instead of turning into replacement characters.
std::wstring wide(std::string_view utf8_text) {
  // The system call rejects a length of zero, and its result 0 is read below as bad input, so
  // empty text is answered first.
  if (utf8_text.empty()) return {};
  const int length = static_cast<int>(utf8_text.size());
  const int size =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8_text.data(), length, nullptr, 0);
  if (size == 0) throw std::runtime_error("not UTF-8");
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8_text.data(), length, out.data(), size);
  return out;
}

// The reverse of wide(), with the same two passes; an unpaired surrogate throws.
std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length,
                                       nullptr, 0, nullptr, nullptr);
  if (size == 0) throw std::runtime_error("not UTF-16");
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, out.data(), size,
                      nullptr, nullptr);
  return out;
}

bool is_utf8(std::string_view bytes) {
  if (bytes.empty()) return true;
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                             static_cast<int>(bytes.size()), nullptr, 0) != 0;
}

// Gives the system's text for an error in its own language, without the line end and final full
// stop: "Access is denied.\r\n" becomes "Access is denied". An error without a text gives an empty
// string.
std::string system_message(DWORD error) {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores a pointer through this argument, hence
  // the cast of the pointer's address; LocalFree releases the buffer.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer == nullptr ? L"" : buffer, length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  // U+3002 is the full stop of Chinese and Japanese messages. One mark at most is removed, after
  // the white space behind it.
  if (!text.empty() && (text.back() == L'.' || text.back() == L'\u3002')) text.pop_back();
  return utf8(text);
}

fs::path this_program() {
  std::wstring buffer(32768, L'\0');
  const DWORD length =
      GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A result equal to the buffer's size means that the path was cut off.
  if (length == 0 || length == buffer.size()) throw_last_error("GetModuleFileNameW");
  buffer.resize(length);
  return fs::path(buffer);
}

fs::path fixture_path(std::wstring_view name) {
  return this_program().parent_path() / L"fixtures" / name;
}

// Creates the folder when needed and replaces an earlier copy there.
fs::path copy_of_this_program(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path copy = folder / this_program().filename();
  if (!CopyFileW(this_program().c_str(), copy.c_str(), FALSE)) {
    throw_last_error("CopyFileW " + utf8(copy.native()));
  }
  return copy;
}

std::string read_file(const fs::path& path) {
  // Binary mode keeps CR LF and Ctrl+Z as they are in the file. An empty file gives an empty
  // string, not an error.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + utf8(path.native()));
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + utf8(path.native()));
}

// GoogleTest accepts only letters, digits and underscores in a case name: "Ctrl+Z and NUL" becomes
// "Ctrl_Z_and_NUL". Descriptions within one suite must still differ after this.
std::string case_name(std::string_view description) {
  std::string name(description);
  for (char& c : name) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9');
    if (!letter_or_digit) c = '_';
  }
  return name;
}

// Tests the condition before the clock, so it is checked at least once even with a limit of zero.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(10);
  }
}

UniqueHandle::UniqueHandle(UniqueHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& other) noexcept {
  if (this != &other) reset(std::exchange(other.handle_, nullptr));
  return *this;
}

// Closes the handle held so far and takes ownership of the new one, which must not be the same
// handle.
void UniqueHandle::reset(HANDLE handle) {
  if (valid()) CloseHandle(handle_);
  handle_ = handle;
}

// Process id and counter keep folders apart between parallel runs and within one run, as in
// "ostrelo-4312-1-library".
TempFolder::TempFolder(std::wstring_view label) {
  static std::atomic<unsigned> counter{0};
  std::wstring base(MAX_PATH + 1, L'\0');
  base.resize(GetTempPathW(static_cast<DWORD>(base.size()), base.data()));
  path_ = fs::path(base) / (L"ostrelo-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++counter) + L"-" + std::wstring(label));
  // Process ids are reused, so a folder of that name may remain from an earlier run.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempFolder::~TempFolder() {
  // A destructor must not throw, so a file still in use just stays behind.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::wstring name,
                                                     const std::optional<std::wstring>& value)
    : name_(std::move(name)) {
  const DWORD size = GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
  // The size counts the terminating null: an unset variable gives 0, an empty one 1. The two are
  // thus restored differently, by removal or as an empty value.
  if (size > 0) {
    std::wstring saved(size, L'\0');
    saved.resize(GetEnvironmentVariableW(name_.c_str(), saved.data(), size));
    saved_ = std::move(saved);
  }
  SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  SetEnvironmentVariableW(name_.c_str(), saved_ ? saved_->c_str() : nullptr);
}

// Does not own the handle: it must stay open for as long as this object lives.
ScopedStdHandle::ScopedStdHandle(DWORD which, HANDLE handle)
    : which_(which), saved_(GetStdHandle(which)) {
  SetStdHandle(which_, handle);
}

ScopedStdHandle::~ScopedStdHandle() { SetStdHandle(which_, saved_); }

// Neither end is inheritable at first; run_child marks just the ends meant for the child.
Pipe make_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, 0)) throw_last_error("CreatePipe");
  return Pipe{UniqueHandle(read), UniqueHandle(write)};
}

// False when the name is already taken; the first action then stays.
bool register_child_action(const std::wstring& name, ChildAction action) {
  return child_actions().emplace(name, action).second;
}

// Gives nothing when the command line does not ask for a child action, otherwise the exit code for
// this process. 90 stands for an unknown action and 91 for one that threw.
std::optional<int> run_requested_child_action() {
  int count = 0;
  const std::unique_ptr<wchar_t*, decltype(&LocalFree)> words(
      CommandLineToArgvW(GetCommandLineW(), &count), &LocalFree);
  if (!words || count < 3 || std::wstring_view(words.get()[1]) != L"--child") return std::nullopt;
  const auto found = child_actions().find(words.get()[2]);
  if (found == child_actions().end()) return 90;
  // Words 0 to 2 are the program, "--child" and the action's name, so a count of 3 leaves no
  // arguments.
  const std::vector<std::wstring> arguments(words.get() + 3, words.get() + count);
  try {
    return found->second(arguments);
  } catch (const std::exception& failure) {
    const std::string text = std::string("child action failed: ") + failure.what() + "\n";
    write_all(GetStdHandle(STD_ERROR_HANDLE), text);
    return 91;
  }
}

// Runs the action in a new process until it has exited and its output has ended, or until the
// limit. Standard output and error share one pipe, so result.output holds both.
ChildResult run_child(std::wstring_view action, const std::vector<std::wstring>& arguments,
                      ChildOptions options) {
  if (options.program.empty()) options.program = this_program();
  std::wstring command_line = command_word(options.program.native()) + L" --child " + command_word(action);
  for (const auto& argument : arguments) command_line += L" " + command_word(argument);

  // The console host starts before the child's pipe ends become inheritable, so that it
  // does not hold them open after the child exits.
  std::optional<PseudoConsole> console;
  if (options.pseudo_console) console.emplace();
  Pipe input = make_pipe();
  Pipe output = make_pipe();
  make_inheritable(input.read.get());
  make_inheritable(output.write.get());

  std::optional<AttributeList> attributes;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.read.get();
  startup.StartupInfo.hStdOutput = output.write.get();
  startup.StartupInfo.hStdError = output.write.get();
  // Starting suspended lets the process join the job before it runs any of its own code.
  DWORD flags = options.creation_flags | CREATE_SUSPENDED;
  if (console) {
    attributes.emplace(console->handle());
    startup.lpAttributeList = attributes->list();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION started{};
  if (!CreateProcessW(options.program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                      nullptr, nullptr, &startup.StartupInfo, &started)) {
    throw_last_error("CreateProcessW " + utf8(options.program.native()));
  }
  const UniqueHandle process(started.hProcess);
  const UniqueHandle thread(started.hThread);
  if (options.job != nullptr && !AssignProcessToJobObject(options.job, process.get())) {
    TerminateProcess(process.get(), 1);
    throw_last_error("AssignProcessToJobObject");
  }
  ResumeThread(thread.get());
  // The parent gives up its copies of the child's ends. With the write end still open here, the
  // output would not be seen to end.
  input.read.reset();
  output.write.reset();

  // Input goes out on its own thread: with more than a pipe holds, an echoing child would block on
  // its output while the parent blocked on the input. Closing the handle afterwards is what tells
  // the child that its input has ended.
  std::thread writer([handle = std::move(input.write), bytes = std::move(options.input)]() mutable {
    write_all(handle.get(), bytes);
    handle.reset();
  });

  ChildResult result;
  result.process_id = started.dwProcessId;
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  for (;;) {
    if (!result.output_ended) result.output_ended = drain_pipe(output.read.get(), result.output);
    if (console) console->drain();
    if (!result.exited) result.exited = WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
    if ((result.exited && result.output_ended) || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    Sleep(5);
  }
  // On a timeout, result.exited stays false and the exit code is normally the 1 given here. Ending
  // the child also closes its end of the input, which releases a writer stuck on a full pipe
  // before the join.
  if (!result.exited) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 5000);
  }
  GetExitCodeProcess(process.get(), &result.exit_code);
  writer.join();
  return result;
}

bool pseudo_console_available() {
  return kernel32_function<CreatePseudoConsoleFunction>("CreatePseudoConsole") != nullptr;
}

}  // namespace ostrelo::win32_testing
