// One minute of 48 kHz stereo capture, in 100 ms buffers, through the live stream and the
// accumulator of a streaming recognition, converting to 16 kHz mono with libsoxr the way
// checkpoints do. Prints one figure a line. Appending must stay flat per chunk however much
// audio is already gathered; the conversion grows with the recording.

#include "Audio/LiveAudioAccumulator.h"
#include "Audio/LiveAudioCapture.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/ManualExecutor.h"
#include "Platform/AudioPCMBuffer.h"
#include "Platform/Linux/SoxrResampler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace murmurline;
using BenchClock = std::chrono::steady_clock;

namespace {

constexpr double rate = 48000;
constexpr int channels = 2;
constexpr int framesPerChunk = 4800;
constexpr int chunkCount = 600;

double nanosecondsSince(BenchClock::time_point start) {
    return std::chrono::duration<double, std::nano>(BenchClock::now() - start).count();
}

// The median, which a busy machine's preemptions do not move much.
double median(const std::vector<double>& values, std::size_t from, std::size_t to) {
    std::vector<double> part(values.begin() + static_cast<std::ptrdiff_t>(from),
                             values.begin() + static_cast<std::ptrdiff_t>(to));
    std::nth_element(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(part.size() / 2), part.end());
    return part[part.size() / 2];
}

}  // namespace

int main() {
    AudioPCMBuffer buffer(AudioFormat{AudioFormat::CommonFormat::pcmFloat32, rate, channels, true},
                          framesPerChunk);
    buffer.setFrameLength(framesPerChunk);
    SoxrResampler resampler;
    ManualExecutor loop;

    LiveAudioCapture capture;
    std::vector<double> appendTimes, accumulateTimes;
    std::vector<std::pair<double, double>> conversions;  // (audio seconds, milliseconds)

    // The reader: gathers each chunk as it comes and converts every 10 s of audio.
    auto reader = spawn(loop, [](std::shared_ptr<LiveAudioStream> stream, const Resampler* resampler,
                                 std::vector<double>* accumulateTimes,
                                 std::vector<std::pair<double, double>>* conversions) -> Task<std::size_t> {
        LiveAudioAccumulator accumulator(*resampler);
        std::size_t samples = 0;
        while (auto chunk = co_await stream->receive()) {
            const auto start = BenchClock::now();
            accumulator.append(*chunk);
            accumulateTimes->push_back(nanosecondsSince(start));
            if (accumulateTimes->size() % 100 == 0) {
                const auto convertStart = BenchClock::now();
                samples = accumulator.mono16kSamples().size();
                conversions->emplace_back(accumulator.durationSeconds(), nanosecondsSince(convertStart) / 1e6);
            }
        }
        co_return samples;
    }(capture.stream(), &resampler, &accumulateTimes, &conversions));

    for (int i = 0; i < chunkCount; ++i) {
        auto plane = buffer.floatChannelData(0);
        for (std::size_t k = 0; k < plane.size(); ++k)
            plane[k] = 0.1f * std::sin(static_cast<float>(i * framesPerChunk + static_cast<int>(k / channels)) * 0.05f);
        const auto start = BenchClock::now();
        capture.append(buffer);
        appendTimes.push_back(nanosecondsSince(start));
        loop.runUntilIdle();
    }
    capture.finish();
    loop.runUntilIdle();

    const std::size_t tenth = chunkCount / 10;
    std::printf("live_audio_append_ns_per_chunk %.0f\n", median(appendTimes, 0, appendTimes.size()));
    std::printf("live_audio_append_ns_per_chunk_first_6s %.0f\n", median(appendTimes, 0, tenth));
    std::printf("live_audio_append_ns_per_chunk_last_6s %.0f\n", median(appendTimes, chunkCount - tenth, chunkCount));
    std::printf("accumulator_append_ns_per_chunk %.0f\n", median(accumulateTimes, 0, accumulateTimes.size()));
    std::printf("accumulator_append_ns_per_chunk_first_6s %.0f\n", median(accumulateTimes, 0, tenth));
    std::printf("accumulator_append_ns_per_chunk_last_6s %.0f\n",
                median(accumulateTimes, accumulateTimes.size() - tenth, accumulateTimes.size()));
    for (const auto& [seconds, milliseconds] : conversions)
        std::printf("mono16k_ms_per_call_at_%.0fs %.2f\n", seconds, milliseconds);
    std::printf("mono16k_samples_at_end %zu\n", reader.result());
    return reader.result() == static_cast<std::size_t>(chunkCount) * framesPerChunk / 3 ? 0 : 1;
}
