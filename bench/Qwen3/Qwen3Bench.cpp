// Speed and memory of the Qwen3 runtime on a random model with Qwen3-0.6B's real shapes,
// written at start-up in the checkpoint layout the runtime loads. Prints one figure a line:
// memory read bandwidth, then per thread count load time, prefill of a 512-token prompt (and
// the warm-up's, into a new cache), decode over 128 tokens with its fraction of the bandwidth
// bound, and peak resident memory.
//
// usage: qwen3_bench [FOLDER [THREADS...]]: the folder for the generated model (default a
// temporary one) and the thread counts to measure (default 8 and 2). Times are the median and
// spread of several runs.

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Inference/Core/ComputePool.h"
#include "Inference/Core/CpuFeatures.h"
#include "Inference/Qwen3/Qwen3Checkpoint.h"
#include "Inference/Qwen3/Qwen3Model.h"
#include "Inference/Qwen3/TokenIterator.h"
#include "Inference/Qwen3/RandomQuantizedMatrix.h"

namespace murmurline {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

__attribute__((target("avx2"))) std::uint64_t sumBytes(const std::uint8_t* data, std::size_t size) {
    __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
    for (std::size_t i = 0; i + 64 <= size; i += 64) {
        a = _mm256_add_epi64(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)));
        b = _mm256_add_epi64(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32)));
    }
    a = _mm256_add_epi64(a, b);
    std::uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), a);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Best of several multi-threaded streaming reads over 1 GiB, in bytes per second.
double readBandwidth(unsigned threads) {
    const std::size_t size = std::size_t(1) << 30;
    std::vector<std::uint8_t> buffer(size, 1);
    ComputePool pool(threads);
    double best = 0;
    std::vector<std::uint64_t> sink(threads);
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        pool.runOnEach([&](unsigned index, unsigned count) {
            const std::size_t part = size / count;
            sink[index] += sumBytes(buffer.data() + index * part, part);
        });
        best = std::max(best, double(size) / seconds(start));
    }
    std::uint64_t total = 0;
    for (const auto v : sink) total += v;
    if (total == 0) std::printf("unexpected sum\n");
    return best;
}

// One thread's throughput on the MLP's up projection (3072 × 1024) for every kernel path: 512
// activation rows as in prefill, and one as in decode (where the 512-bit path hands single
// rows to the 256-bit tiles), the median of several batches. Free of thread start-up costs, so
// it shows the kernels apart from how busy the machine's other processors are.
void kernelThroughput() {
    testing::RandomQuantizedMatrix w(3072, 1024, 64, 1);
    ComputePool pool(1);
    for (const std::size_t rows : {std::size_t(512), std::size_t(1)}) {
        std::vector<float> x(rows * 1024);
        std::uint32_t state = 7;
        for (auto& v : x) {
            state = state * 1664525u + 1013904223u;
            v = float(int(state >> 16) - 32768) / 32768.0f;
        }
        QuantizedActivations q;
        q.quantize(x.data(), rows, 1024, 1024, 64);
        std::vector<float> y(rows * 3072);
        for (const auto path : quantizedKernelSets()) {
            // The median of several timed batches; the scalar path, a hundred times slower,
            // gets fewer.
            const int batches = path == InstructionSet::scalar ? 3 : 9;
            const int repeats = rows == 1 ? 60 : 1;
            std::vector<double> times;
            for (int batch = 0; batch < batches; ++batch) {
                const auto start = Clock::now();
                for (int i = 0; i < repeats; ++i) quantizedMatmul(pool, path, w.matrix, q, y.data(), 3072);
                times.push_back(seconds(start) / repeats);
            }
            std::sort(times.begin(), times.end());
            const double each = times[times.size() / 2];
            std::printf("one thread, %s, %zu activation rows: %.1f GMAC/s",
                        std::string(instructionSetName(path)).c_str(), rows,
                        3072.0 * 1024 * double(rows) / each / 1e9);
            if (rows == 1)
                std::printf(", weights read at %.1f GB/s",
                            double(w.packed.size() + 4 * w.scales.size()) / each / 1e9);
            std::printf("\n");
        }
    }
}

struct Spread {
    double median, least, most;
    std::size_t runs;
};

Spread spreadOf(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    const double median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    return {median, times.front(), times.back(), n};
}

long statusKilobytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return -1;
}

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void run(const std::filesystem::path& folder, unsigned threads, double bandwidth) {
    resetPeakMemory();
    const auto loadStart = Clock::now();
    auto model = Qwen3Model::load(folder, {threads, bestQuantizedKernelSet()});
    const double loadOnly = seconds(loadStart);
    // Reading every page once makes the first step's timing free of page faults.
    std::uint64_t touched = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder)) (void)file;
    const auto& w = model->weights();
    const auto touch = [&](const QuantizedMatrix& m) {
        for (std::size_t i = 0; i < m.rows * m.cols / 2; i += 4096) touched += m.packed[i];
    };
    touch(w.embeddings());
    for (const auto& l : w.layers()) {
        for (const auto* m : {&l.queryProjection, &l.keyProjection, &l.valueProjection, &l.outputProjection,
                              &l.gateProjection, &l.upProjection, &l.downProjection})
            touch(*m);
    }
    const double loadTime = seconds(loadStart);

    std::vector<TokenId> prompt(512);
    std::uint32_t state = 12345;
    for (auto& t : prompt) {
        state = state * 1664525u + 1013904223u;
        t = TokenId(state % 151936u);
    }
    // Each run prefills the prompt into an emptied cache and then decodes after it, so that
    // decode sees the cache a real reply sees. The cache is one, emptied between runs, as the
    // application's prompt cache keeps its storage from one request to the next (and
    // llama-bench its context's): a cache's first pages cost page faults once, which on a
    // virtual machine can take a third of a prefill. The first run, which pays them, is a
    // warm-up and not counted.
    constexpr int runs = 5;
    std::vector<double> prefillTimes, decodeTimes;
    double firstPrefill = 0;
    auto cache = model->makeCache();
    std::mt19937_64 random(1);  // unused at temperature 0
    for (int round = 0; round <= runs; ++round) {
        cache.truncate(0);
        const auto start = Clock::now();
        std::vector<float> logits = model->forwardLast(prompt, cache);
        const double prefillTime = seconds(start);
        if (round == 0)
            firstPrefill = prefillTime;
        else
            prefillTimes.push_back(prefillTime);
        const auto decodeStart = Clock::now();
        for (int i = 0; i < 128; ++i) {
            // The pick a greedy reply makes at every step, by the application's own sampler.
            const TokenId next = sampleToken(logits, 0.0f, 1.0f, random);
            logits = model->forwardLast(std::span(&next, 1), cache);
        }
        if (round == 0) continue;
        decodeTimes.push_back(seconds(decodeStart));
    }
    const Spread prefill = spreadOf(prefillTimes);
    const Spread decodeSpread = spreadOf(decodeTimes);
    const double decode = 128.0 / decodeSpread.median;
    // A decode step reads every weight once and, for attention, the whole key/value cache: at
    // the 512 to 640 tokens of these steps as many bytes as a fifth of the weights, which the
    // bound counts at the steps' mean length.
    const double weightBytes = double(w.bytesReadPerToken());
    const auto& config = model->config();
    const double cacheBytes = double(config.layerCount * 2 * config.keyValueHeads * config.headDim *
                                     sizeof(std::uint16_t)) *
                              (double(prompt.size()) + 64.0);
    const double bytesPerToken = weightBytes + cacheBytes;
    const double bound = bandwidth / bytesPerToken;

    std::printf("threads %u: load %.3f s (mapping and checking %.3f s, rest paging in %zu MB)%s\n", threads,
                loadTime, loadOnly, std::size_t(weightBytes / 1e6), touched == 1 ? " " : "");
    std::printf("threads %u: prefill 512 tokens %.0f tokens/s, median %.3f s (min %.3f, max %.3f, %zu runs)\n",
                threads, double(prompt.size()) / prefill.median, prefill.median, prefill.least, prefill.most,
                prefill.runs);
    std::printf("threads %u: the same into a new cache (the warm-up) %.0f tokens/s\n", threads,
                double(prompt.size()) / firstPrefill);
    std::printf("threads %u: decode 128 tokens %.1f tokens/s, median %.3f s (min %.3f, max %.3f, %zu runs)\n",
                threads, decode, decodeSpread.median, decodeSpread.least, decodeSpread.most, decodeSpread.runs);
    std::printf(
        "threads %u: decode bound %.1f tokens/s (%.0f MB read per token: %.0f MB of weights, %.0f MB of "
        "cache), decode at %.0f%% of it (%.0f%% of the weights' bound alone)\n",
        threads, bound, bytesPerToken / 1e6, weightBytes / 1e6, cacheBytes / 1e6, 100.0 * decode / bound,
        100.0 * decode * weightBytes / bandwidth);
    std::printf("threads %u: peak resident memory %.0f MB (key/value cache %.0f MB)\n", threads,
                double(statusKilobytes("VmHWM:")) / 1024.0, double(cache.memoryBytes()) / 1e6);
}

}  // namespace
}  // namespace murmurline

int main(int argc, char** argv) {
    using namespace murmurline;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool temporary = argc < 2;
    std::vector<unsigned> threadCounts;
    for (int i = 2; i < argc; ++i) {
        const long count = std::strtol(argv[i], nullptr, 10);
        if (count < 1 || count > 1024) {
            std::fprintf(stderr, "usage: qwen3_bench [FOLDER [THREADS...]]\n");
            return 2;
        }
        threadCounts.push_back(unsigned(count));
    }
    if (threadCounts.empty()) threadCounts = {8u, 2u};
    const std::filesystem::path folder = temporary ? std::filesystem::temp_directory_path() / "qwen3-bench-model"
                                                   : argv[1];
    std::printf("cpu: %s; kernels: %s\n", CpuFeatures::detected().description().c_str(),
                std::string(instructionSetName(bestQuantizedKernelSet())).c_str());
    kernelThroughput();
    const auto writeStart = Clock::now();
    testing::writeQwen3Checkpoint(folder);
    std::printf("generated model in %.1f s\n", seconds(writeStart));
    for (const unsigned threads : threadCounts) {
        const double bandwidth = readBandwidth(threads);
        std::printf("threads %u: memory read bandwidth %.1f GB/s\n", threads, bandwidth / 1e9);
        run(folder, threads, bandwidth);
    }
    if (temporary) std::filesystem::remove_all(folder);
    return 0;
}
