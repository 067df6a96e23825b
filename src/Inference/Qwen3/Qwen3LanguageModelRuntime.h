#pragma once

#include <filesystem>
#include <functional>
#include <span>

#include "Inference/Qwen3/TokenIterator.h"
#include "Inference/Tokenizer/Tokenizer.h"
#include "Platform/LanguageModelRuntime.h"

namespace murmurline {

// The language-model runtime over our own Qwen3 engine: a container holds the mapped model,
// its tokenizer and chat template; contexts hand out key/value caches, token iterators over
// them and text streams decoded as tokens complete characters.
class Qwen3LanguageModelRuntime : public LanguageModelRuntime {
public:
    // Makes the token picker of one generation from the model's tokenizer, the whole prompt and
    // the tokens that end a turn. Benchmarks only: the product samples.
    using TokenPickerFactory = std::function<TokenPicker(const Tokenizer& tokenizer, std::span<const TokenId> prompt,
                                                         std::span<const TokenId> stopTokens)>;

    // `threadCount` 0 uses every hardware thread.
    explicit Qwen3LanguageModelRuntime(unsigned threadCount = 0, TokenPickerFactory pickers = {})
        : threadCount_(threadCount), pickers_(std::move(pickers)) {}

    // The files a container needs from a repository.
    static const std::vector<std::string>& repositoryFilePatterns();

    // The files of a model folder that are shown damaged by their sizes: a configuration or
    // tokenizer file that is missing or empty, a weights file whose header names bytes past
    // its end. A file that merely fails to load is not among them.
    static std::vector<std::string> damagedFiles(const std::filesystem::path& folder);

    std::shared_ptr<ModelContainer> loadContainer(ModelHubClient& hub,
                                                  const ModelConfiguration& configuration,
                                                  const LoadProgressHandler& progress,
                                                  std::stop_token stop) override;

private:
    unsigned threadCount_;
    TokenPickerFactory pickers_;
};

}  // namespace murmurline
