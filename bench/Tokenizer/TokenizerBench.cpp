// Prints one figure a line for the Qwen3 tokenizer and chat template: the time to load
// tokenizer.json, to encode a prompt of a few thousand tokens (cold and repeated), to stream
// its decoding, and to render a polishing chat. Needs scripts/fetch-test-data.
#include "Inference/ChatTemplate/ChatTemplate.h"
#include "Inference/Tokenizer/Qwen3TestData.h"
#include "Inference/Tokenizer/StreamingDetokenizer.h"
#include "Inference/Tokenizer/Tokenizer.h"
#include "Inference/Tokenizer/TokenizerConfiguration.h"

#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename Work>
double bestOf(int runs, Work work) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, millisecondsSince(start));
    }
    return best;
}

}  // namespace

int main() {
    using namespace murmurline;
    const auto folder = testing::qwen3TokenizerFolder();

    const auto loadStart = Clock::now();
    const auto loadCpuStart = std::clock();
    const auto tokenizer = Tokenizer::fromFile(folder / "tokenizer.json");
    std::printf("tokenizer_load_ms %.1f\n", millisecondsSince(loadStart));
    // The processor time too: on a busy machine the wall time says little.
    std::printf("tokenizer_load_cpu_ms %.1f\n", 1000.0 * static_cast<double>(std::clock() - loadCpuStart) / CLOCKS_PER_SEC);

    const std::string paragraph =
        "So I think we should, um, move the meeting to Thursday \u2014 sorry, Friday \u2014 because the quarterly "
        "numbers aren't ready yet. D\u00e9j\u00e0 vu: 3 of 12 reports (25%) were late in 2024! \u65e5\u672c\u8a9e "
        "\U0001F44D\n";
    std::string prompt;
    while (prompt.size() < 16000) prompt += paragraph;
    std::vector<TokenId> ids;
    const double encodeMs = bestOf(5, [&] { ids = tokenizer.encode(prompt); });
    std::printf("encode_tokens %zu\n", ids.size());
    std::printf("encode_ms %.2f\n", encodeMs);
    std::printf("encode_tokens_per_second %.0f\n", ids.size() / (encodeMs / 1000.0));

    const double decodeMs = bestOf(5, [&] {
        StreamingDetokenizer stream(tokenizer);
        std::string text;
        for (const auto id : ids) text += stream.append(id);
        text += stream.finish();
    });
    std::printf("stream_decode_ms %.2f\n", decodeMs);

    const auto configuration = TokenizerConfiguration::fromFile(folder / "tokenizer_config.json");
    const auto parseStart = Clock::now();
    const auto chatTemplate = ChatTemplate::parse(configuration.chatTemplate);
    std::printf("chat_template_parse_ms %.3f\n", millisecondsSince(parseStart));
    std::vector<ChatMessage> messages{{"system", std::string(2600, 'x')}};
    for (int i = 0; i < 14; ++i) {
        messages.push_back({"user", "i think i think we should leave at at noon"});
        messages.push_back({"assistant", "I think we should leave at noon."});
    }
    messages.push_back({"user", prompt.substr(0, 2400)});
    std::string rendered;
    const double renderMs = bestOf(5, [&] {
        rendered = chatTemplate.render(messages, true, {{"enable_thinking", TemplateValue(false)}});
    });
    std::printf("chat_render_ms %.3f\n", renderMs);
    const double chatEncodeMs = bestOf(5, [&] { ids = tokenizer.encode(rendered); });
    std::printf("chat_prompt_tokens %zu\n", ids.size());
    std::printf("chat_prompt_encode_ms %.2f\n", chatEncodeMs);
    return 0;
}
