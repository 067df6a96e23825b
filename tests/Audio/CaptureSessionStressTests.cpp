// The capture on real threads: a device thread pushing buffers while the main thread stops or
// abandons the capture at arbitrary moments. Run under ThreadSanitizer in CI.
#include "Audio/CaptureSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "Concurrency/JoinHandle.h"
#include "Concurrency/ManualExecutor.h"
#include "Concurrency/SteadyClock.h"
#include "Concurrency/Strand.h"
#include "Concurrency/ThreadPool.h"
#include "Platform/Linux/SndfileAudioFiles.h"
#include "Platform/Linux/SoxrResampler.h"
#include "Support/BlockingWait.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

using namespace std::chrono_literals;

// A device whose running capture a separate thread feeds. As with the real audio system, no
// callback runs once the capture has been destroyed.
class ThreadedDevice final : public AudioCaptureDevice {
public:
    std::optional<Device> device(std::string_view) override { return Device{"stress", "Stress"}; }
    std::optional<Device> defaultDevice() override { return Device{"stress", "Stress"}; }
    std::unique_ptr<Capture> makeCapture(const Device&, Callbacks callbacks) override {
        return std::make_unique<Running>(*this, std::move(callbacks));
    }

    // Delivers a buffer to the running capture, if there is one; false when there is none.
    bool push(float value) {
        std::lock_guard guard(mutex_);
        if (!current_) return false;
        AudioPCMBuffer buffer({AudioFormat::CommonFormat::pcmFloat32, 48000, 2, true}, 480);
        auto samples = buffer.floatChannelData(0);
        std::fill(samples.begin(), samples.end(), value);
        buffer.setFrameLength(480);
        current_->onBuffer(std::move(buffer));
        return true;
    }

private:
    struct Running final : Capture {
        Running(ThreadedDevice& owner, Callbacks callbacks) : owner(owner), callbacks(std::move(callbacks)) {}
        ~Running() override { stopRunning(); }
        bool startRunning() override {
            std::lock_guard guard(owner.mutex_);
            owner.current_ = &callbacks;
            return running = true;
        }
        bool isRunning() const override {
            std::lock_guard guard(owner.mutex_);
            return running;
        }
        void stopRunning() override {
            std::lock_guard guard(owner.mutex_);
            if (owner.current_ == &callbacks) owner.current_ = nullptr;
            running = false;
        }
        ThreadedDevice& owner;
        Callbacks callbacks;
        bool running = false;
    };

    mutable std::mutex mutex_;
    Callbacks* current_ = nullptr;
};

TEST(CaptureSessionStress, StopsAndAbandonsRacingTheDeviceKeepFilesConsistent) {
    TemporaryFolder folder;
    SteadyClock clock;
    ThreadPool pool(4);
    ThreadedDevice device;
    SndfileAudioFiles files;
    SoxrResampler resampler;
    std::mt19937 random(11);
    std::atomic<int> uuid{0};

    for (int round = 0; round < 40; ++round) {
        const auto file = folder.path() / ("round-" + std::to_string(round) + ".caf");
        std::atomic<std::int64_t> handed{0};
        auto capture = CaptureSession::make(
            {&device, &files, &resampler, &clock, &pool,
             [&](const std::string&) { return std::make_unique<Strand>(pool); },
             [&] { return std::to_string(uuid++); }},
            file, std::nullopt,
            [&](const AudioPCMBuffer& buffer) { handed += buffer.frameLength(); }, nullptr);
        capture->begin();

        std::atomic<bool> stopPushing{false};
        std::thread pusher([&] {
            while (!stopPushing) {
                if (!device.push(0.25f)) std::this_thread::yield();
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));

        const bool abandon = round % 3 == 2;
        bool recorded = false;
        if (abandon) {
            capture->abandon();
        } else {
            ManualExecutor main;
            auto stopped = spawn(main, capture->finish(10s));
            while (!stopped.isDone()) {
                main.runUntilIdle();
                std::this_thread::yield();
            }
            const AudioRecording recording = stopped.result();
            ASSERT_TRUE(recording.isComplete);
            const auto frames = std::llround(recording.duration * 16000);
            EXPECT_EQ(frames, handed.load()) << "every written frame was handed on, and only those";
            recorded = frames > 0;
            if (recorded) {
                EXPECT_EQ(files.openForReading(file)->length(), frames) << "closed and complete";
            }
        }
        stopPushing = true;
        pusher.join();
        const std::weak_ptr<CaptureSession> weak = capture;
        capture.reset();
        ASSERT_TRUE(eventually([&] { return weak.expired(); }, {.pause = 0ms})) << "round " << round;
        if (abandon) {
            EXPECT_FALSE(std::filesystem::exists(file)) << "round " << round;
        }
        if (recorded) {
            EXPECT_TRUE(std::filesystem::exists(file)) << "round " << round;
        }
        std::filesystem::remove(file);
    }
}

}  // namespace
}  // namespace murmurline
