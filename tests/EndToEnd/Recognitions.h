#pragma once

// The record of what the application's speech engine recognized, which the tests' entry
// writes and the end-to-end test and benchmark read.
#include <nlohmann/json.hpp>

#include "EndToEnd/ThreadSchedule.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace murmurline::endtoend {

// The file in the recognitions folder where the tests' entry records every recognition.
inline constexpr const char* recognitionsFileName = "recognitions.jsonl";

// Now, in milliseconds of the system clock, which other processes read alike.
inline double systemMilliseconds() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One recognition the application's speech engine returned, as the tests' entry records it.
struct Recognition {
    std::size_t samples = 0;
    double seconds = 0;   // the engine's own time for it
    double finished = 0;  // when it returned, in `systemMilliseconds`
    std::string text;
    PassSchedule schedule;  // what the scheduler did with the process's threads meanwhile
};

// Every recognition recorded in `folder`, in the order the engine returned them; a line
// still being written is left for the next read.
inline std::vector<Recognition> readRecognitions(const std::filesystem::path& folder) {
    std::vector<Recognition> records;
    std::ifstream file(folder / recognitionsFileName);
    for (std::string line; std::getline(file, line);) {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object()) continue;
        records.push_back({record.value("samples", std::size_t{0}), record.value("seconds", 0.0),
                           record.value("finished", 0.0), record.value("text", std::string()),
                           PassSchedule::from(record)});
    }
    return records;
}

// The file in the recognitions folder where the tests' entry records every generation of the
// language model under forced answers.
inline constexpr const char* generationsFileName = "generations.jsonl";

// One generation of the language model: when its prompt was handed over and when it picked
// its last token, in `systemMilliseconds`, and the tokens it generated.
struct Generation {
    double started = 0;
    double ended = 0;
    std::size_t tokens = 0;
};

inline std::vector<Generation> readGenerations(const std::filesystem::path& folder) {
    std::vector<Generation> records;
    std::ifstream file(folder / generationsFileName);
    for (std::string line; std::getline(file, line);) {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object()) continue;
        records.push_back(
            {record.value("started", 0.0), record.value("ended", 0.0), record.value("tokens", std::size_t{0})});
    }
    return records;
}

// The samples of the recognition numbered `index` (from 0), when the entry kept them.
inline std::vector<float> readRecognitionSamples(const std::filesystem::path& folder, std::size_t index) {
    std::ifstream in(folder / ("recognition-" + std::to_string(index) + ".f32"), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<float> samples(bytes.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

}  // namespace murmurline::endtoend
