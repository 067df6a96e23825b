#include "Inference/ChatTemplate/ChatTemplate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace murmurline {
namespace {

// A parsed template is shared by every polishing call; renders on several threads at once
// keep their own namespaces and loop state.
TEST(ChatTemplateStress, RendersFromManyThreadsAtOnce) {
    const auto parsed = ChatTemplate::parse(
        "{%- set ns = namespace(n=0) -%}"
        "{%- for m in messages -%}{%- set ns.n = ns.n + 1 -%}[{{ loop.index }}:{{ m.role }}:{{ m.content|trim }}]{%- endfor -%}"
        "{{ ns.n }}{% if add_generation_prompt %}>{% endif %}");
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                const int count = 1 + (round + t) % 5;
                std::vector<ChatMessage> messages;
                std::string expected;
                for (int i = 0; i < count; ++i) {
                    messages.push_back({"user", " m" + std::to_string(t) + " "});
                    expected += "[" + std::to_string(i + 1) + ":user:m" + std::to_string(t) + "]";
                }
                expected += std::to_string(count) + ">";
                if (parsed.render(messages, true) != expected) ++mismatches;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace murmurline
