/*
 * Builds a small Windows zip and Linux tar.gz around a given server program and publishes both on
 * a FakeFileServer under release-style paths. The constructor does all the work in order: it runs
 * a Python script that writes the archives, then reads them back and puts them on the site.
 */
#include "fake_runtime_release.hpp"

#include "engine_stand_ins.hpp"
#include "test_support.hpp"

namespace ostrelo::testing_support {
namespace fs = std::filesystem;
namespace {

// Writes both archives: argv = windows zip, linux tar, top folder, server program.
constexpr const char* kPackScript = R"PY(import io
import sys
import tarfile
import zipfile

windows, linux, top, program = sys.argv[1:5]
server = open(program, "rb").read()
licence = b"licence text"

with zipfile.ZipFile(windows, "w") as archive:
    archive.writestr("llama-server.exe", server)
    archive.writestr("llama.dll", b"library")
    archive.writestr("LICENSE", licence)

with tarfile.open(linux, "w:gz") as archive:
    folder = tarfile.TarInfo(top)
    folder.type = tarfile.DIRTYPE
    folder.mode = 0o755
    archive.addfile(folder)
    for name, body, mode in (("llama-server", server, 0o755), ("libllama.so", b"library", 0o755),
                             ("LICENSE", licence, 0o644)):
        info = tarfile.TarInfo(top + "/" + name)
        info.size = len(body)
        info.mode = mode
        archive.addfile(info, io.BytesIO(body))
)PY";

}  // namespace

FakeRuntimeRelease::FakeRuntimeRelease(std::string tag, const fs::path& server_program, const fs::path& work_folder)
    : tag_(std::move(tag)) {
  fs::create_directories(work_folder);
  const fs::path windows = work_folder / "windows.zip";
  const fs::path linux = work_folder / "linux.tar.gz";
  // With "-c", Python's sys.argv[0] is "-c" itself, so these four paths and names arrive as
  // sys.argv[1:5], in the order the script unpacks them.
  run_command({python3_path(), "-c", kPackScript, windows.string(), linux.string(), "llama-" + tag_,
               server_program.string()});
  site_.put(asset_path("llama-" + tag_ + "-bin-win-cpu-x64.zip"), read_text(windows));
  site_.put(asset_path("llama-" + tag_ + "-bin-ubuntu-x64.tar.gz"), read_text(linux));
}

std::string FakeRuntimeRelease::asset_path(const std::string& name) const {
  // The tag is a folder here and also part of the file name: tag "b1" gives
  // "/llama.cpp/releases/download/b1/llama-b1-bin-ubuntu-x64.tar.gz".
  return "/llama.cpp/releases/download/" + tag_ + "/" + name;
}

// Must match the names in kPackScript. They stand in byte order, with capitals before small
// letters.
std::vector<std::string> FakeRuntimeRelease::linux_files() { return {"LICENSE", "libllama.so", "llama-server"}; }

}  // namespace ostrelo::testing_support
