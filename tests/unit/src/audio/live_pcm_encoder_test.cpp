/*
 * Pins down how LivePcmEncoder turns float input at the device's rate into 16-bit samples at 16
 * kHz, interpolating linearly between neighbouring inputs. push() returns the full chunks and
 * keeps the remainder, which take_pending() hands over and clears. Nothing comes out before the
 * second input. The read position and the last input persist between pushes, so a test that needs
 * a fresh state builds a new encoder.
 */
#include "src/audio/live_pcm_encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quorvel::audio {
namespace {

// Every output sample of one push, pending ones included, in order.
std::vector<std::int16_t> outputs_of(LivePcmEncoder& encoder, const std::vector<float>& input) {
  // Full chunks hold earlier samples than the pending ones, so push() comes first and
  // take_pending() last. Samples are stored low byte first, and the cast to 16 bits restores the
  // sign: bytes 0x01 0x80 make 0x8001, which is -32767.
  std::vector<std::int16_t> out;
  for (const auto& chunk : encoder.push(input))
    for (std::size_t i = 0; i + 1 < chunk.size(); i += 2)
      out.push_back(static_cast<std::int16_t>(chunk[i] | chunk[i + 1] << 8));
  const Chunk pending = encoder.take_pending();
  for (std::size_t i = 0; i + 1 < pending.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(pending[i] | pending[i + 1] << 8));
  return out;
}

std::vector<float> ramp(std::size_t n, float slope) {
  std::vector<float> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(k) * slope;
  return out;
}

TEST(LivePcmEncoder, AtFortyEightKilohertzTakesEveryThirdInputSampleExactly) {
  LivePcmEncoder encoder(48'000);
  // The step is the input rate over 16,000. Here it is whole, so each position falls on an input
  // sample and the comparison can be exact.
  EXPECT_EQ(encoder.step(), 3.0);
  std::vector<float> input(300);
  for (std::size_t k = 0; k < input.size(); ++k) input[k] = std::sin(static_cast<float>(k) * 0.37f) * 0.9f;
  const auto out = outputs_of(encoder, input);
  ASSERT_EQ(out.size(), 100u);  // positions 0, 3, ..., 297
  for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], to_pcm16(input[3 * k])) << k;
}

TEST(LivePcmEncoder, AtFortyFourPointOneKilohertzInterpolatesBetweenNeighbours) {
  LivePcmEncoder encoder(44'100);
  EXPECT_EQ(encoder.step(), 2.75625);
  // A ramp interpolates to itself: output k is the ramp's value at position k × step.
  constexpr float kSlope = 1.0f / 20'000.0f;
  const auto out = outputs_of(encoder, ramp(1'000, kSlope));
  // The last position not beyond input 999 is 362 × 2.75625 = 997.7625, which makes 363 outputs
  // with the one at 0. The tolerance of 1 below leaves room for to_pcm16 cutting the fraction.
  ASSERT_EQ(out.size(), static_cast<std::size_t>(999 / 2.75625) + 1);
  double position = 0.0;
  for (std::size_t k = 0; k < out.size(); ++k, position += 2.75625)
    EXPECT_NEAR(out[k], position * kSlope * 32767.0, 1.0) << k;
}

TEST(LivePcmEncoder, AtSixteenKilohertzEmitsTheFirstTwoOutputsWithTheSecondInput) {
  LivePcmEncoder encoder(16'000);
  // An output needs an input on both sides, so the first input alone yields nothing. The second
  // completes positions 0 and 1 together, and after that each input brings one output.
  EXPECT_TRUE(encoder.push(std::vector<float>{0.25f}).empty());
  EXPECT_EQ(encoder.pending_samples(), 0u);
  (void)encoder.push(std::vector<float>{0.5f});
  EXPECT_EQ(encoder.pending_samples(), 2u);
  (void)encoder.push(std::vector<float>{-0.5f});
  EXPECT_EQ(encoder.pending_samples(), 3u);
  const Chunk pending = encoder.take_pending();
  // Fractions are cut toward zero: 0.25 × 32,767 = 8,191.75 becomes 8191 and -16,383.5 becomes
  // -16383.
  const std::vector<std::uint8_t> expected = pcm_bytes(std::vector<std::int16_t>{8191, 16383, -16383});
  EXPECT_EQ(pending, expected);
  EXPECT_EQ(encoder.pending_samples(), 0u);
}

TEST(LivePcmEncoder, AtEightKilohertzAlternatesInputsAndTheirMeans) {
  LivePcmEncoder encoder(8'000);
  // Half steps put every second output midway between two inputs. The last mean is (-0.5 + 0.25) /
  // 2 = -0.125, which scales to -4,095.875 and is cut to -4095.
  EXPECT_EQ(encoder.step(), 0.5);
  // x0, (x0+x1)/2, x1, (x1+x2)/2, x2
  EXPECT_EQ(outputs_of(encoder, {0.5f, -0.5f, 0.25f}), (std::vector<std::int16_t>{16383, 0, -16383, -4095, 8191}));
}

TEST(LivePcmEncoder, StateCarriesAcrossPushes) {
  const auto input = ramp(480, 1.0f / 1'000.0f);
  LivePcmEncoder whole(44'100);
  const auto expected = outputs_of(whole, input);
  LivePcmEncoder split(44'100);
  std::vector<std::int16_t> pieces;
  for (std::size_t at = 0; at < input.size(); at += 37) {
    const std::vector<float> part(input.begin() + static_cast<std::ptrdiff_t>(at),
                                  input.begin() + static_cast<std::ptrdiff_t>(std::min(at + 37, input.size())));
    // The 480 inputs give only 174 outputs, below the 1,600 of a chunk, so these pushes return
    // nothing and all outputs wait for the final outputs_of() with empty input.
    for (const auto& chunk : split.push(part)) (void)chunk;
  }
  pieces = outputs_of(split, {});
  EXPECT_EQ(pieces, expected);
}

TEST(LivePcmEncoder, OutputSamplesAreClampedAndNeverMinusFullScale) {
  struct Case {
    float value;
    std::int16_t expected;
  };
  // Both signs scale by 32,767, so -32768 does not occur. The value 0.99999 scales to 32,766.67
  // and shows that the fraction is cut, not rounded.
  const Case cases[] = {
      {1.5f, 32767},
      {1.0f, 32767},
      {-1.0f, -32767},
      {-1.5f, -32767},
      {0.0f, 0},
      {-0.0f, 0},
      {0.99999f, 32766},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
  };
  for (const auto& c : cases) EXPECT_EQ(to_pcm16(c.value), c.expected) << c.value;
}

TEST(LivePcmEncoder, ANaNSampleZeroesEveryOutputInterpolatedFromIt) {
  LivePcmEncoder encoder(8'000);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Positions 0 .. 3 in halves; every output computed with input 1 is 0, also those that weigh it
  // by 0 (positions 0 and 2), since NaN × 0 is a NaN.
  EXPECT_EQ(outputs_of(encoder, {0.5f, nan, 0.5f, 0.5f}), (std::vector<std::int16_t>{0, 0, 0, 0, 0, 16383, 16383}));
}

TEST(LivePcmEncoder, ExactlySixteenHundredOutputsMakeOneChunk) {
  LivePcmEncoder full(16'000);
  const auto chunks = full.push(ramp(1'600, 0.0001f));
  // 1,600 samples of two bytes fill 3,200 bytes. The chunk leaves with the sample that fills it
  // instead of waiting for the next one.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].size(), kChunkBytes);
  EXPECT_EQ(full.pending_samples(), 0u);

  LivePcmEncoder short_by_one(16'000);
  EXPECT_TRUE(short_by_one.push(ramp(1'599, 0.0001f)).empty());
  EXPECT_EQ(short_by_one.pending_samples(), 1'599u);
}

}  // namespace
}  // namespace quorvel::audio
