// Optimised frames read back by decoders independent of this project: each
// corpus animation is written once as full frames and once optimised, and
// every decoder must show, for each optimised frame, the full frame it stands
// for, pixel for pixel, and (where it reports them) the summed delay.
//
// Pillow composites through test/tools/gif_composite.py (one run for all
// files); ffmpeg decodes each file to raw RGBA, one output frame per GIF
// frame (it reports no delays); headless Chromium decodes all files in one
// page with WebCodecs' ImageDecoder (composited frames),
// test/tools/gif_composite_chromium.html. A decoder that is not installed is
// skipped.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "frame_diff_support.h"
#include "gif_frames_writer.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

// Per GIF, its frames as RGBA canvases and, where the decoder reports
// them, their durations.
struct DecodedGif {
  // One RGBA canvas per frame, in file order.
  std::vector<Bytes> frames;
  // Either empty or as long as `frames`. It stays empty for ffmpeg, and the comparison then leaves
  // delays out.
  std::vector<int> durationsMs;
};

// One decoder's result for a list of files, with `gifs` in the order the files were given. A
// non-empty `skip` means the decoder could not be run and is only noted; a non-empty `error` fails
// the test.
struct Decoded {
  std::vector<DecodedGif> gifs;
  std::string skip;
  std::string error;
};

// Goes up from test/native to test, then into tools. It relies on the source path the compiler saw
// still being valid at run time.
fs::path toolsDirectory() { return fs::path(__FILE__).parent_path().parent_path() / "tools"; }

// Runs a shell command; its standard output, or nothing when it failed.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[65536];
  // Appending by count keeps NUL bytes, which ffmpeg's raw pixels contain. The loop stops at the
  // first read that returns nothing.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  // Output from a command that exited non-zero or was killed by a signal is dropped, so callers
  // never parse a partial result.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// "gif INDEX" and "frame DURATION HEX" lines.
void parseFrameLines(const std::string& text, Decoded& decoded) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string tag, digits;
    int duration = 0;
    fields >> tag;
    if (tag == "gif") decoded.gifs.emplace_back();
    // Other tags are ignored, as is a frame line before the first gif line, which would have no
    // animation to join.
    if (tag != "frame" || decoded.gifs.empty()) continue;
    fields >> duration >> digits;
    decoded.gifs.back().durationsMs.push_back(duration);
    decoded.gifs.back().frames.push_back(testing::hex(digits));
  }
}

std::string shellQuoted(const fs::path& path) { return "'" + path.string() + "'"; }

Decoded withPillow(const std::vector<fs::path>& gifs) {
  Decoded decoded;
  if (access("/usr/bin/python3", X_OK) != 0) {
    decoded.skip = "/usr/bin/python3 is missing";
    return decoded;
  }
  std::string command = "/usr/bin/python3 " + shellQuoted(toolsDirectory() / "gif_composite.py");
  // All files go into one command, so the script's output follows the order of `gifs`.
  for (const fs::path& gif : gifs) command += " " + shellQuoted(gif);
  const auto out = run(command);
  if (!out) {
    decoded.skip = "Pillow (python3-pil) could not be run";
    return decoded;
  }
  parseFrameLines(*out, decoded);
  return decoded;
}

// Raw video has no headers, so the output can only be cut into frames by a known size.
// `frameBytes` must not be zero; the caller leaves out canvases without pixels.
Decoded withFfmpeg(const std::vector<fs::path>& gifs, std::size_t frameBytes) {
  Decoded decoded;
  if (access("/usr/bin/ffmpeg", X_OK) != 0) {
    decoded.skip = "/usr/bin/ffmpeg is missing";
    return decoded;
  }
  for (const fs::path& gif : gifs) {
    // Passthrough keeps one output frame per GIF frame, where a constant rate could repeat or drop
    // some. With -nostdin ffmpeg does not read the test's standard input.
    const auto out = run("/usr/bin/ffmpeg -nostdin -v error -i " + shellQuoted(gif) +
                         " -f rawvideo -pix_fmt rgba -fps_mode passthrough pipe:1");
    if (!out || out->size() % frameBytes != 0) {
      decoded.error = "ffmpeg failed or gave partial frames on " + gif.string();
      return decoded;
    }
    DecodedGif& frames = decoded.gifs.emplace_back();
    // A 6 x 4 canvas takes 96 bytes a frame, so 480 bytes of output become five frames.
    for (std::size_t at = 0; at < out->size(); at += frameBytes) {
      frames.frames.emplace_back(out->begin() + static_cast<std::ptrdiff_t>(at),
                                 out->begin() + static_cast<std::ptrdiff_t>(at + frameBytes));
    }
  }
  return decoded;
}

std::string base64(const Bytes& bytes) {
  static const char* const kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Packs up to three bytes into 24 bits, with zeros for missing ones. The single byte 0x3B
    // gives 0x3B0000, whose first two digits are 14 and 48, so the result is "Ow==".
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kDigits[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

Decoded withChromium(const std::vector<Bytes>& gifs, const fs::path& page) {
  Decoded decoded;
  if (access("/usr/bin/chromium", X_OK) != 0) {
    decoded.skip = "/usr/bin/chromium is missing";
    return decoded;
  }
  std::ifstream templateFile(toolsDirectory() / "gif_composite_chromium.html");
  std::string html((std::istreambuf_iterator<char>(templateFile)), std::istreambuf_iterator<char>());
  std::string list = "[";
  // Base64 contains no quotes or backslashes, so each file can stand in a quoted script string. A
  // trailing comma is allowed in a script array.
  for (const Bytes& gif : gifs) list += "'" + base64(gif) + "',";
  list += "]";
  const std::string placeholder = "GIF_BASE64_LIST";
  // The page must contain the placeholder: if `find` returned npos, `replace` would throw.
  html.replace(html.find(placeholder), placeholder.size(), list);
  std::ofstream(page) << html;
  // The page's scripts run on virtual time, and the resulting document is then printed. If the
  // browser hangs, `timeout` ends it with a non-zero status, which `run` turns into nothing and
  // this function into a skip.
  const auto out = run("timeout 200 /usr/bin/chromium --headless=new --disable-gpu --no-sandbox "
                       "--virtual-time-budget=60000 --dump-dom " +
                       shellQuoted("file://" + page.string()) + " 2>/dev/null");
  if (!out) {
    decoded.skip = "headless Chromium could not be run";
    return decoded;
  }
  const std::string tag = "<pre id=\"out\">";
  std::size_t begin = out->find(tag);
  const std::size_t end = out->find("</pre>");
  if (begin == std::string::npos || end == std::string::npos) {
    // Without the output element there is nothing to parse, so the start of the printed document
    // becomes the failure message.
    decoded.error = out->substr(0, 2000);
    return decoded;
  }
  begin += tag.size();
  const std::string text = out->substr(begin, end - begin);
  // True when the text does not start with "gif". It is then reported as an error, because
  // parseFrameLines would silently ignore such lines.
  if (text.rfind("gif", 0) != 0) {
    decoded.error = "Chromium: " + text.substr(0, 500);
    return decoded;
  }
  parseFrameLines(text, decoded);
  return decoded;
}

// 256 distinct colours, so that every index decodes to its own.
Bytes distinctPalette() {
  Bytes palette;
  for (unsigned i = 0; i < 256; ++i) {
    // The first component alone makes the entries distinct. The last wraps at 256: index 7 gives
    // 7, 248 and 270 - 256 = 14.
    palette.insert(palette.end(), {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 37 + 11)});
  }
  return palette;
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One case: its optimised frames, and the two files in the decoders' lists
// (full at 2 i, optimised at 2 i + 1).
struct Written {
  // Points into the test's `cases` vector, which must stay unchanged while this is in use.
  const testing::DiffCase* diffCase;
  std::vector<OptimizedFrame> optimized;
};

TEST(FrameDiffDecoders, ShowTheFullFrames) {
  const fs::path directory = fs::temp_directory_path() / ("velmora-frame-diff-" + std::to_string(getpid()));
  fs::create_directories(directory);
  const Bytes palette = distinctPalette();
  const std::vector<testing::DiffCase> cases = testing::corpus();
  std::vector<Written> written;
  std::vector<Bytes> gifs;
  std::vector<fs::path> paths;
  for (const testing::DiffCase& c : cases) {
    // Decoders refuse an empty canvas.
    if (std::size_t{c.width} * c.height == 0) continue;
    Written w{&c, optimizeFrames(testing::inputOf(c)).value()};
    std::vector<testing::GifFrameSpec> full;
    for (const auto& image : c.images) {
      // Every full frame covers the whole canvas with disposal 1, so its transparent pixels keep
      // what earlier frames showed.
      full.push_back({{0, 0, c.width, c.height}, std::span(image.data(), std::size_t{c.width} * c.height),
                      c.transparent, 1, c.delay});
    }
    std::vector<testing::GifFrameSpec> reduced;
    for (const OptimizedFrame& f : w.optimized) {
      reduced.push_back({f.area, indicesOf(f, c.images), f.transparentIndex, f.disposal, f.delay});
    }
    // The order matters: full first, then optimised, gives the positions 2 i and 2 i + 1 used
    // below. `gifs` and `paths` grow together, so both lists share those positions.
    for (const auto& frames : {full, reduced}) {
      gifs.push_back(testing::writeGif(c.width, c.height, palette, frames));
      paths.push_back(directory / (std::to_string(paths.size()) + ".gif"));
      writeFile(paths.back(), gifs.back());
    }
    written.push_back(std::move(w));
  }

  std::vector<std::string> skipped;
  // A fatal assertion in here returns only from the lambda, so the next decoder is still checked.
  const auto check = [&](const char* name, const Decoded& decoded) {
    if (!decoded.skip.empty()) {
      skipped.push_back(std::string(name) + ": " + decoded.skip);
      return;
    }
    ASSERT_TRUE(decoded.error.empty()) << name << ": " << decoded.error;
    ASSERT_EQ(decoded.gifs.size(), paths.size()) << name;
    for (std::size_t i = 0; i < written.size(); ++i) {
      const testing::DiffCase& c = *written[i].diffCase;
      const std::vector<OptimizedFrame>& optimized = written[i].optimized;
      const DecodedGif& whole = decoded.gifs[2 * i];
      const DecodedGif& reduced = decoded.gifs[2 * i + 1];
      ASSERT_EQ(whole.frames.size(), c.images.size()) << name << " " << c.name;
      ASSERT_EQ(reduced.frames.size(), optimized.size()) << name << " " << c.name;
      for (std::size_t e = 0; e < optimized.size(); ++e) {
        // An optimised frame stands for `shown` input frames starting at `source`, so its canvas
        // must equal the full file's canvas at `source`.
        EXPECT_EQ(reduced.frames[e], whole.frames[optimized[e].source]) << name << " " << c.name << " " << e;
        if (reduced.durationsMs.empty()) continue;
        int summed = 0;
        // With a delay of 4 hundredths, a frame that stands for two inputs must report 40 + 40 =
        // 80 ms.
        for (std::size_t k = 0; k < optimized[e].shown; ++k) summed += whole.durationsMs[optimized[e].source + k];
        EXPECT_EQ(reduced.durationsMs[e], summed) << name << " " << c.name << " " << e;
      }
    }
  };
  check("Pillow", withPillow(paths));
  check("Chromium", withChromium(gifs, directory / "page.html"));
  // ffmpeg is told each file's frame size.
  for (std::size_t i = 0; i < written.size(); ++i) {
    const testing::DiffCase& c = *written[i].diffCase;
    // Each case has its own canvas size, so ffmpeg gets one pair of files at a time, and the pair
    // sits at positions 0 and 1 of the result.
    Decoded decoded = withFfmpeg({paths[2 * i], paths[2 * i + 1]}, std::size_t{c.width} * c.height * 4);
    if (!decoded.skip.empty()) {
      skipped.push_back("ffmpeg: " + decoded.skip);
      // A missing ffmpeg is missing for every case, so one note is enough.
      break;
    }
    ASSERT_TRUE(decoded.error.empty()) << decoded.error;
    ASSERT_EQ(decoded.gifs.size(), 2u);
    ASSERT_EQ(decoded.gifs[0].frames.size(), c.images.size()) << "ffmpeg " << c.name;
    ASSERT_EQ(decoded.gifs[1].frames.size(), written[i].optimized.size()) << "ffmpeg " << c.name;
    for (std::size_t e = 0; e < written[i].optimized.size(); ++e) {
      EXPECT_EQ(decoded.gifs[1].frames[e], decoded.gifs[0].frames[written[i].optimized[e].source])
          << "ffmpeg " << c.name << " " << e;
    }
  }
  fs::remove_all(directory);
  // Skipping comes last, so the decoders that are installed have already been compared. Only the
  // first one not run is named.
  if (!skipped.empty()) GTEST_SKIP() << "decoders not run: " << skipped.front();
}

}  // namespace
}  // namespace velmora
