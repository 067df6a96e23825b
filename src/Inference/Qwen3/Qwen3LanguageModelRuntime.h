#pragma once

#include "Platform/LanguageModelRuntime.h"

namespace murmurline {

// The language-model runtime over our own Qwen3 engine: a container holds the mapped model,
// its tokenizer and chat template; contexts hand out key/value caches, token iterators over
// them and text streams decoded as tokens complete characters.
class Qwen3LanguageModelRuntime : public LanguageModelRuntime {
public:
    // `threadCount` 0 uses every hardware thread.
    explicit Qwen3LanguageModelRuntime(unsigned threadCount = 0) : threadCount_(threadCount) {}

    // The files a container needs from a repository.
    static const std::vector<std::string>& repositoryFilePatterns();

    std::shared_ptr<ModelContainer> loadContainer(ModelHubClient& hub,
                                                  const ModelConfiguration& configuration,
                                                  const LoadProgressHandler& progress,
                                                  std::stop_token stop) override;

private:
    unsigned threadCount_;
};

}  // namespace murmurline
