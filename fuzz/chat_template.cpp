// A chat template as tokenizer_config.json carries it, parsed and rendered with a small chat,
// as every polishing request renders it.
#include "FuzzInput.h"
#include "Inference/ChatTemplate/ChatTemplate.h"
#include "Inference/ChatTemplate/ChatTemplateError.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murmurline;
    try {
        const auto parsed = ChatTemplate::parse(fuzz::text(data, size));
        const std::vector<ChatMessage> messages{
            {"system", "Fix the punctuation."}, {"user", "hello world"}, {"assistant", "<think>\n</think>\n\nHello, world."}};
        (void)parsed.render(messages, true, {{"enable_thinking", TemplateValue(false)}, {"bos_token", TemplateValue("<s>")}});
    } catch (const ChatTemplateError&) {
    }
    return 0;
}
