// Speech model downloads on Windows: through the WinHTTP client, redirects followed, the
// file renamed into place only when whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "asr/model_download.hpp"
#include "loopback_fakes.hpp"
#include "win32_test_support.hpp"

namespace ostrelo::win32_testing {
namespace {

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(utf8(entry.path().filename().wstring()));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WinHttpModelDownload, FollowsRedirectsAndRenamesTheWholeFileIntoPlace) {
  OSTRELO_REQUIRE_FAKES(fakes);
  TempFolder folder{L"模型"};
  const auto target = folder.path() / L"ggml-tiny-q8_0.bin";
  const std::string base = "http://127.0.0.1:" + std::to_string(fakes->http);

  asr::download_file(base + "/hop1", target, asr::DownloadOptions{std::nullopt, 1024});
  EXPECT_EQ(read_file(target), "the whole file");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"ggml-tiny-q8_0.bin"});
}

struct FailedDownloadCase {
  const char* name;
  const char* path;
  std::uint64_t max_bytes;
};

class WinHttpModelDownloadFails : public testing::TestWithParam<FailedDownloadCase> {};

TEST_P(WinHttpModelDownloadFails, LeavesNoFileBehind) {
  OSTRELO_REQUIRE_FAKES(fakes);
  TempFolder folder{L"model"};
  const auto target = folder.path() / L"ggml-base-q8_0.bin";
  const std::string address = "http://127.0.0.1:" + std::to_string(fakes->http) + GetParam().path;
  EXPECT_THROW(asr::download_file(address, target, asr::DownloadOptions{std::nullopt, GetParam().max_bytes}),
               asr::DownloadError);
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, WinHttpModelDownloadFails,
                         testing::Values(FailedDownloadCase{"not_found", "/gone", 1024},
                                         FailedDownloadCase{"larger_than_allowed", "/big?bytes=5000&chunked=1", 1024},
                                         FailedDownloadCase{"empty", "/big?bytes=0", 1024}),
                         ByCaseName());

}  // namespace
}  // namespace ostrelo::win32_testing
