// Speed and memory of the Parakeet engine on a full-size model with random weights (the
// real shapes of Parakeet TDT 0.6B v3), generated here. Prints one figure a line:
// real-time factors (audio seconds per processing second) of the encoder alone and of the
// whole recognition for 10 s and 60 s of audio at 8 and 2 threads, the time to load the
// prepared model, and the peak resident memory of the recognizing process.
//
//   parakeet_bench [model folder]   (generated there when absent, else in a temporary folder
//                                    that is removed afterwards)
//   parakeet_bench FOLDER threads N...   the same figures at the given thread counts, for
//                                        comparing steps on part of a shared machine
//   parakeet_bench FOLDER encoder SECONDS THREADS   the encoder alone, for profiling
//   parakeet_bench FOLDER pause SECONDS THREADS     recognitions of 10 s, each after SECONDS
//                                                   idle (with and without the warm-up of a
//                                                   recording's start), beside the warm one
//                                                   right after it, with the page faults each
//                                                   one took
//
// Each time is the median of several runs with their spread; MURMURLINE_MAX_ISA picks the
// processor class whose kernels run.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Inference/Parakeet/ParakeetAttentionKernels.h"
#include "Inference/Parakeet/ParakeetInt8Kernels.h"
#include "Inference/Parakeet/ParakeetLinear.h"
#include "Inference/Parakeet/ParakeetModel.h"
#include "Inference/Parakeet/ParakeetRecognizer.h"
#include "Inference/Parakeet/ParakeetTestModel.h"
#include "Support/ChildProcess.h"

namespace fs = std::filesystem;
using namespace murmurline;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The times of several runs of `work`: on a shared machine the median says what a user
// would see and the spread how much the neighbours disturbed the figure.
struct Timing {
    double median, min, max;
    int runs;
};

template <typename F>
Timing timed(int runs, F&& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(seconds(Clock::now() - start));
    }
    std::sort(times.begin(), times.end());
    const std::size_t middle = times.size() / 2;
    const double median = times.size() % 2 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
    return {median, times.front(), times.back(), runs};
}

// "median X ms (min A, max B, N runs)", the form the peer comparison reads.
std::string spread(const Timing& t) {
    char text[128];
    std::snprintf(text, sizeof text, "median %.1f ms (min %.1f, max %.1f, %d runs)", 1e3 * t.median, 1e3 * t.min,
                  1e3 * t.max, t.runs);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const bool generated = argc < 2;
    const fs::path folder = generated ? fs::temp_directory_path() / ("parakeet-bench-" + std::to_string(::getpid()))
                                      : fs::path(argv[1]);
    if (!fs::exists(folder / ParakeetModel::weightsFileName))
        testing::runInChildProcess("generating the model", [&] {
            testing::writeParakeetTestModel(folder, testing::ParakeetTestShape::fullSize(), 3);
        });
    if (!fs::exists(folder / ParakeetModel::quantizedEncoderFileName))
        testing::runInChildProcess("preparing the int8 encoder", [&] {
            const auto start = Clock::now();
            ParakeetModel::writeQuantizedEncoder(folder);
            std::printf("int8 preparation: %.2f s\n", seconds(Clock::now() - start));
        });
    std::printf("int8 kernel: %s\n", std::string(instructionSetName(ParakeetLinear::kernel())).c_str());
    const int elementBits = bestVectorBits();
    std::printf("element-wise path: %s\n", elementBits == 512   ? "avx512"
                                           : elementBits == 256 ? "avx2"
                                                                : "portable");
    if (ParakeetAttentionKernels::supportsPairs())
        std::printf("attention pairs: %s\n",
                    ParakeetAttentionKernels::name(ParakeetAttentionKernels::bestPairPath()));

    if (argc >= 5 && std::string(argv[2]) == "encoder") {
        // parakeet_bench FOLDER encoder SECONDS THREADS: the encoder alone, for profiling.
        std::shared_ptr<const ParakeetModel> model = ParakeetModel::load(folder, ParakeetModel::Precision::int8);
        const int threads = std::stoi(argv[4]);
        ParakeetRecognizer recognizer(model, {static_cast<std::size_t>(threads), 0});
        const int duration = std::stoi(argv[3]);
        const auto features = recognizer.features(
            testing::parakeetTestAudio(static_cast<std::size_t>(duration) * 16000));
        recognizer.encodeFeatures(features);  // pages the weights in and warms the caches
        const Timing encoder = timed(5, [&] { recognizer.encodeFeatures(features); });
        std::printf("encoder %d s, %d threads: %.1fx real time, %s\n", duration, threads, duration / encoder.median,
                    spread(encoder).c_str());
        return 0;
    }

    if (argc >= 5 && std::string(argv[2]) == "pause") {
        // parakeet_bench FOLDER pause SECONDS THREADS: recognitions of 10 s after idle pauses.
        std::shared_ptr<const ParakeetModel> model = ParakeetModel::load(folder, ParakeetModel::Precision::int8);
        const int pause = std::stoi(argv[3]);
        const unsigned threads = static_cast<unsigned>(std::stoi(argv[4]));
        ParakeetRecognizer recognizer(model, {threads, 0});
        const auto audio = testing::parakeetTestAudio(10 * 16000);
        const auto once = [&](const char* label) {
            rusage before{}, after{};
            ::getrusage(RUSAGE_SELF, &before);
            const auto start = Clock::now();
            auto state = recognizer.makeDecoderState(recognizer.decoderLayerCount());
            recognizer.recognize(audio, state);
            const double ms = 1e3 * seconds(Clock::now() - start);
            ::getrusage(RUSAGE_SELF, &after);
            std::printf("%s: %.1f ms, %ld minor and %ld major faults\n", label, ms,
                        after.ru_minflt - before.ru_minflt, after.ru_majflt - before.ru_majflt);
            std::fflush(stdout);
        };
        once("first");
        once("warm");
        once("warm");
        // Each pause twice: once with the recognition straight after it, once with the warm-up
        // a recording start runs first, as the user begins to speak.
        for (int round = 0; round < 3; ++round) {
            ::sleep(static_cast<unsigned>(pause));
            once("after the pause");
            once("warm");
            ::sleep(static_cast<unsigned>(pause));
            const auto warming = Clock::now();
            recognizer.warm();
            std::printf("warm-up: %.1f ms\n", 1e3 * seconds(Clock::now() - warming));
            once("after the pause and a warm-up");
            once("warm");
        }
        return 0;
    }

    const auto loadStart = Clock::now();
    std::shared_ptr<const ParakeetModel> model = ParakeetModel::load(folder, ParakeetModel::Precision::int8);
    std::printf("load prepared model: %.1f ms\n", 1e3 * seconds(Clock::now() - loadStart));

    std::vector<unsigned> threadCounts = {8u, 2u};
    if (argc >= 4 && std::string(argv[2]) == "threads") {
        threadCounts.clear();
        for (int i = 3; i < argc; ++i) threadCounts.push_back(static_cast<unsigned>(std::stoi(argv[i])));
    }
    for (const unsigned threads : threadCounts) {
        ParakeetRecognizer recognizer(model, {threads, 0});
        for (const int duration : {10, 60}) {
            const auto audio = testing::parakeetTestAudio(static_cast<std::size_t>(duration) * 16000);
            const ParakeetMatrix features = recognizer.features(audio);
            recognizer.encodeFeatures(features);  // pages the weights in and warms the caches
            const int runs = duration == 10 ? 5 : 3;
            const Timing encoder = timed(runs, [&] { recognizer.encodeFeatures(features); });
            const Timing frontEnd = timed(runs, [&] { recognizer.features(audio); });
            std::size_t tokens = 0;
            const Timing whole = timed(runs, [&] {
                auto state = recognizer.makeDecoderState(recognizer.decoderLayerCount());
                tokens = recognizer.recognize(audio, state).tokens.size();
            });
            std::printf("encoder %d s, %u threads: %.1fx real time, %s\n", duration, threads,
                        duration / encoder.median, spread(encoder).c_str());
            std::printf("recognition %d s, %u threads: %.1fx real time, %s; %zu tokens, front end %s\n", duration,
                        threads, duration / whole.median, spread(whole).c_str(), tokens, spread(frontEnd).c_str());
        }
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory: %.0f MB\n", usage.ru_maxrss / 1024.0);
    if (generated) fs::remove_all(folder);
    return 0;
}
