// A loopback stand-in of the llama.cpp release from which the "hy-mt" setup takes its
// runtime. It publishes what the real release publishes for the CPU builds of the
// platforms the service installs engines on, under the same names and in the same
// layouts (as the release's own workflow packs them):
//   - "llama-{tag}-bin-win-cpu-x64.zip": the programs and libraries at the top of a zip;
//   - "llama-{tag}-bin-ubuntu-x64.tar.gz": a gzip tar with the same kind of files under
//     one top folder, "llama-{tag}".
// Each holds the given program as its server ("llama-server.exe", "llama-server"), a
// library beside it and the licence. Any other name answers 404, as the release does, so
// that an asset name the release does not have fails the download as it would for real.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_file_server.hpp"

namespace ostrelo::testing_support {

class FakeRuntimeRelease {
 public:
  // Writes the archives in `work_folder`.
  FakeRuntimeRelease(std::string tag, const std::filesystem::path& server_program,
                     const std::filesystem::path& work_folder);

  std::uint16_t port() const { return site_.port(); }
  // The repository's address, for the engine definition.
  std::string repo_url() const { return site_.url("/llama.cpp.git"); }
  // The site's path of an asset of the release.
  std::string asset_path(const std::string& name) const;
  // The full address of a path on the site.
  std::string url(const std::string& path) const { return site_.url(path); }
  // The request target of every request, in order.
  std::vector<std::string> requests() const { return site_.requests(); }

  // The files of the Linux archive, as the engine folder holds them once unpacked.
  static std::vector<std::string> linux_files();

 private:
  std::string tag_;
  FakeFileServer site_;
};

}  // namespace ostrelo::testing_support
