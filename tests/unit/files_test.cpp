/*
 * Checks that files::write_file_atomic replaces a file as a whole, by way of a temporary in the
 * same folder, and that files::remove_leftover_temporaries clears such temporaries when an ended
 * process has left them. A hook called between the writing and the rename lets the tests look at
 * the temporary or make the write fail. The hook outlives the test that sets it, so it has to be
 * unset afterwards.
 */
#include "core/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;

class WholeFileWrites : public ::testing::Test {
 protected:
  // Runs even when a test ends early. A hook left in place would be called by later writes with
  // references to locals that are gone.
  ~WholeFileWrites() override { files::set_before_replace_hook(nullptr); }

  TempDataDir data;
  std::filesystem::path folder() const { return data.root() / "files"; }
  void SetUp() override { std::filesystem::create_directories(folder()); }
  std::filesystem::path target() const { return folder() / "cues.json"; }
};

TEST_F(WholeFileWrites, AReaderOfTheOldFileKeepsReadingItWhole) {
  // More than a file stream usually buffers, so the reader still has to fetch most of it after the
  // file has been replaced.
  const std::string old_content(200'000, 'a');
  files::write_file_atomic(target(), old_content);
  std::ifstream reader(target(), std::ios::binary);
  ASSERT_TRUE(reader);
  files::write_file_atomic(target(), "new");
  std::ostringstream seen;
  seen << reader.rdbuf();
  EXPECT_EQ(seen.str(), old_content);
  EXPECT_EQ(read_text(target()), "new");
}

TEST_F(WholeFileWrites, AFailureBeforeTheRenameLeavesTheOldContentAndNoTemporary) {
  files::write_file_atomic(target(), "old");
  std::filesystem::path temporary;
  // The temporary is complete at this point, so the throw stands for a failure just before the
  // rename.
  files::set_before_replace_hook([&](const std::filesystem::path& written) {
    temporary = written;
    EXPECT_EQ(read_text(written), "new content");
    throw std::runtime_error("disk gone");
  });
  EXPECT_THROW(files::write_file_atomic(target(), "new content"), std::runtime_error);
  EXPECT_EQ(read_text(target()), "old");
  EXPECT_NE(temporary, target());
  // A rename is atomic only within one file system, which the shared folder ensures.
  EXPECT_EQ(temporary.parent_path(), target().parent_path());
  EXPECT_EQ(file_names(folder()), std::vector<std::string>{"cues.json"});
}

TEST_F(WholeFileWrites, TheTemporaryNameIsShortWhateverTheTarget) {
  const std::string long_name = std::string(250, 'x') + ".json";  // 255 bytes, the limit
  std::string temporary_name;
  files::set_before_replace_hook([&](const std::filesystem::path& written) {
    temporary_name = written.filename().string();
  });
  files::write_file_atomic(folder() / long_name, "content");
  EXPECT_EQ(read_text(folder() / long_name), "content");
  // A name such as .0a1b2c3d.0123456789ab.tmp has 1 + 8 + 1 + 12 + 4 = 26 characters. It does not
  // grow with the target's name, which here already fills the limit.
  EXPECT_EQ(temporary_name.size(), 26u) << temporary_name;
  EXPECT_TRUE(files::is_temporary_name(temporary_name)) << temporary_name;
}

struct LeftoverCase {
  const char* name;
  bool removed;
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class LeftoverTemporaries : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(LeftoverTemporaries, OnlyTheServicesOwnNamingIsRemoved) {
  TempDataDir data;
  const auto folder = data.root() / "audio";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / GetParam().name) << "x";
  std::ofstream(folder / "kept.mp3") << "x";
  EXPECT_EQ(files::remove_leftover_temporaries(folder), GetParam().removed ? 1u : 0u);
  EXPECT_EQ(std::filesystem::exists(folder / GetParam().name), !GetParam().removed);
  EXPECT_TRUE(std::filesystem::exists(folder / "kept.mp3"));
}

// The removed names begin with a dot and end in a dot, twelve lower-case hex digits and .tmp.
// Among the kept ones are upper-case digits, a missing first dot, text after .tmp and eleven
// digits. Tests are named by index because gtest allows no dots in a name.
INSTANTIATE_TEST_SUITE_P(
    Table, LeftoverTemporaries,
    ::testing::Values(LeftoverCase{".0a1b2c3d.0123456789ab.tmp", true},
                      LeftoverCase{".5e2f0a8b3c1d9e7f.mp3.abcdef012345.tmp", true},
                      LeftoverCase{".config.json.000000000000.tmp", true},
                      LeftoverCase{"a.tmp", false},
                      LeftoverCase{".x.tmp", false},
                      LeftoverCase{".0a1b2c3d.0123456789AB.tmp", false},
                      LeftoverCase{"note.0123456789ab.tmp", false},
                      LeftoverCase{".0a1b2c3d.0123456789ab.tmp.bak", false},
                      LeftoverCase{".0a1b2c3d.0123456789a.tmp", false}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(LeftoverTemporariesFolder, AWriteUnderWayKeepsItsTemporary) {
  TempDataDir data;
  const auto folder = data.root() / "audio";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / ".0a1b2c3d.0123456789ab.tmp") << "left by an ended process";
  std::size_t removed_meanwhile = 0;
  // Two temporaries exist when this runs, so a count of 1 means that the one in use was passed
  // over.
  files::set_before_replace_hook([&](const std::filesystem::path&) {
    removed_meanwhile = files::remove_leftover_temporaries(folder);
  });
  files::write_file_atomic(folder / "line.mp3", "audio");
  // There is no fixture here to unset the hook, which refers to locals of this test.
  files::set_before_replace_hook(nullptr);
  EXPECT_EQ(removed_meanwhile, 1u);
  EXPECT_EQ(files::read_file(folder / "line.mp3"), "audio");
  EXPECT_FALSE(std::filesystem::exists(folder / ".0a1b2c3d.0123456789ab.tmp"));
}

TEST(LeftoverTemporariesFolder, SubfoldersAndAMissingFolderAreLeftAlone) {
  TempDataDir data;
  const auto folder = data.root() / "subtitles";
  std::filesystem::create_directories(folder / ".0a1b2c3d.0123456789ab.tmp");
  EXPECT_EQ(files::remove_leftover_temporaries(folder), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(folder / ".0a1b2c3d.0123456789ab.tmp"));
  EXPECT_EQ(files::remove_leftover_temporaries(data.root() / "missing"), 0u);
}

}  // namespace
}  // namespace ostrelo
