// Ten minutes of 48 kHz stereo device buffers (20 ms each) through the capture path: the
// converter to 16 kHz mono and the sink writing a CAF file and handing each buffer on.
// Then the same buffers pushed by a device thread into a running capture whose consumer is
// slow, to show that the device's callback never waits for it.
//
// Prints one figure a line.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <thread>

#include "Audio/AudioRecordingSink.h"
#include "Audio/CaptureFormatConverter.h"
#include "Audio/CaptureSession.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/ManualExecutor.h"
#include "Concurrency/SteadyClock.h"
#include "Concurrency/Strand.h"
#include "Concurrency/ThreadPool.h"
#include "Platform/Linux/SndfileAudioFiles.h"
#include "Platform/Linux/SoxrResampler.h"

using namespace murmurline;
using WallClock = std::chrono::steady_clock;

namespace {

constexpr double deviceRate = 48000;
constexpr std::uint32_t deviceChannels = 2;
constexpr std::uint32_t bufferFrames = 960;
constexpr int bufferCount = 10 * 60 * 50;

AudioPCMBuffer deviceBuffer(int index) {
    AudioPCMBuffer buffer({AudioFormat::CommonFormat::pcmFloat32, deviceRate, deviceChannels, true},
                          bufferFrames);
    auto samples = buffer.floatChannelData(0);
    for (std::uint32_t k = 0; k < bufferFrames; ++k) {
        const double t = (static_cast<double>(index) * bufferFrames + k) / deviceRate;
        const auto value = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t));
        samples[2 * k] = value;
        samples[2 * k + 1] = -value;
    }
    buffer.setFrameLength(bufferFrames);
    return buffer;
}

long peakResidentKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A device whose capture is driven by the benchmark's own thread.
class PushedDevice final : public AudioCaptureDevice {
public:
    std::optional<Device> device(std::string_view) override { return Device{"bench", "Bench"}; }
    std::optional<Device> defaultDevice() override { return Device{"bench", "Bench"}; }
    std::unique_ptr<Capture> makeCapture(const Device&, Callbacks callbacks) override {
        this->callbacks = std::move(callbacks);
        return std::make_unique<Running>();
    }
    Callbacks callbacks;

private:
    struct Running final : Capture {
        bool startRunning() override { return running = true; }
        bool isRunning() const override { return running; }
        void stopRunning() override { running = false; }
        bool running = false;
    };
};

}  // namespace

int main() {
    const auto folder = std::filesystem::temp_directory_path() / "murmurline-bench";
    std::filesystem::create_directories(folder);
    SndfileAudioFiles files;
    SoxrResampler resampler;

    {
        CaptureFormatConverter converter(resampler);
        std::size_t handedFrames = 0;
        AudioRecordingSink sink(AudioFormat::captureFormat(),
                                files.createForWriting(folder / "sink.caf", AudioFormat::captureFormat()),
                                [&](const AudioPCMBuffer& buffer) { handedFrames += buffer.frameLength(); });
        std::vector<AudioPCMBuffer> buffers;
        for (int i = 0; i < 500; ++i) buffers.push_back(deviceBuffer(i));
        const auto begin = WallClock::now();
        for (int i = 0; i < bufferCount; ++i) {
            if (auto converted = converter.convert(buffers[static_cast<std::size_t>(i) % buffers.size()]))
                sink.receive(*converted);
        }
        if (auto tail = converter.flush()) sink.receive(*tail);
        const double seconds = std::chrono::duration<double>(WallClock::now() - begin).count();
        const double deviceFrames = static_cast<double>(bufferCount) * bufferFrames;
        std::printf("sink_and_converter_device_frames_per_second %.0f\n", deviceFrames / seconds);
        std::printf("sink_and_converter_realtime_factor %.1f\n", deviceFrames / deviceRate / seconds);
        std::printf("sink_and_converter_recorded_frames %lld\n", static_cast<long long>(sink.frames()));
        std::printf("sink_and_converter_handed_frames %zu\n", handedFrames);
    }
    std::printf("peak_resident_kilobytes_after_sink %ld\n", peakResidentKilobytes());

    {
        // The consumer takes 50 µs a buffer, more than the converter: the audio queue falls
        // behind, and the device's pushes must still return at once.
        SteadyClock clock;
        ThreadPool pool(3);
        PushedDevice device;
        auto capture = CaptureSession::make(
            {&device, &files, &resampler, &clock, &pool,
             [&](const std::string&) { return std::make_unique<Strand>(pool); },
             [] { return std::string("00000000-0000-4000-8000-000000000000"); }},
            folder / "capture.caf", std::nullopt,
            [](const AudioPCMBuffer&) { std::this_thread::sleep_for(std::chrono::microseconds(50)); },
            nullptr);
        capture->begin();
        while (!device.callbacks.onBuffer) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<double> pushMicroseconds;
        pushMicroseconds.reserve(bufferCount);
        const auto begin = WallClock::now();
        for (int i = 0; i < bufferCount; ++i) {
            AudioPCMBuffer buffer = deviceBuffer(i % 500);
            const auto before = WallClock::now();
            device.callbacks.onBuffer(std::move(buffer));
            pushMicroseconds.push_back(std::chrono::duration<double, std::micro>(WallClock::now() - before).count());
        }
        const double pushing = std::chrono::duration<double>(WallClock::now() - begin).count();
        ManualExecutor main;
        auto stopped = spawn(main, capture->finish(std::chrono::seconds(600)));
        while (!stopped.isDone()) {
            main.runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double total = std::chrono::duration<double>(WallClock::now() - begin).count();
        std::sort(pushMicroseconds.begin(), pushMicroseconds.end());
        std::printf("device_push_median_microseconds %.2f\n", pushMicroseconds[pushMicroseconds.size() / 2]);
        std::printf("device_push_p999_microseconds %.2f\n", pushMicroseconds[pushMicroseconds.size() * 999 / 1000]);
        std::printf("device_push_max_microseconds %.2f\n", pushMicroseconds.back());
        std::printf("capture_pushing_seconds %.3f\n", pushing);
        std::printf("capture_drained_seconds %.3f\n", total);
        std::printf("capture_recorded_seconds %.3f\n", stopped.result().duration);
        std::printf("capture_complete %d\n", stopped.result().isComplete ? 1 : 0);
    }
    std::printf("peak_resident_kilobytes %ld\n", peakResidentKilobytes());
    std::filesystem::remove_all(folder);
    return 0;
}
