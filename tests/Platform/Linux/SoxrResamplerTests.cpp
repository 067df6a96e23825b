#include "Platform/Linux/SoxrResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Models/MurmurlineError.h"

namespace murmurline {
namespace {

std::vector<float> sine(double frequency, double rate, std::size_t frames, double amplitude = 0.5) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] = static_cast<float>(amplitude *
                                        std::sin(2 * std::numbers::pi * frequency * i / rate));
    return samples;
}

// Largest difference from the ideal sine over the middle of the signal, away from the
// filter's start-up and tail.
double worstErrorAgainstSine(const std::vector<float>& samples, double frequency, double rate,
                             double amplitude = 0.5) {
    double worst = 0;
    for (std::size_t i = samples.size() / 10; i < samples.size() * 9 / 10; ++i) {
        const double ideal = amplitude * std::sin(2 * std::numbers::pi * frequency * i / rate);
        worst = std::max(worst, std::abs(samples[i] - ideal));
    }
    return worst;
}

TEST(SoxrResampler, OutputLengthIsExact) {
    const struct {
        std::size_t frames;
        double from;
        double to;
        std::size_t expected;
    } cases[] = {
        {48000, 48000, 16000, 16000},  {44100, 44100, 16000, 16000}, {1, 48000, 16000, 0},
        {2, 48000, 16000, 1},          {12345, 44100, 16000, 4479},  {8000, 8000, 16000, 16000},
        {1000, 22050, 16000, 726},     {0, 48000, 16000, 0},         {7, 16000, 16000, 7},
    };
    const SoxrResampler resampler;
    for (const auto& c : cases) {
        EXPECT_EQ(Resampler::outputFrameCount(c.frames, c.from, c.to), c.expected)
            << c.frames << " at " << c.from;
        const std::vector<float> input = sine(440, c.from, c.frames);
        EXPECT_EQ(resampler.resample(input, c.from, c.to).size(), c.expected)
            << c.frames << " at " << c.from;
    }
}

TEST(SoxrResampler, SixteenKilohertzPassesThroughUnchanged) {
    const SoxrResampler resampler;
    const std::vector<float> input = {0.25f, -1.0f, 0.0f, 1e-9f, 0.75f};
    EXPECT_EQ(resampler.resample(input, 16000, 16000), input);

    const auto stream = resampler.makeStream(16000, 16000);
    EXPECT_EQ(stream->process(input), input);
    EXPECT_TRUE(stream->flush().empty());
}

TEST(SoxrResampler, KeepsToneAcrossRates) {
    const SoxrResampler resampler;
    for (const double from : {48000.0, 44100.0, 8000.0, 96000.0}) {
        const std::vector<float> input = sine(1000, from, static_cast<std::size_t>(from));
        const std::vector<float> output = resampler.resample(input, from, 16000);
        ASSERT_EQ(output.size(), 16000u) << from;
        EXPECT_LT(worstErrorAgainstSine(output, 1000, 16000), 1e-3) << from;
    }
}

TEST(SoxrResampler, RemovesContentAboveTheNewNyquist) {
    const SoxrResampler resampler;
    const std::vector<float> output = resampler.resample(sine(12000, 48000, 48000), 48000, 16000);
    double energy = 0;
    for (std::size_t i = 1600; i < output.size() - 1600; ++i) energy += output[i] * output[i];
    EXPECT_LT(std::sqrt(energy / (output.size() - 3200)), 1e-3);
}

TEST(SoxrResampler, StreamInPiecesMatchesOneShot) {
    const SoxrResampler resampler;
    const std::vector<float> input = sine(700, 48000, 48000 * 2 + 17);
    const std::vector<float> whole = resampler.resample(input, 48000, 16000);

    for (const std::size_t piece : {1u, 160u, 441u, 4800u}) {
        const auto stream = resampler.makeStream(48000, 16000);
        std::vector<float> pieced;
        for (std::size_t at = 0; at < input.size(); at += piece) {
            const std::size_t count = std::min(piece, input.size() - at);
            const auto out = stream->process(std::span(input).subspan(at, count));
            pieced.insert(pieced.end(), out.begin(), out.end());
        }
        const auto tail = stream->flush();
        pieced.insert(pieced.end(), tail.begin(), tail.end());
        ASSERT_EQ(pieced.size(), whole.size()) << piece;
        for (std::size_t i = 0; i < whole.size(); ++i)
            ASSERT_NEAR(pieced[i], whole[i], 1e-5) << "piece " << piece << " frame " << i;
    }
}

TEST(SoxrResampler, StreamOutputNeverRunsAheadOfItsInput) {
    const SoxrResampler resampler;
    const auto stream = resampler.makeStream(44100, 16000);
    const std::vector<float> piece = sine(300, 44100, 441);
    std::size_t fed = 0;
    std::size_t produced = 0;
    for (int i = 0; i < 50; ++i) {
        fed += piece.size();
        produced += stream->process(piece).size();
        EXPECT_LE(produced, Resampler::outputFrameCount(fed, 44100, 16000));
    }
    produced += stream->flush().size();
    EXPECT_EQ(produced, Resampler::outputFrameCount(fed, 44100, 16000));
}

TEST(SoxrResampler, RejectsUnusableRates) {
    const SoxrResampler resampler;
    const std::vector<float> input(100, 0.5f);
    const std::pair<double, double> rates[] = {
        {0, 16000}, {48000, 0}, {-44100, 16000}, {NAN, 16000}, {48000, INFINITY}};
    for (const auto& [from, to] : rates) {
        try {
            resampler.resample(input, from, to);
            ADD_FAILURE() << from << " -> " << to << " did not throw";
        } catch (const MurmurlineError& error) {
            EXPECT_EQ(error.errorCase(), MurmurlineError::Case::audioConversionFailed);
        }
    }
}

}  // namespace
}  // namespace murmurline
