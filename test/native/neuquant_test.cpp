#include "convert/neuquant.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace velmora {
namespace {

using ColourMap = std::array<std::uint8_t, NeuQuant::kColourMapBytes>;

ColourMap colourMapOf(const NeuQuant& quantiser) {
  ColourMap map{};
  quantiser.colourMap(map);
  return map;
}

bool isGreyRampEntry(const ColourMap& map, int i) {
  const auto grey = static_cast<std::uint8_t>(i);
  return map[3 * i] == grey && map[3 * i + 1] == grey && map[3 * i + 2] == grey;
}

NeuQuant::Network uniformNetwork(NeuQuant::Neuron neuron) {
  NeuQuant::Network network;
  network.fill(neuron);
  return network;
}

NeuQuant::Network greyRampNetwork() {
  NeuQuant::Network network;
  for (int i = 0; i < NeuQuant::kNetSize; ++i) {
    const auto grey = static_cast<double>(i);
    network[static_cast<std::size_t>(i)] = {grey, grey, grey, 255.0};
  }
  return network;
}

std::vector<std::uint8_t> repeatedSample(std::size_t count, std::array<std::uint8_t, 4> sample) {
  std::vector<std::uint8_t> samples;
  for (std::size_t i = 0; i < count; ++i) samples.insert(samples.end(), sample.begin(), sample.end());
  return samples;
}

// The published contest, one neuron after the other, in the four-channel
// double form of NeuQuant::contest: the distance sums blue, red, green, then
// alpha; the bias is kept at the scale of the distance; the bias grows by the
// frequency after its decay.
struct ReferenceContest {
  static constexpr double kBeta = 1.0 / 1024.0;
  static constexpr double kBetaGamma = 1.0;

  NeuQuant::Network network;
  NeuQuant::Channel freq;
  NeuQuant::Channel bias;
  std::size_t lastWinner = 0;  // the plain one

  int contest(const NeuQuant::Neuron& sample) {
    double bestDistance = std::numeric_limits<double>::max();
    double bestBiasDistance = bestDistance;
    std::size_t best = 0;
    std::size_t bestBiased = 0;
    for (std::size_t i = 0; i < network.size(); ++i) {
      const NeuQuant::Neuron& n = network[i];
      double distance = std::fabs(n.blue - sample.blue);
      distance += std::fabs(n.red - sample.red);
      distance += std::fabs(n.green - sample.green);
      distance += std::fabs(n.alpha - sample.alpha);
      if (distance < bestDistance) {
        bestDistance = distance;
        best = i;
      }
      const double biasDistance = distance - bias[i];
      if (biasDistance < bestBiasDistance) {
        bestBiasDistance = biasDistance;
        bestBiased = i;
      }
      freq[i] -= kBeta * freq[i];
      bias[i] += kBetaGamma * freq[i];
    }
    freq[best] += kBeta;
    bias[best] -= kBetaGamma;
    lastWinner = best;
    return static_cast<int>(bestBiased);
  }
};

bool sameBits(const NeuQuant::Channel& a, const NeuQuant::Channel& b) {
  return std::memcmp(a.data(), b.data(), sizeof a) == 0;
}

// Random networks from a seeded generator, each through a few thousand
// contests: the winners and every frequency and bias, bit for bit, after
// each one. Networks of a few repeated levels make equal distances common, so
// the first of equals must win in the plain and in the biased contest, and
// the biases decide between equal neurons; a network of one set of distances
// in every order of the channels makes the order of the sum decide. Each
// compiled copy of the contest is called on its own with the same networks
// and samples (the AVX2 one where the processor has it), so the copies give
// the same bits as each other.
TEST(NeuQuant, ContestIsThePublishedLoop) {
  testing::Lcg random(2024);
  const auto fraction = [&] { return static_cast<double>(random()) * 0x1p-24; };
  const auto byte = [&] { return static_cast<double>(random() % 256); };
  const auto level = [&] { return static_cast<double>(random() % 4 * 85); };
  const auto networkOf = [](const std::function<NeuQuant::Neuron()>& neuron) {
    NeuQuant::Network network;
    for (NeuQuant::Neuron& n : network) n = neuron();
    return network;
  };
  const auto anySample = [&] {
    return NeuQuant::Neuron{byte(), byte(), byte(), random() % 4 == 0 ? 0.0 : 255.0};
  };
  const auto fractional = [&] {
    return NeuQuant::Neuron{255 * fraction(), 255 * fraction(), 255 * fraction(), 255 * fraction()};
  };
  const auto levels = [&] { return NeuQuant::Neuron{level(), level(), level(), level()}; };
  const auto oneColour = [] { return NeuQuant::Neuron{10, 20, 30, 255}; };
  // From transparent black the distances are the channels themselves, exact:
  // one set of four in a fresh order for each neuron gives sums that differ
  // only by rounding.
  const auto distancesInEveryOrder = [&] {
    std::array<double, 4> distances = {255 * fraction(), 255 * fraction(), 255 * fraction(),
                                       255 * fraction()};
    return networkOf([&] {
      std::shuffle(distances.begin(), distances.end(), random);
      return NeuQuant::Neuron{distances[0], distances[1], distances[2], distances[3]};
    });
  };
  const auto transparentBlack = [] { return NeuQuant::Neuron{0, 0, 0, 0}; };
  struct Case {
    const char* name;
    std::function<NeuQuant::Network()> network;
    std::function<NeuQuant::Neuron()> sample;
  };
  const Case cases[] = {
      {"fractional channels", [&] { return networkOf(fractional); }, anySample},
      {"four levels per channel, samples among them", [&] { return networkOf(levels); }, levels},
      {"four levels per channel, any sample", [&] { return networkOf(levels); }, anySample},
      {"one colour everywhere", [&] { return networkOf(oneColour); }, anySample},
      {"one set of distances in every order", distancesInEveryOrder, transparentBlack},
  };
  struct Copy {
    const char* name;
    CodeCopy copy;
  };
  const Copy copies[] = {{"plain", CodeCopy::Plain}, {"AVX2", CodeCopy::Avx2}};
  for (const Copy& copy : copies) {
    if (!canRun(copy.copy)) {
      std::printf("the %s contest cannot run on this processor: not tested\n", copy.name);
      continue;
    }
    random = testing::Lcg(2024);  // the same networks and samples for each copy
    for (const Case& c : cases) {
      for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(::testing::Message() << copy.name << " copy, " << c.name << ", network " << n);
        const NeuQuant::Network network = c.network();
        NeuQuant quantiser = NeuQuant::fromNetwork(network);
        ReferenceContest reference{network, quantiser.frequencies(), quantiser.biases()};
        int biasDecided = 0;
        for (int step = 0; step < 3000; ++step) {
          const NeuQuant::Neuron sample = c.sample();
          const int expected = reference.contest(sample);
          ASSERT_EQ(quantiser.contest(copy.copy, sample), expected) << "step " << step;
          ASSERT_TRUE(sameBits(quantiser.frequencies(), reference.freq)) << "step " << step;
          ASSERT_TRUE(sameBits(quantiser.biases(), reference.bias)) << "step " << step;
          biasDecided += static_cast<std::size_t>(expected) != reference.lastWinner;
        }
        // The biased winner is not merely the plain one.
        EXPECT_GT(biasDecided, 100);
      }
    }
  }
}

TEST(NeuQuant, FewerThanTenSamplesLeaveTheGreyRamp) {
  for (const std::size_t count : {0u, 1u, 9u}) {
    NeuQuant quantiser;
    quantiser.learn(repeatedSample(count, {255, 0, 0, 255}));
    quantiser.inxbuild();
    const ColourMap map = colourMapOf(quantiser);
    for (int i = 0; i < NeuQuant::kNetSize; ++i) ASSERT_TRUE(isGreyRampEntry(map, i)) << count << " " << i;
    // Untrained alpha is 16 * i below 16, so a grey of matching alpha is exact.
    const std::pair<std::array<std::uint8_t, 4>, int> lookups[] = {
        {{100, 100, 100, 255}, 100},
        {{0, 0, 0, 0}, 0},
        {{5, 5, 5, 80}, 5},
        {{255, 255, 255, 255}, 255},
        {{30, 31, 29, 255}, 30},
    };
    for (const auto& [c, expected] : lookups) {
      EXPECT_EQ(quantiser.inxsearch(c[0], c[1], c[2], c[3]), expected) << count;
    }
  }
  // Ten samples make one learning step, which moves the winner.
  NeuQuant learnt;
  learnt.learn(repeatedSample(10, {255, 0, 0, 255}));
  learnt.inxbuild();
  const ColourMap map = colourMapOf(learnt);
  bool allGrey = true;
  for (int i = 0; i < NeuQuant::kNetSize; ++i) allGrey = allGrey && isGreyRampEntry(map, i);
  EXPECT_FALSE(allGrey);
}

// 1200 bright samples (every channel at least 180) from a fixed LCG. Pinned
// once computed; what can be checked by reasoning is checked as well.
TEST(NeuQuant, TrainedPaletteIsStable) {
  std::uint32_t state = 42;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 24;
  };
  std::vector<std::uint8_t> samples;
  for (int i = 0; i < 1200; ++i) {
    samples.push_back(static_cast<std::uint8_t>(200 + next() % 56));
    samples.push_back(static_cast<std::uint8_t>(180 + next() % 76));
    samples.push_back(static_cast<std::uint8_t>(200 + next() % 56));
    samples.push_back(255);
  }
  NeuQuant quantiser;
  quantiser.learn(samples);

  // The raw network, bit for bit: any change of arithmetic order or fused
  // multiply-add shows here long before it shows in the rounded palette.
  std::uint64_t hash = 1469598103934665603ull;
  for (const NeuQuant::Neuron& neuron : quantiser.network()) {
    for (const double value : {neuron.red, neuron.green, neuron.blue, neuron.alpha}) {
      std::uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      for (int k = 0; k < 8; ++k) {
        hash ^= (bits >> (8 * k)) & 0xFF;
        hash *= 1099511628211ull;
      }
    }
  }
  EXPECT_EQ(hash, 0xc272ab80109c899eull);

  quantiser.inxbuild();
  const ColourMap map = colourMapOf(quantiser);
  for (int i = 1; i < NeuQuant::kNetSize; ++i) EXPECT_LE(map[3 * (i - 1) + 1], map[3 * i + 1]) << i;
  // No sample is near the dark end, so no winner is, and no neighbourhood
  // (radius at most 31) reaches it: those neurons keep their initial grey.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(isGreyRampEntry(map, i)) << i;
  // Neurons are only pulled towards samples, whose green is at least 180.
  for (int i = 0; i < NeuQuant::kNetSize; ++i) {
    EXPECT_GE(map[3 * i + 1], std::min(i, 180)) << i;
  }

  constexpr int kFirstMoved = 125;
  for (int i = 100; i < kFirstMoved; ++i) EXPECT_TRUE(isGreyRampEntry(map, i)) << i;
  const std::uint8_t movedEntries[] = {
      147, 139, 144, 157, 145, 152, 165, 150, 159, 172, 154, 165, 182, 162, 174, 192, 168, 185, 197, 172, 190, 201, 175, 194,
      205, 177, 197, 207, 178, 200, 209, 179, 201, 210, 180, 203, 211, 181, 204, 212, 182, 207, 212, 182, 209, 214, 183, 210,
      213, 185, 212, 213, 185, 213, 212, 185, 234, 211, 186, 233, 213, 186, 235, 211, 187, 213, 211, 187, 213, 207, 188, 222,
      207, 188, 223, 208, 188, 225, 208, 188, 226, 208, 188, 227, 210, 188, 230, 208, 188, 214, 208, 188, 214, 214, 188, 238,
      207, 189, 219, 215, 189, 239, 215, 190, 241, 237, 191, 243, 236, 191, 240, 237, 191, 239, 238, 191, 235, 239, 191, 229,
      238, 191, 227, 240, 191, 224, 239, 192, 243, 237, 193, 224, 237, 193, 223, 237, 194, 223, 239, 195, 244, 216, 195, 244,
      236, 196, 223, 217, 197, 245, 236, 197, 224, 239, 198, 244, 217, 198, 246, 237, 200, 224, 217, 201, 246, 235, 202, 246,
      219, 203, 248, 236, 203, 225, 233, 203, 213, 219, 204, 249, 231, 204, 212, 229, 204, 211, 233, 205, 247, 235, 205, 212,
      227, 205, 211, 221, 206, 250, 223, 207, 251, 234, 207, 248, 227, 207, 211, 238, 209, 223, 237, 209, 214, 232, 209, 248,
      225, 209, 211, 226, 210, 250, 223, 210, 211, 238, 211, 221, 232, 211, 248, 227, 212, 251, 239, 212, 217, 229, 212, 249,
      229, 212, 250, 238, 212, 216, 238, 212, 218, 239, 212, 216, 218, 212, 209, 222, 213, 211, 221, 213, 211, 221, 213, 210,
      239, 213, 220, 221, 214, 210, 219, 214, 212, 219, 214, 212, 219, 216, 214, 218, 218, 215, 217, 218, 217, 218, 219, 223,
      216, 219, 225, 217, 220, 221, 217, 220, 218, 217, 221, 220, 216, 221, 225, 215, 223, 225, 216, 224, 226, 216, 226, 227,
      217, 229, 228, 216, 230, 225, 215, 233, 225, 218, 236, 220, 218, 237, 220, 216, 241, 219, 214, 242, 225, 213, 243, 228,
      239, 243, 230, 241, 243, 228, 240, 244, 232, 243, 245, 238, 241, 245, 233, 216, 245, 231, 236, 246, 240, 239, 246, 239,
      240, 246, 238, 241, 246, 238, 242, 246, 236, 242, 246, 235, 217, 246, 232, 231, 247, 233, 232, 247, 234, 220, 247, 235,
      228, 248, 233, 229, 248, 233, 224, 249, 231,
  };
  static_assert(sizeof movedEntries == 3 * (NeuQuant::kNetSize - kFirstMoved));
  for (std::size_t b = 0; b < sizeof movedEntries; ++b) {
    EXPECT_EQ(map[3 * kFirstMoved + b], movedEntries[b]) << "entry " << kFirstMoved + b / 3;
  }
}

TEST(NeuQuant, ColourMapRoundsClampsAndSelectionSortsByGreen) {
  NeuQuant::Network network = uniformNetwork({9, 200, 9, 255});
  // Equal greens 5 at 0 and 1, least green at 2: the selection sort swaps 0
  // and 2, so the two greens of 5 come out as 1 then 0 (a stable sort would
  // keep 0 first).
  network[0] = {1, 5, 0, 255};
  network[1] = {2, 5, 0, 255};
  network[2] = {3, 3, 0, 255};
  network[3] = {2.5, 200, -0.4, 255};
  network[4] = {254.5, 200, 300, 255};
  network[5] = {1.4999, 200.5, 0.5, 255};
  NeuQuant quantiser = NeuQuant::fromNetwork(network);
  quantiser.inxbuild();
  const ColourMap map = colourMapOf(quantiser);
  const std::uint8_t expected[][3] = {
      {3, 3, 0}, {2, 5, 0}, {1, 5, 0}, {3, 200, 0}, {255, 200, 255}, {9, 200, 9},
  };
  // Entry 5 (green 200.5 rounds to 201) is the greatest green, so it ends last.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(map[3 * i], expected[i][0]) << i;
    EXPECT_EQ(map[3 * i + 1], expected[i][1]) << i;
    EXPECT_EQ(map[3 * i + 2], expected[i][2]) << i;
  }
  EXPECT_EQ(map[3 * 255], 1);
  EXPECT_EQ(map[3 * 255 + 1], 201);
  EXPECT_EQ(map[3 * 255 + 2], 1);
}

TEST(NeuQuant, LookUpEndsAtTheFirstGreenDifferenceNoBetterThanTheBest) {
  NeuQuant::Network network = greyRampNetwork();
  network[98] = {0, 99, 0, 255};    // sum 1 from the colour: the true nearest
  network[99] = {255, 99, 255, 255};
  network[100] = {7, 100, 0, 255};  // sum 49, where the search starts
  for (std::size_t i = 101; i < network.size(); ++i) network[i] = {255, 200, 255, 255};
  NeuQuant quantiser = NeuQuant::fromNetwork(network);
  quantiser.inxbuild();
  // 100 (sum 49), then 99 downwards, then 101 upwards, whose green difference
  // alone (10000) ends the whole search before 98 is reached.
  EXPECT_EQ(quantiser.inxsearch(0, 100, 0, 255), 100);
  // From green 99 the search starts at 99 and reaches 98 first.
  EXPECT_EQ(quantiser.inxsearch(0, 99, 0, 255), 98);
}

TEST(NeuQuant, LookUpNeverVisitsPositionZeroDownwards) {
  NeuQuant::Network network = greyRampNetwork();
  network[0] = {255, 0, 255, 255};  // exact match, below the start
  network[1] = {0, 0, 0, 255};
  network[2] = {250, 0, 250, 255};
  NeuQuant quantiser = NeuQuant::fromNetwork(network);
  quantiser.inxbuild();
  // Greens 0 at positions 0 to 2 put the start for green 0 at 1.
  EXPECT_EQ(quantiser.inxsearch(255, 0, 255, 255), 2);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The look-up as one step at a time: from the green index, one step up then
// one down, ending at the first green difference no better than the best; the
// downward walk stops before position 0. `map` is already sorted by green.
struct StepwiseLookUp {
  std::array<std::array<int, 4>, NeuQuant::kNetSize> map{};  // red, green, blue, alpha
  std::array<int, 256> start{};

  explicit StepwiseLookUp(const NeuQuant::Network& sorted) {
    for (int i = 0; i < NeuQuant::kNetSize; ++i) {
      const auto& n = sorted[static_cast<std::size_t>(i)];
      map[static_cast<std::size_t>(i)] = {static_cast<int>(n.red), static_cast<int>(n.green),
                                          static_cast<int>(n.blue), static_cast<int>(n.alpha)};
    }
    // Each green starts at the middle of its entries; a green with none at
    // the first entry above it.
    int previousGreen = 0;
    int firstOfGreen = 0;
    for (int i = 0; i < NeuQuant::kNetSize; ++i) {
      const int green = map[static_cast<std::size_t>(i)][1];
      if (green == previousGreen) continue;
      start[static_cast<std::size_t>(previousGreen)] = (firstOfGreen + i) >> 1;
      for (int g = previousGreen + 1; g < green; ++g) start[static_cast<std::size_t>(g)] = i;
      previousGreen = green;
      firstOfGreen = i;
    }
    start[static_cast<std::size_t>(previousGreen)] = (firstOfGreen + NeuQuant::kNetSize - 1) >> 1;
    for (int g = previousGreen + 1; g < 256; ++g) start[static_cast<std::size_t>(g)] = NeuQuant::kNetSize - 1;
  }

  int operator()(int red, int green, int blue, int alpha) const {
    int bestSum = 1 << 30;
    int best = 0;
    const auto see = [&](int position) {
      const auto& e = map[static_cast<std::size_t>(position)];
      const int greenSum = (e[1] - green) * (e[1] - green);
      if (greenSum >= bestSum) return false;
      const int sum = greenSum + (e[0] - red) * (e[0] - red) + (e[2] - blue) * (e[2] - blue) +
                      (e[3] - alpha) * (e[3] - alpha);
      if (sum < bestSum) {
        bestSum = sum;
        best = position;
      }
      return true;
    };
    int up = start[static_cast<std::size_t>(green)];
    int down = up - 1;
    while (up < NeuQuant::kNetSize || down > 0) {
      if (up < NeuQuant::kNetSize && !see(up++)) break;
      if (down > 0 && !see(down--)) break;
    }
    return best;
  }
};

// Networks of whole-valued channels with greens in order, so the colour map
// is the network itself: greens spread, bunched at either end, few and
// repeated, or all one; every look-up of random colours against the
// step-by-step walk.
TEST(NeuQuant, LookUpIsTheStepwiseWalk) {
  std::uint32_t state = 7;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  using GreenOf = std::function<int(int)>;
  const std::pair<const char*, GreenOf> layouts[] = {
      {"spread", [](int i) { return i; }},
      {"random", [&](int) { return static_cast<int>(next() % 256); }},
      {"low", [&](int) { return static_cast<int>(next() % 12); }},
      {"high", [&](int) { return 244 + static_cast<int>(next() % 12); }},
      {"few", [&](int) { return static_cast<int>(next() % 4) * 80; }},
      {"one", [](int) { return 128; }},
      {"ends", [](int i) { return i < 128 ? 0 : 255; }},
  };
  for (const auto& [name, greenOf] : layouts) {
    for (int trial = 0; trial < 8; ++trial) {
      std::array<int, NeuQuant::kNetSize> greens;
      for (int i = 0; i < NeuQuant::kNetSize; ++i) greens[static_cast<std::size_t>(i)] = greenOf(i);
      std::sort(greens.begin(), greens.end());
      NeuQuant::Network network;
      for (int i = 0; i < NeuQuant::kNetSize; ++i) {
        network[static_cast<std::size_t>(i)] = {static_cast<double>(next() % 256),
                                                static_cast<double>(greens[static_cast<std::size_t>(i)]),
                                                static_cast<double>(next() % 256),
                                                static_cast<double>(trial % 2 == 0 ? 255 : next() % 256)};
      }
      NeuQuant quantiser = NeuQuant::fromNetwork(network);
      quantiser.inxbuild();
      const StepwiseLookUp expected(network);
      for (int k = 0; k < 4000; ++k) {
        const std::uint32_t c = next() ^ (next() << 8);
        const int red = static_cast<int>(c & 255), green = static_cast<int>((c >> 8) & 255);
        const int blue = static_cast<int>((c >> 16) & 255), alpha = k % 3 == 0 ? 255 : static_cast<int>(c >> 24);
        ASSERT_EQ(quantiser.inxsearch(static_cast<std::uint8_t>(red), static_cast<std::uint8_t>(green),
                                      static_cast<std::uint8_t>(blue), static_cast<std::uint8_t>(alpha)),
                  expected(red, green, blue, alpha))
            << name << " trial " << trial << " colour " << red << "," << green << "," << blue << "," << alpha;
      }
    }
  }
}

}  // namespace
}  // namespace velmora
