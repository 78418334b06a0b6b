// The files of the audio cache as the folder holds them: which names are the cache's
// own, what the folder holds of them, and their removal. Standard library only, so that
// the Windows build tests it as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::tts {

// A cache key, the 16 lower-case hexadecimal digits that name a file, as a number.
using AudioKey = std::uint64_t;

// The key of a file name that the cache writes ("<16 lower-case hex digits>.mp3");
// nothing for every other name, the temporary files of writes among them.
std::optional<AudioKey> key_of_file_name(std::string_view name);
// The key of a key text (16 lower-case hexadecimal digits); nothing for any other text.
std::optional<AudioKey> parse_audio_key(std::string_view text);
// The 16 lower-case hexadecimal digits of a key.
std::string audio_key_text(AudioKey key);

struct StoredAudioFile {
  AudioKey key;
  std::uint64_t bytes;
  std::filesystem::file_time_type modified;
};

// The cache's own files directly in `folder` (regular files with a cache file name);
// nothing else is reported. A folder that cannot be read, or stops being readable midway,
// gives what was read until then.
std::vector<StoredAudioFile> list_stored_audio(const std::filesystem::path& folder);

enum class Removal {
  removed,  // the file was there and is gone
  absent,   // there was no such file
  failed,   // it stays (held open on Windows, no right to remove it, ...)
};

// Removes each file, one after the other; a failure never stops the rest.
std::vector<Removal> remove_files(const std::vector<std::filesystem::path>& files);

}  // namespace ostrelo::tts
