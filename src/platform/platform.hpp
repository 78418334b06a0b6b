// The operating system as the rest of the service sees it. Logic that depends on the
// platform takes an Os value, so that every branch of it can be tested anywhere;
// only the OS calls themselves live in posix/ and win32/.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::platform {

enum class Os { windows, macos, other };

Os current_os();

// Line break of text files on that platform: CR LF on Windows, LF elsewhere.
std::string_view line_break(Os os);

// Whether a listening socket takes SO_REUSEADDR, so that a restarted service binds its
// port at once while connections of the previous run linger in TIME_WAIT. Not on
// Windows, where the option would let a second process take a port already in use.
bool listener_reuses_address(Os os);

// Paths are handled as UTF-8 text at the edges of the service.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// The system's words for an error code of the operating system (errno; on Windows a
// GetLastError or Winsock code, through FormatMessageW), as UTF-8.
std::string system_error_words(int code);

// The value of an environment variable as UTF-8; nothing when it is not set.
std::optional<std::string> env(std::string_view name);

// Sets an environment variable of this process (and of the children it starts later).
// Libraries loaded afterwards see it. On POSIX it changes the process's environment list,
// which other threads read without a lock: set each variable once, before the library
// that reads it is loaded, and never change it again. Throws std::system_error.
void set_env(std::string_view name, std::string_view value);

// The user's home directory.
std::filesystem::path home_dir();

// The full path of the running executable.
std::filesystem::path executable_path();

// Whether the process has a usable standard error stream.
bool has_stderr();

// Whether standard error is a terminal that shows ANSI colour sequences. On Windows this
// switches on virtual-terminal processing for the console and says false when that
// fails, so that a classic console gets plain lines instead of the sequences as text.
bool stderr_shows_colour() noexcept;

// Raises the soft limit on open files to the hard limit (POSIX), so that many
// connections do not run the process out of descriptors; nothing on Windows. Never throws.
void raise_open_file_limit() noexcept;

// Clears quick-edit mode of the console (Windows); does nothing elsewhere. Never throws.
void disable_console_quickedit() noexcept;

// Makes the console show UTF-8 output as text (Windows); does nothing elsewhere.
void use_utf8_console_output() noexcept;

// Writes UTF-8 text to standard error and flushes it. A Windows console gets it as
// UTF-16 through WriteConsoleW, which shows every character whatever the console's code
// page; a redirected standard error (a file, a pipe) and every other system get the
// bytes as they are. Never throws; text that cannot be written is dropped.
void write_stderr(std::string_view text) noexcept;

// Whether the process is alone in its console: a console window opened for it (a
// double-click in Explorer), which closes as soon as it ends. False without a console,
// in a console shared with the shell that started it, and outside Windows.
bool console_is_own() noexcept;

// Shows `prompt` in the console and waits until Enter is pressed there (Windows); does
// nothing without a console and outside Windows. Never throws.
void wait_for_enter(std::string_view prompt) noexcept;

// Keeps freed memory of the allocator for reuse instead of handing it back to the
// system at once (glibc): buffers read on worker threads and freed on the event loop
// would otherwise make every audio answer fault its pages in anew. Call before any
// thread starts.
void tune_memory_allocator() noexcept;

// Hands the memory that the allocator keeps free back to the system (glibc keeps what
// each thread's arena freed, page by page, until that thread needs it again; the Windows
// heap is compacted), after work that took a lot for a short while. Takes a few
// milliseconds: call it on a worker thread after unusually large work, not after every
// request.
void release_free_memory() noexcept;

// Lowers the scheduling priority of the calling thread a little (a worker thread), so
// that on a busy machine the event loop is scheduled before long jobs and answers other
// requests meanwhile. Never throws; where it is not supported nothing changes.
void lower_current_thread_priority() noexcept;

// Sends the termination signal to the running process (SIGTERM; on Windows the
// process ends at once with exit code 15).
void terminate_self();

// Starts `executable` with `arguments` in `working_dir` as a process of its own that
// outlives the caller: a new session (POSIX), or a detached process without a console in
// a process group of its own (Windows). Its standard streams are the null device and no
// other descriptor or handle is passed on. Returns at once, without waiting for the
// child. Throws std::system_error when the process cannot be started.
void spawn_detached(const std::filesystem::path& executable,
                    const std::vector<std::string>& arguments,
                    const std::filesystem::path& working_dir);

// Reads up to buffer.size() bytes of standard input, byte for byte. Returns 0 at the end
// of the input, when the process has no standard input, and on a read failure.
std::size_t read_stdin(std::span<char> buffer) noexcept;

// Writes every byte to standard output unchanged (no line-break translation) and
// returns once they are handed on. Throws std::system_error when they cannot be written.
void write_stdout(std::string_view bytes);

// Moves `from` over `to` in one step, replacing `to`. Throws std::filesystem::filesystem_error.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes a file's content durable before it is renamed into place.
void flush_to_disk(const std::filesystem::path& path);

// Opens a file through the C runtime with one of its modes ("rb", "ab"), by the wide
// path on Windows so that a name outside the code page opens too. Null with errno set
// when it cannot be opened.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// The calendar time of `seconds` in the local time zone.
std::tm local_time(std::time_t seconds);

}  // namespace ostrelo::platform
