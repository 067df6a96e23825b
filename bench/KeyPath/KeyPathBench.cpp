// Times the path of a key press, median and 99.9th percentile of many single presses (each
// waits for the one before, so no queue forms):
//   1. handed to the filter on the watch's thread -> handled by the main loop's job,
//   2. a non-trigger key written as evdev records to the reader's descriptor -> re-emitted on
//      the output descriptor, through the reader and the filter (pipes in place of devices).
// Targets: under 0.2 ms and under 1 ms.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Background/FnShortcutMonitor.h"
#include "Background/KeyEventFilter.h"
#include "Platform/Linux/EvdevKeyReader.h"

namespace murmurline {
namespace {

using SteadyTime = std::chrono::steady_clock;
constexpr int samples = 20000;

Timestamp steadyNow() { return Timestamp(SteadyTime::now().time_since_epoch()); }

// A main loop that sleeps until a job arrives, as the GUI thread does.
class BlockingLoop final : public Executor {
public:
    void post(Job job) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }
    bool runsInCurrentThread() const override { return false; }
    void runJobs(int count) {
        for (int i = 0; i < count; ++i) {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return !jobs_.empty(); });
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
};

// Presses and releases the trigger key, one transition after the main loop handled the last.
class PacedTap final : public KeyboardEventTap {
public:
    std::mutex mutex;
    std::condition_variable handled;
    int handledCount = 0;

    bool open(std::string&) override { return true; }
    void run(const Filter& filter) override {
        for (int i = 0; i < samples; ++i) {
            filter({i % 2 ? KeyEvent::Kind::keyUp : KeyEvent::Kind::keyDown, KEY_RIGHTCTRL, false, false,
                    steadyNow()});
            std::unique_lock lock(mutex);
            handled.wait(lock, [&] { return handledCount > i; });
        }
    }
    void stop() override {}
    void reenable() override {}
    bool canConsume() const override { return true; }
    int triggerKeyCode() const override { return KEY_RIGHTCTRL; }
    std::string name() const override { return "paced"; }
    bool isTriggerKeyDown() const override { return false; }
};

void print(const char* what, std::vector<double> microseconds, double targetMicroseconds) {
    std::sort(microseconds.begin(), microseconds.end());
    const double median = microseconds[microseconds.size() / 2];
    const double tail = microseconds[microseconds.size() * 999 / 1000];
    std::printf("%-44s median %8.1f us   p99.9 %8.1f us   target < %.0f us (%s)\n", what, median, tail,
                targetMicroseconds, tail < targetMicroseconds ? "met" : "missed");
}

void filterToMainLoop() {
    BlockingLoop mainLoop;
    Logger logger("bench", "dictation");
    PacedTap* tap = nullptr;
    FnShortcutMonitor monitor(mainLoop, logger, {[&tap] {
                                  auto made = std::make_unique<PacedTap>();
                                  tap = made.get();
                                  return made;
                              }});
    std::vector<double> latencies;
    latencies.reserve(samples);
    monitor.start([&](const DictationShortcutEvent& event) {
        latencies.push_back(std::chrono::duration<double, std::micro>(steadyNow() - event.transition.timestamp).count());
        std::lock_guard lock(tap->mutex);
        ++tap->handledCount;
        tap->handled.notify_one();
    });
    mainLoop.runJobs(samples);
    monitor.stop();
    print("filter -> handler on the main loop", std::move(latencies), 200);
}

void evdevPassthrough() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    ::fcntl(in[0], F_SETFL, O_NONBLOCK);
    KeyEventFilter filter(KEY_RIGHTCTRL);
    std::mutex filterMutex;
    const KeyboardEventTap::Filter tapFilter = [&](const KeyboardEventTap::KeyEvent& event) {
        std::lock_guard lock(filterMutex);
        return filter.process(event).verdict;
    };
    EvdevKeyReader reader(in[0], out[1], [] { return EvdevKeyReader::KeyState{}; });
    std::thread watch([&] {
        pollfd polled{in[0], POLLIN, 0};
        while (::poll(&polled, 1, -1) >= 0) {
            if (reader.pump(tapFilter) == EvdevKeyReader::Status::gone) break;
        }
    });
    std::vector<double> latencies;
    latencies.reserve(samples);
    for (int i = 0; i < samples; ++i) {
        input_event frame[2] = {};
        frame[0].type = EV_KEY;
        frame[0].code = KEY_A;
        frame[0].value = i % 2 ? 0 : 1;
        frame[1].type = EV_SYN;
        frame[1].code = SYN_REPORT;
        const auto start = SteadyTime::now();
        if (::write(in[1], frame, sizeof frame) != sizeof frame) break;
        input_event back[2];
        std::size_t got = 0;
        while (got < sizeof back) {
            const ssize_t n = ::read(out[0], reinterpret_cast<char*>(back) + got, sizeof back - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(SteadyTime::now() - start).count());
    }
    ::close(in[1]);
    watch.join();
    for (int fd : {in[0], out[0], out[1]}) ::close(fd);
    print("evdev passthrough of a non-trigger key", std::move(latencies), 1000);
}

}  // namespace
}  // namespace murmurline

int main() {
    murmurline::filterToMainLoop();
    murmurline::evdevPassthrough();
}
