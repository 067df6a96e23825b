#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/ModelHubClient.h"

namespace murmurline {

// The runtime that runs the polishing language model (Qwen3 0.6B with 4-bit weights) on the
// machine. Everything here blocks the calling thread; callers run it off the main thread.
//
// The runtime loads a model into a `ModelContainer`. All use of a loaded model goes through the
// container's exclusive access, which hands out a `ModelContext` for the duration of one call:
// the chat template and tokenizer, fresh key/value caches, and token generation.
class LanguageModelRuntime {
public:
    // Where a model comes from: a hub repository at a revision, or a local folder holding
    // "config.json", the tokenizer files and the weights in safetensors form.
    struct ModelConfiguration {
        struct Repository {
            std::string id;
            std::string revision = "main";
            friend bool operator==(const Repository&, const Repository&) = default;
        };

        std::variant<Repository, std::filesystem::path> source;
        // Tokenizer from another repository; none means the model's own.
        std::optional<std::string> tokenizerId;
        std::string defaultPrompt = "hello";
        // End-of-sequence tokens beyond the model's own, by text.
        std::vector<std::string> extraEndOfSequenceTokens;

        static constexpr std::string_view qwen3_0_6b_4bitRepository = "mlx-community/Qwen3-0.6B-4bit";

        // The built-in entry for Qwen3 0.6B with 4-bit weights.
        static ModelConfiguration qwen3_0_6b_4bit() {
            return {Repository{std::string(qwen3_0_6b_4bitRepository), "main"}, {}, "hello", {}};
        }
        // A model read from `folder` alone; loading it needs no network.
        static ModelConfiguration folder(std::filesystem::path folder) {
            return {std::move(folder), {}, "hello", {}};
        }
        bool isFolder() const { return std::holds_alternative<std::filesystem::path>(source); }

        friend bool operator==(const ModelConfiguration&, const ModelConfiguration&) = default;
    };

    // Completed share of a load, 0 to 1: the download (when the model comes from the hub),
    // then the weights and tokenizer; during the download also the hub's byte counts.
    struct LoadProgress {
        // A plain fraction converts, for the steps that move no bytes.
        LoadProgress(double fractionCompleted) : fractionCompleted(fractionCompleted) {}
        LoadProgress(double fractionCompleted, ModelHubClient::Progress download)
            : fractionCompleted(fractionCompleted), download(download) {}
        double fractionCompleted;
        std::optional<ModelHubClient::Progress> download;
    };
    // Called on the loading thread.
    using LoadProgressHandler = std::function<void(const LoadProgress&)>;

    struct ChatMessage {
        enum class Role { system, user, assistant };
        Role role;
        std::string content;
        friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
    };

    // A value handed to the model's own chat template, such as "enable_thinking" = false.
    using TemplateValue = std::variant<bool, std::int64_t, double, std::string>;

    // Role-tagged messages (text only: no images, videos or tools) and template variables,
    // rendered with the model's chat template, the generation prompt appended.
    struct ChatInput {
        std::vector<ChatMessage> messages;
        std::map<std::string, TemplateValue> templateVariables;
    };

    // One layer's keys and values for the positions fed so far. Layers are shared objects:
    // a generation extends the caches it is given in place.
    class KeyValueCache {
    public:
        virtual ~KeyValueCache() = default;
        // Positions held.
        virtual int offset() const = 0;
        virtual bool isTrimmable() const = 0;
        // Drops up to `count` positions from the end; returns how many were dropped.
        virtual int trim(int count) = 0;
    };
    using KeyValueCacheList = std::vector<std::shared_ptr<KeyValueCache>>;

    struct GenerationParameters {
        // Prompt tokens fed per forward pass while prefilling.
        int prefillStepSize = 512;
        // Tokens to generate at most; none means until end of sequence.
        std::optional<int> maximumTokens;
        // A rotating cache of at most this many positions; none keeps every position.
        std::optional<int> maximumKeyValueSize;
        // Key/value quantization; none keeps full precision.
        std::optional<int> keyValueBits;
        int keyValueGroupSize = 64;
        int quantizedKeyValueStart = 0;
        // 0 decodes greedily.
        float temperature = 0.6f;
        float topP = 1.0f;
        std::optional<float> repetitionPenalty;
        int repetitionContextSize = 20;
    };

    // Token by token generation over a prompt. Creating one prefills the caches with the
    // input tokens; `next` then yields generated token ids, none once the budget is spent or
    // an end-of-sequence token came.
    class TokenIterator {
    public:
        virtual ~TokenIterator() = default;
        virtual std::optional<int> next() = 0;
    };

    struct TextChunk {
        std::string text;
    };
    struct Completion {
        int promptTokenCount = 0;
        int generatedTokenCount = 0;
    };
    struct ToolCall {
        std::string name;
        std::string arguments;
    };
    using GenerationEvent = std::variant<TextChunk, Completion, ToolCall>;

    // The decoded events of one generation: text chunks as tokens complete characters, then
    // one `Completion`; none afterwards. Dropping the stream early ends the generation.
    class GenerationStream {
    public:
        virtual ~GenerationStream() = default;
        virtual std::optional<GenerationEvent> next() = 0;
    };

    // What a loaded model offers while its container is held. Valid only inside `perform`.
    class ModelContext {
    public:
        virtual ~ModelContext() = default;
        // Renders the chat with the model's template and tokenizes it.
        virtual std::vector<int> prepareChatInput(const ChatInput& input) = 0;
        // One empty cache per layer, shaped by the parameters.
        virtual KeyValueCacheList makeCache(const GenerationParameters& parameters) = 0;
        // Prefills `cache` with `inputTokens`; the caches must hold the prompt before them.
        virtual std::unique_ptr<TokenIterator> makeTokenIterator(
            std::span<const int> inputTokens, const KeyValueCacheList& cache,
            const GenerationParameters& parameters) = 0;
        // Decodes the iterator's tokens into text with the model's tokenizer and stops at the
        // model's end-of-sequence tokens. `inputTokenCount` is the number of tokens fed.
        virtual std::unique_ptr<GenerationStream> generate(std::unique_ptr<TokenIterator> tokens,
                                                           int inputTokenCount) = 0;
    };

    // A loaded model with its tokenizer and configuration.
    class ModelContainer {
    public:
        virtual ~ModelContainer() = default;

        // Runs `body` with the model while no other `perform` of this container runs;
        // exceptions of `body` pass through.
        virtual void performExclusively(const std::function<void(ModelContext&)>& body) = 0;

        template <class Body>
        auto perform(Body&& body) -> std::invoke_result_t<Body, ModelContext&> {
            using Result = std::invoke_result_t<Body, ModelContext&>;
            if constexpr (std::is_void_v<Result>) {
                performExclusively([&](ModelContext& context) { body(context); });
            } else {
                std::optional<Result> result;
                performExclusively([&](ModelContext& context) { result.emplace(body(context)); });
                return std::move(*result);
            }
        }
    };

    virtual ~LanguageModelRuntime() = default;

    // Loads a container. A repository configuration is first brought to disk through `hub`
    // (its repository folder), then read from there. Honours `stop` during the download and
    // between loading steps by throwing `CancellationError`; any other failure throws an
    // exception whose `what()` describes it to the user.
    virtual std::shared_ptr<ModelContainer> loadContainer(ModelHubClient& hub,
                                                          const ModelConfiguration& configuration,
                                                          const LoadProgressHandler& progress,
                                                          std::stop_token stop) = 0;
};

}  // namespace murmurline
