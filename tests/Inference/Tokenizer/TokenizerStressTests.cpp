#include "Inference/Tokenizer/Qwen3TestData.h"
#include "Inference/Tokenizer/StreamingDetokenizer.h"
#include "Inference/Tokenizer/Tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace murmurline {
namespace {

// One loaded tokenizer is shared by every generation; encoding and decoding from several
// threads at once must give each the same answers as alone.
TEST(TokenizerStress, EncodesAndDecodesFromManyThreadsAtOnce) {
    const auto file = testing::qwen3TokenizerFolder() / "tokenizer.json";
    if (!std::filesystem::exists(file)) FAIL() << testing::missingQwen3DataMessage();
    const auto tokenizer = Tokenizer::fromFile(file);
    const auto goldens = nlohmann::json::parse(
        std::ifstream(std::filesystem::path(MURMURLINE_SOURCE_DIR) / "tests/Inference/Tokenizer/qwen3-token-goldens.json"));
    std::vector<std::pair<std::string, std::vector<TokenId>>> cases;
    for (const auto& golden : goldens) cases.emplace_back(golden["text"], golden["ids"].get<std::vector<TokenId>>());

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (std::size_t i = 0; i < cases.size(); ++i) {
                    const auto& [text, ids] = cases[(i + static_cast<std::size_t>(t) * 7) % cases.size()];
                    if (tokenizer.encode(text) != ids) ++mismatches;
                    StreamingDetokenizer stream(tokenizer);
                    std::string streamed;
                    for (const auto id : ids) streamed += stream.append(id);
                    streamed += stream.finish();
                    if (streamed != tokenizer.decode(ids)) ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace murmurline
