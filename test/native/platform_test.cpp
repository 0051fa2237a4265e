// The platform layer against the real system: files by name (UTF-8, on
// Windows through UTF-16), the system's error texts, threads and the wait on
// a word.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/failure.h"
#include "base/platform.h"
#include "gif_output/file_sink.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("velmora-platform-") + test->name() + "-" +
                                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // The path as UTF-8 bytes, as the encoder receives it from JavaScript.
  static std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  }
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

// Created, written whole and gathered, closed, truncated when opened again,
// removed; a name outside ASCII reaches the system as the same name, and the
// bytes go in untranslated (line feeds stay single bytes).
TEST_F(PlatformFiles, WriteTruncateAndRemoveByUtf8Name) {
  for (const char8_t* name : {u8"plain.gif", u8"\u00e9t\u00e9 \u6f22\u5b57 \U0001F600.gif"}) {
    const fs::path path = dir_ / fs::path(name);
    SCOPED_TRACE(utf8(path));
    const std::string bytes = "GIF89a\n\r\n\x1a\0end";
    for (int pass = 0; pass < 2; ++pass) {
      const platform::FileHandle file = platform::openForWriting(utf8(path).c_str());
      ASSERT_NE(file, platform::kNoFile) << platform::errorText(platform::lastError());
      ASSERT_EQ(platform::writeFile(file, bytes.data(), 7), 7);
      platform::IoVector vectors[] = {{const_cast<char*>(bytes.data()) + 7, 3},
                                      {const_cast<char*>(bytes.data()) + 10, bytes.size() - 10}};
      ASSERT_EQ(platform::writeFileGathered(file, vectors, 2), static_cast<std::ptrdiff_t>(bytes.size() - 7));
      ASSERT_EQ(platform::closeFile(file), 0);
      EXPECT_EQ(contents(path), bytes) << "pass " << pass;
    }
    ASSERT_EQ(platform::removeFile(utf8(path).c_str()), 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(platform::removeFile(utf8(path).c_str()), -1);
  }
}

// A missing directory fails the open with the system's number and text, in
// the shape "text (os error N)"; on Linux and macOS exactly the C library's.
TEST_F(PlatformFiles, OpenFailureCarriesTheSystemError) {
  const std::string path = utf8(dir_ / "missing" / "out.gif");
  auto opened = OutputFile::open(path);
  ASSERT_FALSE(opened);
  const IoError error = opened.error();
  ASSERT_EQ(error.kind, IoErrorKind::Os);
  const std::string message = ioErrorMessage(error);
  const std::string suffix = " (os error " + std::to_string(error.osError) + ")";
  ASSERT_GT(message.size(), suffix.size());
  EXPECT_EQ(message, platform::errorText(error.osError) + suffix);
  EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
  if (platform::kInterrupted == EINTR) {  // POSIX
    EXPECT_EQ(message, "No such file or directory (os error 2)");
  }
}

// Each started thread runs the entry once with the context; a sleeper on a
// word returns once another thread has changed it and woken it, and at once
// when the word no longer holds the value.
TEST(Platform, ThreadsRunAndWaitOnAWord) {
  struct Shared {
    std::atomic<std::uint32_t> started{0};
    std::atomic<std::uint32_t> go{0};
    std::atomic<std::uint32_t> done{0};
  };
  static Shared shared;  // the threads are detached and outlive this test
  static const platform::ThreadStart start{[](void* context) noexcept {
                                             auto& state = *static_cast<Shared*>(context);
                                             state.started.fetch_add(1);
                                             while (state.go.load() == 0) platform::waitWhileEquals(state.go, 0);
                                             state.done.fetch_add(1);
                                           },
                                           &shared};
  constexpr unsigned kThreads = 4;
  ASSERT_EQ(platform::startDetachedThreads(kThreads, start), kThreads);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (shared.started.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(shared.started.load(), kThreads);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let them fall asleep
  EXPECT_EQ(shared.done.load(), 0u);
  shared.go.store(1);
  for (unsigned i = 0; i < kThreads; ++i) platform::wakeOne(shared.go);
  while (shared.done.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(shared.done.load(), kThreads);

  std::atomic<std::uint32_t> word{5};
  platform::waitWhileEquals(word, 4);  // returns: the word holds another value
}

TEST(Platform, CpuFactsAreWithinReason) {
  const platform::CpuFacts facts = platform::readCpuFacts();
  ASSERT_TRUE(facts.onlineCount.has_value());
  EXPECT_GE(*facts.onlineCount, 1);
  if (facts.affinityCount) {
    EXPECT_GE(*facts.affinityCount, 1u);
    EXPECT_LE(static_cast<long>(*facts.affinityCount), *facts.onlineCount);
  }
}

}  // namespace
}  // namespace velmora
