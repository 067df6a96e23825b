#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/LanguageModelRuntime.h"

namespace murmurline {

// A language-model runtime whose answers come from a script, for tests and benchmarks.
//
// It behaves like a real one where our code could get it wrong: prompts become tokens (one per
// byte of the rendered chat, one per role marker), key/value caches hold the actual tokens fed,
// a generation checks that the caches it is given hold exactly the prompt before the fed
// tokens (and fails otherwise), generated tokens extend the caches, and the budget cuts the
// answer (one token per whitespace-separated word). Exclusive access is per container, as the
// runtime promises; the fake counts how many generations overlap across all containers.
class ScriptedLanguageModelRuntime final : public LanguageModelRuntime {
public:
    struct Call {
        std::uint64_t containerId = 0;
        std::vector<ChatMessage> messages;
        std::map<std::string, TemplateValue> templateVariables;
        GenerationParameters parameters;
        int promptTokenCount = 0;
        int fedTokenCount = 0;

        const std::string& systemPrompt() const { return messages.front().content; }
        const std::string& userPrompt() const { return messages.back().content; }
    };

    // The answer to a call; throwing fails the call when its iterator is created.
    using Responder = std::function<std::string(const Call&)>;

    struct LoadScript {
        std::vector<LoadProgress> progress;
        std::exception_ptr error;
        // Runs inside the load, after the progress reports.
        std::function<void()> during;
        // Finishes even when asked to stop, as a load past its last cancellation point does.
        bool ignoresStop = false;
    };

    struct Load {
        ModelConfiguration configuration;
        std::uint64_t containerId = 0;  // 0 when the load failed or was cancelled
    };

    ScriptedLanguageModelRuntime();
    ~ScriptedLanguageModelRuntime() override;

    std::shared_ptr<ModelContainer> loadContainer(ModelHubClient& hub,
                                                  const ModelConfiguration& configuration,
                                                  const LoadProgressHandler& progress,
                                                  std::stop_token stop) override;

    // Answers every call; the default repeats the user message.
    void setResponder(Responder responder);
    // The next loads follow these scripts in order; later loads succeed at once.
    void scriptLoad(LoadScript script);
    // Runs after every successful load from the hub repository, as the files a real download
    // leaves on disk.
    void setAfterRepositoryDownload(std::function<void()> hook);
    // Runs inside each generation, with the container held, before the answer is produced.
    void setDuringGeneration(std::function<void(const Call&)> hook);
    void setLayerCount(int layers);
    void setTrimmableCaches(bool trimmable);

    std::vector<Call> calls() const;
    std::vector<Load> loads() const;
    // The progress handler the last load was given, to report through it after the fact.
    LoadProgressHandler lastLoadProgress() const;
    std::size_t callCount() const;
    int maximumOverlappingGenerations() const { return maximumOverlap_.load(); }
    // Time spent inside the fake's own methods, so a benchmark can leave it out.
    std::chrono::nanoseconds timeInRuntime() const {
        return std::chrono::nanoseconds(timeInRuntime_.load());
    }

    // Renders one message as the fake's tokens; what `prepareChatInput` concatenates.
    static std::vector<int> tokens(const ChatMessage& message);

private:
    class Container;
    class Context;
    class Cache;
    class Iterator;
    class Stream;

    std::string respond(const Call& call);
    void recordCall(const Call& call);
    void addTimeInRuntime(std::chrono::steady_clock::duration duration) {
        timeInRuntime_ += std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    }

    mutable std::mutex mutex_;
    Responder responder_;
    std::function<void(const Call&)> duringGeneration_;
    std::deque<LoadScript> loadScripts_;
    std::vector<Call> calls_;
    std::vector<Load> loads_;
    LoadProgressHandler lastLoadProgress_;
    std::function<void()> afterRepositoryDownload_;
    int layerCount_ = 2;
    bool trimmableCaches_ = true;
    std::uint64_t nextContainerId_ = 1;
    std::atomic<int> overlapping_{0};
    std::atomic<int> maximumOverlap_{0};
    std::atomic<std::int64_t> timeInRuntime_{0};
};

}  // namespace murmurline
