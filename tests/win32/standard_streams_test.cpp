// Native messages travel on standard input and output as raw bytes: a 4-byte length
// and UTF-8 JSON. No text-mode translation may touch them (CR LF, Ctrl+Z, NUL).
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "win32_test_support.hpp"

namespace ostrelo::win32_testing {
namespace {

// Copies standard input to standard output until the input ends.
int echo_standard_input(const std::vector<std::wstring>&) {
  std::string buffer(4096, '\0');
  for (;;) {
    const std::size_t count = platform::read_stdin(buffer);
    if (count == 0) return 0;
    platform::write_stdout(std::string_view(buffer.data(), count));
  }
}
[[maybe_unused]] const bool registered =
    register_child_action(L"echo-standard-input", echo_standard_input);

std::string native_message(std::string_view json) {
  const auto length = static_cast<std::uint32_t>(json.size());
  std::string message;
  for (int shift = 0; shift < 32; shift += 8) message += static_cast<char>((length >> shift) & 0xFF);
  return message + std::string(json);
}

struct BytesCase {
  const char* name;
  std::string bytes;
};

const BytesCase kPayloads[] = {
    // Length 10 (a line feed) and 13 (a carriage return) in the length prefix itself.
    {"line feed in the length", native_message("{\"a\":\"bc\"}")},
    {"carriage return in the length", native_message("{\"text\":\"xy\"}")},
    {"line breaks", "line one\r\nline two\nline three\r"},
    {"Ctrl+Z and NUL", std::string("before\x1A" "after\0end", 15)},
    {"UTF-8", native_message("{\"text\":\"\xE5\xAD\x97\xE5\xB9\x95 \xF0\x9F\x98\x80\"}")},
    // More than a pipe holds at once: the reads and writes come in pieces.
    {"one mebibyte", std::string(1 << 20, '\r') + std::string(1 << 10, '\n')},
};

class StandardStreams : public testing::TestWithParam<BytesCase> {};

TEST_P(StandardStreams, CarryEveryByteUnchanged) {
  ChildOptions options;
  options.input = GetParam().bytes;
  const ChildResult child = run_child(L"echo-standard-input", {}, options);
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.exit_code, 0u);
  EXPECT_TRUE(child.output == GetParam().bytes)
      << child.output.size() << " bytes came back of " << GetParam().bytes.size();
}

INSTANTIATE_TEST_SUITE_P(Payloads, StandardStreams, testing::ValuesIn(kPayloads), ByCaseName());

TEST(StandardInput, ThatIsMissingReadsAsItsEnd) {
  char buffer[16];
  for (const HANDLE missing : {HANDLE(nullptr), INVALID_HANDLE_VALUE}) {
    const ScopedStdHandle replaced(STD_INPUT_HANDLE, missing);
    EXPECT_EQ(platform::read_stdin(buffer), 0u);
  }
}

TEST(StandardInput, WhoseWriterIsGoneReadsAsItsEnd) {
  Pipe pipe = make_pipe();
  pipe.write.reset();
  const ScopedStdHandle replaced(STD_INPUT_HANDLE, pipe.read.get());
  char buffer[16];
  EXPECT_EQ(platform::read_stdin(buffer), 0u);
}

TEST(StandardOutput, ThatIsMissingIsAFailure) {
  for (const HANDLE missing : {HANDLE(nullptr), INVALID_HANDLE_VALUE}) {
    const ScopedStdHandle replaced(STD_OUTPUT_HANDLE, missing);
    EXPECT_THROW(platform::write_stdout("{}"), std::system_error);
  }
}

// A browser that stopped reading: the write fails at once instead of blocking.
TEST(StandardOutput, WhoseReaderIsGoneIsAFailure) {
  Pipe pipe = make_pipe();
  pipe.read.reset();
  const ScopedStdHandle replaced(STD_OUTPUT_HANDLE, pipe.write.get());
  try {
    platform::write_stdout(native_message("{\"status\":\"started\"}"));
    ADD_FAILURE() << "a write without a reader succeeded";
  } catch (const std::system_error& failure) {
    EXPECT_TRUE(is_utf8(failure.what())) << "not UTF-8: " << failure.what();
  }
}

}  // namespace
}  // namespace ostrelo::win32_testing
