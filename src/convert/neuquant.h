// NeuQuant colour quantiser (after Anthony Dekker, "Kohonen neural networks
// for optimal colour quantization", 1994), in four channels (red, green,
// blue, alpha) and double precision.
//
// Call order:
//   NeuQuant quantiser;
//   quantiser.learn(samples);    // contest, altersingle, alterneigh per step
//   quantiser.inxbuild();        // round, clamp, sort by green, green index
//   quantiser.inxsearch(r, g, b, a) ...
//   quantiser.colourMap(out);
//
// Bit-exactness: every operation below is plain IEEE double arithmetic in a
// fixed order; the build forbids contraction into fused multiply-add and never
// uses -ffast-math. Changing the order of a sum or the form of an update
// changes palettes.
//
// All state is in the object, so several conversions may train at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/cpu_features.h"

namespace velmora {

class NeuQuant {
 public:
  static constexpr int kNetSize = 256;  // number of colours used
  static constexpr std::size_t kColourMapBytes = kNetSize * 3;

  struct Neuron {
    double red;
    double green;
    double blue;
    double alpha;
  };
  using Network = std::array<Neuron, kNetSize>;

  // The untrained network: grey ramp, alpha 16 * i below 16.
  NeuQuant() noexcept;

  // Starts from the given network instead (for checking the colour map and
  // the look-up on a network of known shape).
  static NeuQuant fromNetwork(const Network& network) noexcept;

  // `samples` holds 4-byte red, green, blue, alpha samples. Fewer than
  // 10 samples teach nothing.
  void learn(std::span<const std::uint8_t> samples) noexcept;

  // Rounds the network into the colour map, sorts it by green and builds the
  // green index. Must run once, after learn and before inxsearch/colourMap.
  void inxbuild() noexcept;

  // Position in the colour map of the entry nearest to the colour.
  std::uint8_t inxsearch(std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                         std::uint8_t alpha) const noexcept;

  // 256 entries of red, green, blue in colour-map order (alpha dropped).
  void colourMap(std::span<std::uint8_t, kColourMapBytes> out) const noexcept;

  Network network() const noexcept;

  // One learning step's contest: finds the nearest neuron and the nearest
  // after bias, updates every frequency and bias, and returns the biased
  // winner. Public, with the two channels it updates, for its test against
  // the published loop.
  int contest(const Neuron& sample) noexcept;

  // The compiled copies of the contest (the AVX2 one without FMA). contest
  // runs the fastest this processor can; they give the same bits, which
  // their test checks by calling each. canRun(copy) must hold.
  int contest(CodeCopy copy, const Neuron& sample) noexcept;
  using Channel = std::array<double, kNetSize>;
  const Channel& frequencies() const noexcept { return freq_; }
  const Channel& biases() const noexcept { return bias_; }

 private:
  struct MapEntry {
    int red;
    int green;
    int blue;
    int alpha;
  };

  static constexpr std::size_t kMaxRadius = kNetSize >> 3;
  struct NeighbourRates;

  // The body of contest, inlined into one function per copy, each compiled
  // for its instruction set. Defined and called only in its own file.
  int vectorContest(const Neuron& sample) noexcept;
  int plainContest(const Neuron& sample) noexcept;
  int avx2Contest(const Neuron& sample) noexcept;  // defined on x86-64 only

  void altersingle(double rate, int winner, const Neuron& sample) noexcept;
  void alterneigh(const NeighbourRates& rates, int winner, const Neuron& sample) noexcept;
  void moveTowards(std::size_t position, double rate, const Neuron& sample) noexcept;
  void moveRange(std::size_t first, std::size_t count, const double* rates,
                 const Neuron& sample) noexcept;

  // One array per channel (structure of arrays), so that the contest over all
  // neurons compiles to vector instructions.
  alignas(64) Channel red_;
  alignas(64) Channel green_;
  alignas(64) Channel blue_;
  alignas(64) Channel alpha_;
  alignas(64) Channel freq_;
  alignas(64) Channel bias_;
  std::array<MapEntry, kNetSize> map_{};
  std::array<std::uint8_t, 256> netindex_{};  // green value -> first position searched

  // The colour map again, one 16-bit array per channel, for the look-up to
  // take eight positions at a time; padded so that eight from any position it
  // starts at can be read.
  static constexpr int kSearchPad = 8;
  struct SearchChannels {
    alignas(16) std::array<std::int16_t, kNetSize + 2 * kSearchPad> red{}, green{}, blue{}, alpha{};
  };
  SearchChannels search_;
};

}  // namespace velmora
