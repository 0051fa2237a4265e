#include "convert/neuquant.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/cpu_features.h"

namespace velmora {
namespace {

// The sample rate of the network is fixed: the encoder's own sample factor
// only thins the sample buffer before it reaches the quantiser.
constexpr std::size_t kSampleFactor = 10;

// Steps through the samples; the first that does not divide the sample count
// visits every sample position eventually.
constexpr std::size_t kPrime1 = 499;
constexpr std::size_t kPrime2 = 491;
constexpr std::size_t kPrime3 = 478;
constexpr std::size_t kPrime4 = 503;

constexpr std::size_t kCycles = 128;  // learning cycles (the original has 100)

constexpr double kBeta = 1.0 / 1024.0;  // beta = 1/1024, frequency decay
constexpr double kBetaGamma = 1.0;      // beta * gamma, gamma = 1024

constexpr int kInitialRate = 1024;  // learning rate, used as rate / 1024
constexpr double kRateScale = 1024.0;
constexpr int kRateDecrement = 30 + static_cast<int>((kSampleFactor - 1) / 3);  // 33

constexpr int kRadiusBiasShift = 6;                                      // radius kept * 64
constexpr int kInitialRadius = (NeuQuant::kNetSize >> 3) << kRadiusBiasShift;  // 32 * 64
constexpr int kRadiusDecrement = 30;  // the radius loses 1/30 of itself per lowering

constexpr int kSearchStart = 1 << 30;  // best sum before any entry is seen

int radiusFrom(int radiusValue) noexcept {
  const int radius = radiusValue >> kRadiusBiasShift;
  return radius <= 1 ? 0 : radius;
}

std::size_t stepFor(std::size_t sampleCount) noexcept {
  for (const std::size_t prime : {kPrime1, kPrime2, kPrime3}) {
    if (sampleCount % prime != 0) return prime;
  }
  return kPrime4;
}

int roundToChannel(double value) noexcept {
  const double rounded = std::round(value);  // halves away from zero
  return static_cast<int>(std::clamp(rounded, 0.0, 255.0));
}

// Four doubles: one AVX2 register, or two of SSE2 and of 64-bit NEON. They
// pass by reference only: a by-value vector argument would differ in calling
// convention between the AVX2 copy of the contest and the plain one.
using Lanes = double __attribute__((vector_size(32)));
using LaneBits = std::uint64_t __attribute__((vector_size(32)));
constexpr std::size_t kLaneWidth = 4;
// Two vectors per step, so that the two minimum chains run side by side.
constexpr std::size_t kVectors = 2;
constexpr std::size_t kStride = kLaneWidth * kVectors;
constexpr double kLargest = std::numeric_limits<double>::max();

[[gnu::always_inline]] inline void fill(Lanes& lanes, double value) noexcept {
  lanes = Lanes{value, value, value, value};
}

[[gnu::always_inline]] inline void load(Lanes& lanes,
                                        const std::array<double, NeuQuant::kNetSize>& values,
                                        std::size_t at) noexcept {
  std::memcpy(&lanes, &values[at], sizeof lanes);
}

[[gnu::always_inline]] inline void store(std::array<double, NeuQuant::kNetSize>& values,
                                         std::size_t at, const Lanes& lanes) noexcept {
  std::memcpy(&values[at], &lanes, sizeof lanes);
}

// |lanes - point| lane by lane, exactly as fabs: the sign bit cleared.
[[gnu::always_inline]] inline void distanceTo(Lanes& lanes, const Lanes& point) noexcept {
  constexpr std::uint64_t kMagnitude = ~(std::uint64_t{1} << 63);
  const LaneBits magnitude = {kMagnitude, kMagnitude, kMagnitude, kMagnitude};
  lanes -= point;
  lanes = reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(lanes) & magnitude);
}

// The position of the first smallest of 256 values seen in position order:
// what a scan from position 0 keeping the strictly smaller value finds,
// starting from the largest double. Each lane keeps its own minimum and the
// first position of it; the minimum does not depend on the order, and among
// lanes holding it the smallest position is the first. Positions are doubles
// (exact below 2^53) so the blend stays in one type.
class FirstSmallest {
 public:
  FirstSmallest() noexcept {
    for (std::size_t v = 0; v < kVectors; ++v) {
      fill(smallest_[v], kLargest);
      fill(firstAt_[v], 0);
    }
  }

  [[gnu::always_inline]] void see(std::size_t vector, const Lanes& value,
                                  const Lanes& position) noexcept {
    const auto smaller = value < smallest_[vector];
    smallest_[vector] = smaller ? value : smallest_[vector];
    firstAt_[vector] = smaller ? position : firstAt_[vector];
  }

  int position() const noexcept {
    std::array<double, kStride> smallestOf;
    std::array<double, kStride> firstAt;
    std::memcpy(smallestOf.data(), smallest_.data(), sizeof smallest_);
    std::memcpy(firstAt.data(), firstAt_.data(), sizeof firstAt_);
    double smallest = kLargest;
    double at = 0;
    for (std::size_t k = 0; k < smallestOf.size(); ++k) {
      if (smallestOf[k] < smallest || (smallestOf[k] == smallest && firstAt[k] < at)) {
        smallest = smallestOf[k];
        at = firstAt[k];
      }
    }
    return static_cast<int>(at);
  }

 private:
  std::array<Lanes, kVectors> smallest_;
  std::array<Lanes, kVectors> firstAt_;
};

}  // namespace

NeuQuant::NeuQuant() noexcept {
  for (int i = 0; i < kNetSize; ++i) {
    const auto n = static_cast<std::size_t>(i);
    const double grey = static_cast<double>((i << 8) / kNetSize);
    red_[n] = grey;
    green_[n] = grey;
    blue_[n] = grey;
    alpha_[n] = i < 16 ? static_cast<double>(16 * i) : 255.0;
  }
  freq_.fill(1.0 / kNetSize);
  bias_.fill(0.0);
}

NeuQuant NeuQuant::fromNetwork(const Network& network) noexcept {
  NeuQuant quantiser;
  for (std::size_t n = 0; n < network.size(); ++n) {
    quantiser.red_[n] = network[n].red;
    quantiser.green_[n] = network[n].green;
    quantiser.blue_[n] = network[n].blue;
    quantiser.alpha_[n] = network[n].alpha;
  }
  return quantiser;
}

NeuQuant::Network NeuQuant::network() const noexcept {
  Network network;
  for (std::size_t n = 0; n < network.size(); ++n) {
    network[n] = {red_[n], green_[n], blue_[n], alpha_[n]};
  }
  return network;
}

// The published form of the update; n * (1 - a) + a * s rounds differently.
void NeuQuant::moveTowards(std::size_t position, double rate, const Neuron& sample) noexcept {
  red_[position] -= rate * (red_[position] - sample.red);
  green_[position] -= rate * (green_[position] - sample.green);
  blue_[position] -= rate * (blue_[position] - sample.blue);
  alpha_[position] -= rate * (alpha_[position] - sample.alpha);
}

// Finds the closest neuron (plain winner) and the closest after bias
// (biased winner), updates every frequency and bias, returns the biased one.
// One branch-free pass over all 256 neurons, in vectors; the winners are
// those of the published single loop, which compares before it updates.
// Inlined into each copy below, so each compiles it for its own instructions.
[[gnu::always_inline]] inline int NeuQuant::vectorContest(const Neuron& sample) noexcept {
  Lanes blue, red, green, alpha, beta, betaGamma, stride;
  fill(blue, sample.blue);
  fill(red, sample.red);
  fill(green, sample.green);
  fill(alpha, sample.alpha);
  fill(beta, kBeta);
  fill(betaGamma, kBetaGamma);
  fill(stride, static_cast<double>(kStride));
  std::array<Lanes, kVectors> position;
  for (std::size_t v = 0; v < kVectors; ++v) {
    for (std::size_t lane = 0; lane < kLaneWidth; ++lane) {
      position[v][lane] = static_cast<double>(kLaneWidth * v + lane);
    }
  }
  FirstSmallest nearest;
  FirstSmallest nearestBiased;
  for (std::size_t n = 0; n < kNetSize; n += kStride) {
    for (std::size_t v = 0; v < kVectors; ++v) {
      const std::size_t at = n + kLaneWidth * v;
      // The order of this sum is part of the result.
      Lanes sum, term, bias, freq;
      load(sum, blue_, at);
      distanceTo(sum, blue);
      load(term, red_, at);
      distanceTo(term, red);
      sum += term;
      load(term, green_, at);
      distanceTo(term, green);
      sum += term;
      load(term, alpha_, at);
      distanceTo(term, alpha);
      sum += term;
      nearest.see(v, sum, position[v]);
      load(bias, bias_, at);
      const Lanes biased = sum - bias;
      nearestBiased.see(v, biased, position[v]);
      load(freq, freq_, at);
      freq -= beta * freq;
      bias += betaGamma * freq;
      store(freq_, at, freq);
      store(bias_, at, bias);
      position[v] += stride;
    }
  }
  const auto best = static_cast<std::size_t>(nearest.position());
  freq_[best] += kBeta;
  bias_[best] -= kBetaGamma;
  return nearestBiased.position();
}

int NeuQuant::plainContest(const Neuron& sample) noexcept { return vectorContest(sample); }

// AVX2 without FMA, which would round the sums differently. g++'s plain copy
// made an 800x600, 60-frame encode at sample factor 1 on one worker about
// eight times slower (5.3 s against 0.65 s).
#if defined(__x86_64__)
__attribute__((target("avx2"))) int NeuQuant::avx2Contest(const Neuron& sample) noexcept {
  return vectorContest(sample);
}
#endif

int NeuQuant::contest(CodeCopy copy, const Neuron& sample) noexcept {
#if defined(__x86_64__)
  if (copy == CodeCopy::Avx2) return avx2Contest(sample);
#endif
  (void)copy;
  return plainContest(sample);
}

namespace {
// Chosen once, when the module is loaded.
const CodeCopy bestContest = fastestCopy();
}  // namespace

int NeuQuant::contest(const Neuron& sample) noexcept { return contest(bestContest, sample); }

void NeuQuant::altersingle(double rate, int winner, const Neuron& sample) noexcept {
  moveTowards(static_cast<std::size_t>(winner), rate, sample);
}

// The rate of each neighbour distance for one learning rate and radius: they
// change once per cycle, not per step. Distance d moves at
// rate * (r^2 - (d - 1)^2) / r^2, for d from 1 to r - 1.
struct NeuQuant::NeighbourRates {
  // Index d - 1: distance d, nearest first.
  std::array<double, kMaxRadius> nearFirst;
  // The same backwards, farthest first: the neurons below the winner, read
  // in position order.
  std::array<double, kMaxRadius> farFirst;
  int radius = 0;

  void set(double rate, int newRadius) noexcept {
    radius = newRadius;
    const int radiusSquared = radius * radius;
    for (int k = 0; k + 1 < radius; ++k) {
      const double factor =
          (rate * static_cast<double>(radiusSquared - k * k)) / static_cast<double>(radiusSquared);
      nearFirst[static_cast<std::size_t>(k)] = factor;
      farFirst[static_cast<std::size_t>(radius - 2 - k)] = factor;
    }
  }
};

// `count` neurons from `first` on, each at its own rate.
void NeuQuant::moveRange(std::size_t first, std::size_t count, const double* rates,
                         const Neuron& sample) noexcept {
  const auto move = [&](Channel& channel, double towards) {
    double* const neuron = channel.data() + first;
    for (std::size_t i = 0; i < count; ++i) neuron[i] -= rates[i] * (neuron[i] - towards);
  };
  move(red_, sample.red);
  move(green_, sample.green);
  move(blue_, sample.blue);
  move(alpha_, sample.alpha);
}

// Moves the neighbours within the radius, the nearest at the full rate.
// Entry 0 is never moved as a neighbour. Each neuron moves once, so the
// neurons above and those below may be moved in any order.
void NeuQuant::alterneigh(const NeighbourRates& rates, int winner, const Neuron& sample) noexcept {
  const int reach = rates.radius - 1;
  const int above = std::min(reach, kNetSize - 1 - winner);
  const int below = std::min(reach, winner - 1);
  if (above > 0) {
    moveRange(static_cast<std::size_t>(winner + 1), static_cast<std::size_t>(above),
              rates.nearFirst.data(), sample);
  }
  if (below > 0) {
    moveRange(static_cast<std::size_t>(winner - below), static_cast<std::size_t>(below),
              rates.farFirst.data() + (reach - below), sample);
  }
}

void NeuQuant::learn(std::span<const std::uint8_t> samples) noexcept {
  const std::size_t sampleCount = samples.size() / 4;
  const std::size_t learningSteps = sampleCount / kSampleFactor;
  if (learningSteps == 0) return;
  const std::size_t delta = std::max<std::size_t>(1, learningSteps / kCycles);
  const std::size_t step = stepFor(sampleCount);

  int rate = kInitialRate;
  int radiusValue = kInitialRadius;
  double scaledRate = static_cast<double>(rate) / kRateScale;
  NeighbourRates neighbourRates;
  neighbourRates.set(scaledRate, radiusFrom(radiusValue));
  std::size_t position = 0;
  // The samples are visited far apart and were just written by other
  // threads: asking for the one a few steps ahead hides the wait for it.
  constexpr std::size_t kPrefetchSteps = 4;
  std::size_t ahead = (kPrefetchSteps * step) % sampleCount;
  for (std::size_t i = 0; i < learningSteps;) {
    __builtin_prefetch(samples.data() + ahead * 4);
    ahead += step;
    while (ahead >= sampleCount) ahead -= sampleCount;
    const std::uint8_t* bytes = samples.data() + position * 4;
    const Neuron sample{static_cast<double>(bytes[0]), static_cast<double>(bytes[1]),
                        static_cast<double>(bytes[2]), static_cast<double>(bytes[3])};
    const int winner = contest(sample);
    altersingle(scaledRate, winner, sample);
    if (neighbourRates.radius > 0) alterneigh(neighbourRates, winner, sample);

    position += step;
    while (position >= sampleCount) position -= sampleCount;
    ++i;
    if (i % delta == 0) {
      rate -= rate / kRateDecrement;
      radiusValue -= radiusValue / kRadiusDecrement;
      scaledRate = static_cast<double>(rate) / kRateScale;
      neighbourRates.set(scaledRate, radiusFrom(radiusValue));
    }
  }
}

void NeuQuant::inxbuild() noexcept {
  for (std::size_t i = 0; i < map_.size(); ++i) {
    map_[i] = {roundToChannel(red_[i]), roundToChannel(green_[i]), roundToChannel(blue_[i]),
               roundToChannel(alpha_[i])};
  }
  constexpr int kLastPosition = kNetSize - 1;
  int previousGreen = 0;
  int startPosition = 0;
  for (int i = 0; i < kNetSize; ++i) {
    // Selection sort: the first entry of least green among i.. moves to i.
    int smallestPosition = i;
    int smallestGreen = map_[static_cast<std::size_t>(i)].green;
    for (int j = i + 1; j < kNetSize; ++j) {
      if (map_[static_cast<std::size_t>(j)].green < smallestGreen) {
        smallestPosition = j;
        smallestGreen = map_[static_cast<std::size_t>(j)].green;
      }
    }
    if (smallestPosition != i) {
      std::swap(map_[static_cast<std::size_t>(i)], map_[static_cast<std::size_t>(smallestPosition)]);
    }
    if (smallestGreen != previousGreen) {
      netindex_[static_cast<std::size_t>(previousGreen)] =
          static_cast<std::uint8_t>((startPosition + i) >> 1);
      for (int green = previousGreen + 1; green < smallestGreen; ++green) {
        netindex_[static_cast<std::size_t>(green)] = static_cast<std::uint8_t>(i);
      }
      previousGreen = smallestGreen;
      startPosition = i;
    }
  }
  netindex_[static_cast<std::size_t>(previousGreen)] =
      static_cast<std::uint8_t>((startPosition + kLastPosition) >> 1);
  for (int green = previousGreen + 1; green < 256; ++green) {
    netindex_[static_cast<std::size_t>(green)] = static_cast<std::uint8_t>(kLastPosition);
  }
  for (std::size_t i = 0; i < map_.size(); ++i) {
    search_.red[i + kSearchPad] = static_cast<std::int16_t>(map_[i].red);
    search_.green[i + kSearchPad] = static_cast<std::int16_t>(map_[i].green);
    search_.blue[i + kSearchPad] = static_cast<std::int16_t>(map_[i].blue);
    search_.alpha[i + kSearchPad] = static_cast<std::int16_t>(map_[i].alpha);
  }
}

namespace {

using SearchLanes = std::int16_t __attribute__((vector_size(16)));
using SquareLanes = std::uint16_t __attribute__((vector_size(16)));
using SumLanes = std::int32_t __attribute__((vector_size(32)));
constexpr int kSearchLanes = 8;

SearchLanes eightAt(const std::int16_t* channel) noexcept {
  SearchLanes lanes;
  std::memcpy(&lanes, channel, sizeof lanes);
  return lanes;
}

}  // namespace

std::uint8_t NeuQuant::inxsearch(std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                                 std::uint8_t alpha) const noexcept {
  int bestSum = kSearchStart;
  int best = 0;
  const SearchLanes wantRed = SearchLanes{} + static_cast<std::int16_t>(red);
  const SearchLanes wantGreen = SearchLanes{} + static_cast<std::int16_t>(green);
  const SearchLanes wantBlue = SearchLanes{} + static_cast<std::int16_t>(blue);
  const SearchLanes wantAlpha = SearchLanes{} + static_cast<std::int16_t>(alpha);
  // The green term and the whole sum of the eight positions from `first`.
  // A difference is at most 255, so its square fits 16 bits unsigned.
  const auto distances = [&](int first, SumLanes& greenSum, SumLanes& sum) {
    const std::size_t at = static_cast<std::size_t>(first + kSearchPad);
    // By reference: a 32-byte vector by value would differ in calling
    // convention with and without AVX.
    const auto square = [](SearchLanes difference, SumLanes& into) {
      const SquareLanes magnitude = reinterpret_cast<SquareLanes>(difference);
      into = __builtin_convertvector(magnitude * magnitude, SumLanes);
    };
    SumLanes term;
    square(eightAt(search_.green.data() + at) - wantGreen, greenSum);
    sum = greenSum;
    square(eightAt(search_.blue.data() + at) - wantBlue, term);
    sum += term;
    square(eightAt(search_.red.data() + at) - wantRed, term);
    sum += term;
    square(eightAt(search_.alpha.data() + at) - wantAlpha, term);
    sum += term;
  };
  // Whether to go on after seeing `position`: not once its green term alone
  // is no better than the best.
  const auto see = [&](int position, int greenSum, int sum) {
    if (greenSum >= bestSum) return false;
    const bool better = sum < bestSum;
    best = better ? position : best;
    bestSum = better ? sum : bestSum;
    return true;
  };
  // Both walks leave the green index outwards, one step up, then one down;
  // the map is sorted by green, so once the green difference alone is no
  // better, the search is over. The downward walk stops before position 0.
  // Eight steps of each are measured at once; reads past either end (clamped
  // to the padding) are never seen.
  int up = netindex_[green];
  int down = up - 1;
  for (;; up += kSearchLanes, down -= kSearchLanes) {
    SumLanes upGreen, upSum, downGreen, downSum;
    distances(std::min(up, kNetSize), upGreen, upSum);
    const int downFirst = std::max(down - (kSearchLanes - 1), -kSearchPad);
    distances(downFirst, downGreen, downSum);
    const int downLast = down - downFirst;  // lane of position `down`
    if (up + kSearchLanes <= kNetSize && down - kSearchLanes >= 0) {
      for (int k = 0; k < kSearchLanes; ++k) {
        if (!see(up + k, upGreen[k], upSum[k])) return static_cast<std::uint8_t>(best);
        if (!see(down - k, downGreen[downLast - k], downSum[downLast - k])) return static_cast<std::uint8_t>(best);
      }
      continue;
    }
    for (int k = 0; k < kSearchLanes; ++k) {
      const bool upLeft = up + k < kNetSize;
      const bool downLeft = down - k > 0;
      if (!upLeft && !downLeft) return static_cast<std::uint8_t>(best);
      if (upLeft && !see(up + k, upGreen[k], upSum[k])) return static_cast<std::uint8_t>(best);
      if (downLeft && !see(down - k, downGreen[downLast - k], downSum[downLast - k])) {
        return static_cast<std::uint8_t>(best);
      }
    }
  }
}

void NeuQuant::colourMap(std::span<std::uint8_t, kColourMapBytes> out) const noexcept {
  for (std::size_t i = 0; i < map_.size(); ++i) {
    out[3 * i] = static_cast<std::uint8_t>(map_[i].red);
    out[3 * i + 1] = static_cast<std::uint8_t>(map_[i].green);
    out[3 * i + 2] = static_cast<std::uint8_t>(map_[i].blue);
  }
}

}  // namespace velmora
