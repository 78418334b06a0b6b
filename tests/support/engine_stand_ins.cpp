/*
 * Writes small shell and Python scripts in place of the programs that an engine installation runs,
 * and steers them through files. The constructor lays down the executable, "bin/uv" and
 * "env-python", which the "venv" step copies into each new environment as its python. These three
 * carry the gate function with the test's folder written into it, so a test process and a running
 * script meet only through marker files there. The static functions write HTTP servers and a Git
 * repository and need no instance.
 */
#include "engine_stand_ins.hpp"

#include <fstream>
#include <stdexcept>

#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace ostrelo::testing_support {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::seconds kCommandDeadline{20};

// The stream is a temporary, closed at the end of its statement: Linux refuses to execute a file
// that is still open for writing.
void write_script(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
}

// A gate waits, at most 30 seconds, until the test releases it.
std::string gate_function(const fs::path& folder) {
  // The folder stands between single quotes, so it may contain spaces but no single quote. A gate
  // without a ".hold" file returns at once. A held one leaves ".reached" and looks for ".release"
  // 300 times, 0.1 s apart; after that the step goes on as if released.
  return "tools='" + folder.string() + "'\n" +
         R"SH(gate() {
  [ -e "$tools/gates/$1.hold" ] || return 0
  : > "$tools/gates/$1.reached"
  i=0
  while [ ! -e "$tools/gates/$1.release" ] && [ "$i" -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
}
)SH";
}

// An HTTP server on 127.0.0.1 answering `health_path` and /v1/chat/completions; `port`
// is a Python expression.
std::string server_script(const std::string& port, const std::string& health_path) {
  // Arguments are taken in pairs: "-m x --port 9000" becomes {"-m": "x", "--port": "9000"}, which
  // the `port` expression may use. The status file is read at every health request, so a test can
  // turn a running server from loading to ready.
  return "#!" + python3_path() + "\n" + R"PY(import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = sys.argv[1:]
options = dict(zip(args[::2], args[1::2]))
print("stand-in server", os.getpid(), " ".join(args), flush=True)
status_file = os.path.join(os.path.dirname(os.path.abspath(__file__)), "health-status")


class Handler(BaseHTTPRequestHandler):
    def answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path != ")PY" +
         health_path + R"PY(":
            return self.answer(404, {})
        status = 200
        if os.path.exists(status_file):
            status = int(open(status_file).read().strip())
        self.answer(status, {"status": "ok" if status == 200 else "loading"})

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if self.path != "/v1/chat/completions":
            return self.answer(404, {})
        text = body["messages"][-1]["content"]
        self.answer(200, {"choices": [{"message": {"content": "stand-in translation of: " + text}}]})

    def log_message(self, *args):
        pass


ThreadingHTTPServer(("127.0.0.1", )PY" +
         port + R"PY(), Handler).serve_forever()
)PY";
}

}  // namespace

std::string python3_path() {
  // The search runs once per process; if it throws, the next call searches again.
  static const std::string path = [] {
    for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
      if (fs::exists(candidate)) return std::string(candidate);
    }
    const auto found = platform::find_program("python3");
    if (!found) throw std::runtime_error("python3 is needed by the engine tests");
    return found->string();
  }();
  return path;
}

void run_command(const std::vector<std::string>& command) {
  // An empty result, reported as "(no end)", and a nonzero exit code both throw.
  const auto run = platform::run_captured(command, kCommandDeadline);
  if (!run || run->exit_code != 0) {
    std::string line;
    for (const auto& word : command) line += word + " ";
    throw std::runtime_error("command failed: " + line + "\n" + (run ? run->output : std::string("(no end)")));
  }
}

EngineStandIns::EngineStandIns(fs::path folder) : folder_(std::move(folder)) {
  // hold() and release() open files in this folder without creating it, so it has to exist first.
  fs::create_directories(folder_ / "gates");
  const std::string gate = gate_function(folder_);
  // The output comes before the gate, so it can be seen while the step is held. The exit code is
  // read after the gate, so fail_uv_step() still takes effect on a held step.
  write_script(executable(), "#!/bin/sh\n" + gate + R"SH(printf 'Collecting uv\r\n'
printf '  10%%\r  55%%\r 100%%\n'
printf '\n   \n'
gate uv
echo "pip $*"
exit "$(cat "$tools/uv-step.exit" 2>/dev/null || echo 0)"
)SH");
  // "venv" expects the environment's folder as its fourth word, and prints the mirror variable so
  // that a test can find it in the output. Other commands print nothing and succeed.
  write_script(folder_ / "bin" / "uv", "#!/bin/sh\n" + gate + R"SH(case "$1" in
  venv)
    mkdir -p "$4/bin"
    cp "$tools/env-python" "$4/bin/python"
    echo "Creating virtual environment at: $4"
    echo "UV_PYTHON_INSTALL_MIRROR=$UV_PYTHON_INSTALL_MIRROR"
    ;;
  pip)
    echo "uv $*"
    gate pip
    ;;
esac
)SH");
  // A download script gets the model as its second word and the target folder as its third.
  // Anything else replaces the shell by exec, so the process number stays the same and a signal to
  // it reaches Python.
  write_script(folder_ / "env-python", "#!/bin/sh\n" + gate + R"SH(case "$1" in
  *_download.py)
    gate download
    mkdir -p "$3"
    printf 'gguf' > "$3/Hy-MT2-1.8B-Q8_0.gguf"
    echo "model $2 downloaded to $3"
    exit 0
    ;;
esac
exec )SH" + python3_path() + R"SH( "$@"
)SH");
}

void EngineStandIns::hold(const std::string& gate) const { std::ofstream(folder_ / "gates" / (gate + ".hold")); }

// The ".hold" file stays, but so does ".release": a gate once released lets later steps through as
// well.
void EngineStandIns::release(const std::string& gate) const { std::ofstream(folder_ / "gates" / (gate + ".release")); }

bool EngineStandIns::reached(const std::string& gate) const {
  return fs::exists(folder_ / "gates" / (gate + ".reached"));
}

void EngineStandIns::fail_uv_step(int exit_code) const { std::ofstream(folder_ / "uv-step.exit") << exit_code; }

void EngineStandIns::write_llama_server(const fs::path& file) {
  write_script(file, server_script("int(options[\"--port\"])", "/health"));
}

void EngineStandIns::write_app_onnx(const fs::path& file, std::uint16_t port) {
  write_script(file, server_script(std::to_string(port), "/v1/health"));
}

// The files are written before "add", and the tag comes last because it needs a commit to point
// to. Name and address are passed with -c, so the commit works on a machine without a Git
// identity.
void EngineStandIns::make_fish_repository(const fs::path& folder, const std::string& tag, std::uint16_t port) {
  fs::create_directories(folder / "tools");
  std::ofstream(folder / "tools" / "api_server.py") << "# the Fish Speech API server\n";
  write_app_onnx(folder / "app_onnx.py", port);
  const std::vector<std::string> git = {
      "git", "-C", folder.string(), "-c", "user.name=Test", "-c", "user.email=test@example.org"};
  auto with = [&git](std::vector<std::string> rest) {
    auto command = git;
    command.insert(command.end(), rest.begin(), rest.end());
    return command;
  };
  run_command(with({"init", "-q"}));
  run_command(with({"add", "."}));
  run_command(with({"commit", "-q", "-m", "fish"}));
  run_command(with({"tag", tag}));
}

}  // namespace ostrelo::testing_support
