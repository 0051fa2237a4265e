// Reads a GIF back with Pillow (test/tools/gif_decode.py run by Debian's
// /usr/bin/python3), a decoder independent of this project.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "gif_test_support.h"

namespace velmora::testing {

struct DecodedFrame {
  int delayMs = 0;
  std::optional<int> transparent;
  unsigned width = 0;
  unsigned height = 0;
  Bytes indices;
};

struct DecodedGif {
  unsigned width = 0;
  unsigned height = 0;
  Bytes palette;
  std::optional<int> loop;
  std::vector<DecodedFrame> frames;
};

// Check `skipReason` first, then `gif`. An empty `error` does not mean success, since a decoder
// can fail without printing anything.
struct PilOutcome {
  std::optional<DecodedGif> gif;
  std::string skipReason;  // set when Pillow cannot be run here
  std::string error;       // set when the decoder rejected the file
};

inline PilOutcome decodeWithPil(const std::filesystem::path& gif) {
  constexpr const char* kPython = "/usr/bin/python3";
  PilOutcome outcome;
  // A missing interpreter gives a skip reason, so machines without it do not report a failure.
  if (access(kPython, X_OK) != 0) {
    outcome.skipReason = "/usr/bin/python3 is missing";
    return outcome;
  }
  // Found from this header's own path as compiled, two levels up and into `tools`, so the source
  // tree must be in place when the test runs.
  const auto script = std::filesystem::path(__FILE__).parent_path().parent_path() / "tools" / "gif_decode.py";
  // Standard error joins the output, so a Python traceback ends up in `error`.
  const std::string command = std::string(kPython) + " '" + script.string() + "' '" + gif.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    outcome.skipReason = "cannot start /usr/bin/python3";
    return outcome;
  }
  std::string text;
  char buffer[65536];
  // Reads to the end before `pclose`, which waits for the script; its output can far exceed what a
  // pipe holds.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  const int status = pclose(pipe);
  // Exit status 77 is taken as Pillow missing. Any other nonzero status, or death by a signal,
  // counts as a decoding failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    outcome.skipReason = "Pillow (python3-pil) is not installed for /usr/bin/python3";
    return outcome;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.error = text;
    return outcome;
  }
  DecodedGif decoded;
  std::istringstream lines(text);
  // Each line is a tag and its fields, separated by blanks. Lines with another tag are passed
  // over.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag == "screen") {
      fields >> decoded.width >> decoded.height;
    } else if (tag == "palette") {
      std::string digits;
      fields >> digits;
      decoded.palette = hex(digits.empty() ? "" : digits);
    } else if (tag == "loop") {
      std::string count;
      fields >> count;
      // "none" leaves `loop` empty, which keeps a file without a loop count distinct from one
      // whose count is 0.
      if (count != "none") decoded.loop = std::stoi(count);
    } else if (tag == "frame") {
      DecodedFrame frame;
      std::string transparent, digits;
      // The transparent index is read as text because it may be "none"; the fields must be taken
      // in this order.
      fields >> frame.delayMs >> transparent >> frame.width >> frame.height >> digits;
      if (transparent != "none") frame.transparent = std::stoi(transparent);
      frame.indices = hex(digits);
      decoded.frames.push_back(std::move(frame));
    }
  }
  outcome.gif = std::move(decoded);
  return outcome;
}

}  // namespace velmora::testing
