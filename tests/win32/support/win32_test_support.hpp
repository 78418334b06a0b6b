// What the Win32 tests share: UTF-8 and UTF-16 text by the system's own
// conversion, temporary folders, scoped environment variables and standard handles, and
// this program started again as a child process that performs one named action.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::win32_testing {

using namespace std::chrono_literals;

// Conversions by MultiByteToWideChar and WideCharToMultiByte, independent of the code
// under test. Throw std::runtime_error for text that is not valid UTF-8 or UTF-16.
std::wstring wide(std::string_view utf8_text);
std::string utf8(std::wstring_view text);

// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);

// The system's sentence for an error code as FormatMessageW gives it, in UTF-8, without
// its final full stop and line break.
std::string system_message(DWORD error);

// The full path of this test program.
std::filesystem::path this_program();

// A data file of the tests (tests/win32/fixtures), which the build puts beside this program.
std::filesystem::path fixture_path(std::wstring_view name);

// Copies this test program into `folder` (created when missing) and returns the copy's path.
std::filesystem::path copy_of_this_program(const std::filesystem::path& folder);

// The bytes of a whole file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Creates or replaces a file with these bytes; throws std::runtime_error on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// A table row: what the case is about, and a path or file name as the system spells it.
struct PathCase {
  const char* name;
  std::wstring path;
};

// A table row's description as a GoogleTest parameter name: letters and digits, with
// '_' for everything else.
std::string case_name(std::string_view description);

// Names the instances of a parameterised test by the `name` member of their rows.
struct ByCaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return case_name(info.param.name);
  }
};

// Polls `condition` every few milliseconds until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// A kernel handle closed when the object goes.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept;
  UniqueHandle& operator=(UniqueHandle&& other) noexcept;
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE handle = nullptr);

 private:
  HANDLE handle_ = nullptr;
};

// A new, empty folder in the user's temporary folder whose name ends with `label`; it is
// removed with everything in it when the object goes.
class TempFolder {
 public:
  explicit TempFolder(std::wstring_view label);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable of this process, or removes it for nullopt, while the
// object lives; the earlier state comes back afterwards.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::wstring name, const std::optional<std::wstring>& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> saved_;
};

// Puts `handle` in place of one of this process's standard handles (STD_INPUT_HANDLE,
// STD_OUTPUT_HANDLE, STD_ERROR_HANDLE) while the object lives.
class ScopedStdHandle {
 public:
  ScopedStdHandle(DWORD which, HANDLE handle);
  ~ScopedStdHandle();
  ScopedStdHandle(const ScopedStdHandle&) = delete;
  ScopedStdHandle& operator=(const ScopedStdHandle&) = delete;

 private:
  DWORD which_;
  HANDLE saved_;
};

// An anonymous pipe whose ends this process holds.
struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};
Pipe make_pipe();

// What a child action does with the arguments that follow its name. Its return value is
// the child's exit code.
using ChildAction = int (*)(const std::vector<std::wstring>& arguments);

// Registers an action under its name. Test files call it in a namespace-scope
// initialiser, so that a new action is one more line in the file that needs it.
bool register_child_action(const std::wstring& name, ChildAction action);

// When this process was started as "--child NAME ARGUMENTS...", runs that action and
// gives its exit code; nothing for a normal start of the test program.
std::optional<int> run_requested_child_action();

struct ChildOptions {
  // This program, or a copy of it elsewhere (copy_of_this_program).
  std::filesystem::path program;
  // Written to the child's standard input, which is then closed.
  std::string input;
  DWORD creation_flags = 0;
  // When set, the child runs in this job object from its first instruction on.
  HANDLE job = nullptr;
  // Attaches the child to a console without a window (a pseudo console); its standard
  // handles stay the pipes.
  bool pseudo_console = false;
  // How long the child may take to exit and its output to end. A child still running
  // then is ended.
  std::chrono::milliseconds limit = 20s;
};

struct ChildResult {
  bool exited = false;        // ended by itself within the limit
  DWORD exit_code = 0;
  bool output_ended = false;  // no process holds the output pipe open any more
  std::string output;         // standard output and standard error, merged
  DWORD process_id = 0;
};

// Runs this program (or options.program) as "--child action arguments..." and waits for
// its end and the end of its output. Arguments hold no quotation mark and do not end
// with a backslash.
ChildResult run_child(std::wstring_view action, const std::vector<std::wstring>& arguments,
                      ChildOptions options = {});

// Whether this system can make a pseudo console (Windows 10 1809 and later, Wine).
bool pseudo_console_available();

}  // namespace ostrelo::win32_testing
