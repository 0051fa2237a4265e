#include "convert/neuquant.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

// The published form of the update; n * (1 - a) + a * s rounds differently.
void moveTowards(NeuQuant::Neuron& neuron, double rate, const NeuQuant::Neuron& sample) noexcept {
  neuron.red -= rate * (neuron.red - sample.red);
  neuron.green -= rate * (neuron.green - sample.green);
  neuron.blue -= rate * (neuron.blue - sample.blue);
  neuron.alpha -= rate * (neuron.alpha - sample.alpha);
}

}  // namespace

NeuQuant::NeuQuant() noexcept {
  for (int i = 0; i < kNetSize; ++i) {
    const double grey = static_cast<double>((i << 8) / kNetSize);
    const double alpha = i < 16 ? static_cast<double>(16 * i) : 255.0;
    network_[static_cast<std::size_t>(i)] = {grey, grey, grey, alpha};
  }
  freq_.fill(1.0 / kNetSize);
  bias_.fill(0.0);
}

NeuQuant NeuQuant::fromNetwork(const Network& network) noexcept {
  NeuQuant quantiser;
  quantiser.network_ = network;
  return quantiser;
}

// Finds the closest neuron (plain winner) and the closest after bias
// (biased winner), updates every frequency and bias, returns the biased one.
int NeuQuant::contest(const Neuron& sample) noexcept {
  double bestDistance = std::numeric_limits<double>::max();
  double bestBiasDistance = bestDistance;
  int bestPosition = 0;
  int bestBiasPosition = 0;
  for (int i = 0; i < kNetSize; ++i) {
    const auto n = static_cast<std::size_t>(i);
    const Neuron& neuron = network_[n];
    // The order of this sum is part of the result.
    double distance = std::fabs(neuron.blue - sample.blue);
    distance += std::fabs(neuron.red - sample.red);
    distance += std::fabs(neuron.green - sample.green);
    distance += std::fabs(neuron.alpha - sample.alpha);
    if (distance < bestDistance) {
      bestDistance = distance;
      bestPosition = i;
    }
    const double biasDistance = distance - bias_[n];
    if (biasDistance < bestBiasDistance) {
      bestBiasDistance = biasDistance;
      bestBiasPosition = i;
    }
    freq_[n] -= kBeta * freq_[n];
    bias_[n] += kBetaGamma * freq_[n];
  }
  const auto best = static_cast<std::size_t>(bestPosition);
  freq_[best] += kBeta;
  bias_[best] -= kBetaGamma;
  return bestBiasPosition;
}

void NeuQuant::altersingle(double rate, int winner, const Neuron& sample) noexcept {
  moveTowards(network_[static_cast<std::size_t>(winner)], rate, sample);
}

// Moves the neighbours within the radius, the nearest at the full rate.
// Entry 0 is never moved as a neighbour.
void NeuQuant::alterneigh(double rate, int radius, int winner, const Neuron& sample) noexcept {
  const int high = std::min(winner + radius, kNetSize);
  const int low = std::max(winner - radius, 0);
  const int radiusSquared = radius * radius;
  for (int distance = 1;; ++distance) {
    const int up = winner + distance;
    const int down = winner - distance;
    const bool moveUp = up < high;
    const bool moveDown = down > low;
    if (!moveUp && !moveDown) break;
    const int k = distance - 1;
    const double factor =
        (rate * static_cast<double>(radiusSquared - k * k)) / static_cast<double>(radiusSquared);
    if (moveUp) moveTowards(network_[static_cast<std::size_t>(up)], factor, sample);
    if (moveDown) moveTowards(network_[static_cast<std::size_t>(down)], factor, sample);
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
  int radius = radiusFrom(radiusValue);
  std::size_t position = 0;
  for (std::size_t i = 0; i < learningSteps;) {
    const std::uint8_t* bytes = samples.data() + position * 4;
    const Neuron sample{static_cast<double>(bytes[0]), static_cast<double>(bytes[1]),
                        static_cast<double>(bytes[2]), static_cast<double>(bytes[3])};
    const double scaledRate = static_cast<double>(rate) / kRateScale;
    const int winner = contest(sample);
    altersingle(scaledRate, winner, sample);
    if (radius > 0) alterneigh(scaledRate, radius, winner, sample);

    position += step;
    while (position >= sampleCount) position -= sampleCount;
    ++i;
    if (i % delta == 0) {
      rate -= rate / kRateDecrement;
      radiusValue -= radiusValue / kRadiusDecrement;
      radius = radiusFrom(radiusValue);
    }
  }
}

void NeuQuant::inxbuild() noexcept {
  for (std::size_t i = 0; i < map_.size(); ++i) {
    const Neuron& neuron = network_[i];
    map_[i] = {roundToChannel(neuron.red), roundToChannel(neuron.green),
               roundToChannel(neuron.blue), roundToChannel(neuron.alpha)};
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
}

std::uint8_t NeuQuant::inxsearch(std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                                 std::uint8_t alpha) const noexcept {
  int bestSum = kSearchStart;
  int best = 0;
  // Both walks leave the green index outwards; the map is sorted by green, so
  // once the green difference alone is no better, the search is over. The
  // downward walk stops before position 0.
  int up = netindex_[green];
  int down = up - 1;
  const auto distanceAt = [&](int position, int& sum) {
    const MapEntry& entry = map_[static_cast<std::size_t>(position)];
    const int dg = entry.green - green;
    sum = dg * dg;
    if (sum >= bestSum) return false;
    const int db = entry.blue - blue;
    const int dr = entry.red - red;
    const int da = entry.alpha - alpha;
    sum += db * db;
    sum += dr * dr;
    sum += da * da;
    if (sum < bestSum) {
      bestSum = sum;
      best = position;
    }
    return true;
  };
  int sum = 0;
  while (up < kNetSize || down > 0) {
    if (up < kNetSize) {
      if (!distanceAt(up, sum)) break;
      ++up;
    }
    if (down > 0) {
      if (!distanceAt(down, sum)) break;
      --down;
    }
  }
  return static_cast<std::uint8_t>(best);
}

void NeuQuant::colourMap(std::span<std::uint8_t, kColourMapBytes> out) const noexcept {
  for (std::size_t i = 0; i < map_.size(); ++i) {
    out[3 * i] = static_cast<std::uint8_t>(map_[i].red);
    out[3 * i + 1] = static_cast<std::uint8_t>(map_[i].green);
    out[3 * i + 2] = static_cast<std::uint8_t>(map_[i].blue);
  }
}

}  // namespace velmora
