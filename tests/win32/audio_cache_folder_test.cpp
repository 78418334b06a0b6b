// The audio cache's files on Windows: a file that another program holds open cannot be
// removed; the cache passes it over and removes it once it is free.
#include <gtest/gtest.h>

#include "tts/audio_cache_folder.hpp"
#include "win32_test_support.hpp"

namespace ostrelo::win32_testing {
namespace {

namespace fs = std::filesystem;
using tts::Removal;

TEST(AudioCacheFolder, AFileHeldOpenStaysUntilItIsFree) {
  const TempFolder temp(L"audio");
  const fs::path held = temp.path() / L"00000000000000aa.mp3";
  const fs::path free = temp.path() / L"00000000000000bb.mp3";
  const fs::path absent = temp.path() / L"00000000000000cc.mp3";
  write_file(held, "held");
  write_file(free, "free");
  UniqueHandle reader(CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(reader.valid());

  const auto found = tts::list_stored_audio(temp.path());
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(tts::remove_files({held, free, absent}),
            (std::vector<Removal>{Removal::failed, Removal::removed, Removal::absent}));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_FALSE(fs::exists(free));

  reader.reset();
  EXPECT_EQ(tts::remove_files({held}), std::vector<Removal>{Removal::removed});
  EXPECT_FALSE(fs::exists(held));
}

}  // namespace
}  // namespace ostrelo::win32_testing
