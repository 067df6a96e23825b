#include "Inference/Qwen3/Qwen3LanguageModelRuntime.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "Concurrency/CancellationError.h"
#include "Inference/ChatTemplate/ChatTemplate.h"
#include "Inference/ChatTemplate/ChatTemplateError.h"
#include "Inference/Core/InferenceError.h"
#include "Inference/Core/SafetensorsFile.h"
#include "Inference/Qwen3/ContextCache.h"
#include "Inference/Qwen3/Qwen3Model.h"
#include "Inference/Qwen3/TokenIterator.h"
#include "Inference/Tokenizer/StreamingDetokenizer.h"
#include "Inference/Tokenizer/Tokenizer.h"
#include "Inference/Tokenizer/TokenizerConfiguration.h"

namespace murmurline {

namespace {

using Runtime = LanguageModelRuntime;

// The tokens that end a turn or the text, whatever the configuration files say besides.
constexpr const char* endTokens[] = {"<|im_end|>", "<|endoftext|>"};

// One layer's view of a shared cache of all layers.
class LayerCache : public Runtime::KeyValueCache {
public:
    LayerCache(std::shared_ptr<ContextCache> cache, std::size_t layer)
        : cache_(std::move(cache)), layer_(layer) {}
    int offset() const override { return int(cache_->keyValues().layerLength(layer_)); }
    bool isTrimmable() const override { return true; }
    int trim(int count) override {
        return count <= 0 ? 0 : int(cache_->keyValues().trimLayer(layer_, std::size_t(count)));
    }
    const std::shared_ptr<ContextCache>& cache() const { return cache_; }

private:
    std::shared_ptr<ContextCache> cache_;
    std::size_t layer_;
};

struct LoadedModel {
    std::unique_ptr<Qwen3Model> model;
    Tokenizer tokenizer;
    ChatTemplate chatTemplate;
    TokenizerConfiguration tokenizerConfiguration;
    std::vector<TokenId> stopTokens;
};

class Iterator : public Runtime::TokenIterator {
public:
    Iterator(LoadedModel& loaded, std::shared_ptr<ContextCache> cache, std::vector<TokenId> prompt,
             GenerationParameters parameters, TokenPicker picker)
        : cache_(std::move(cache)),
          tokens_(*loaded.model, *cache_, prompt, parameters, loaded.stopTokens, std::move(picker)) {
        // The runtime's contract: the caches hold the prompt once the iterator exists.
        tokens_.prefill();
    }
    std::optional<int> next() override { return tokens_.next(); }
    std::size_t generatedCount() const { return tokens_.generatedCount(); }

private:
    std::shared_ptr<ContextCache> cache_;
    murmurline::TokenIterator tokens_;
};

class Stream : public Runtime::GenerationStream {
public:
    Stream(const LoadedModel& loaded, std::unique_ptr<Runtime::TokenIterator> tokens,
           int inputTokenCount)
        : loaded_(loaded),
          tokens_(std::move(tokens)),
          detokenizer_(loaded.tokenizer, true),
          inputTokenCount_(inputTokenCount) {}

    std::optional<Runtime::GenerationEvent> next() override {
        while (!ended_) {
            const auto token = tokens_->next();
            if (!token || std::find(loaded_.stopTokens.begin(), loaded_.stopTokens.end(),
                                    *token) != loaded_.stopTokens.end()) {
                ended_ = true;
                auto rest = detokenizer_.finish();
                if (!rest.empty()) return Runtime::TextChunk{std::move(rest)};
                break;
            }
            ++generated_;
            auto text = detokenizer_.append(*token);
            if (!text.empty()) return Runtime::TextChunk{std::move(text)};
        }
        if (completed_) return std::nullopt;
        completed_ = true;
        return Runtime::Completion{inputTokenCount_, generated_};
    }

private:
    const LoadedModel& loaded_;
    std::unique_ptr<Runtime::TokenIterator> tokens_;
    StreamingDetokenizer detokenizer_;
    int inputTokenCount_;
    int generated_ = 0;
    bool ended_ = false;
    bool completed_ = false;
};

class Context : public Runtime::ModelContext {
public:
    Context(LoadedModel& loaded, const Qwen3LanguageModelRuntime::TokenPickerFactory& pickers)
        : loaded_(loaded), pickers_(pickers) {}

    std::vector<int> prepareChatInput(const Runtime::ChatInput& input) override {
        std::vector<ChatMessage> messages;
        for (const auto& message : input.messages) {
            const char* role = message.role == Runtime::ChatMessage::Role::system ? "system"
                               : message.role == Runtime::ChatMessage::Role::user ? "user"
                                                                                   : "assistant";
            messages.push_back({role, message.content});
        }
        TemplateValue::Mapping variables;
        for (const auto& [name, value] : input.templateVariables)
            std::visit([&, &key = name](const auto& v) { variables.emplace_back(key, TemplateValue(v)); },
                       value);
        const auto& configuration = loaded_.tokenizerConfiguration;
        if (configuration.bosToken) variables.emplace_back("bos_token", *configuration.bosToken);
        if (configuration.eosToken) variables.emplace_back("eos_token", *configuration.eosToken);
        const auto text = loaded_.chatTemplate.render(messages, true, variables);
        const auto tokens = loaded_.tokenizer.encode(text);
        return {tokens.begin(), tokens.end()};
    }

    Runtime::KeyValueCacheList makeCache(const Runtime::GenerationParameters& parameters) override {
        checkSupported(parameters);
        auto shared = std::make_shared<ContextCache>(*loaded_.model);
        Runtime::KeyValueCacheList layers;
        for (std::size_t l = 0; l < loaded_.model->config().layerCount; ++l)
            layers.push_back(std::make_shared<LayerCache>(shared, l));
        return layers;
    }

    std::unique_ptr<Runtime::TokenIterator> makeTokenIterator(
        std::span<const int> inputTokens, const Runtime::KeyValueCacheList& cache,
        const Runtime::GenerationParameters& parameters) override {
        checkSupported(parameters);
        const auto* first = cache.empty() ? nullptr : dynamic_cast<const LayerCache*>(cache.front().get());
        if (first == nullptr || cache.size() != loaded_.model->config().layerCount)
            throw InferenceError("The key/value caches were not made by this model");
        auto shared = first->cache();
        // The caches hold the prompt before `inputTokens`; what they hold runs again only
        // where they were trimmed.
        std::vector<TokenId> prompt(shared->tokens().begin(),
                                    shared->tokens().begin() +
                                        std::ptrdiff_t(std::min(shared->tokens().size(),
                                                                shared->keyValues().length())));
        prompt.insert(prompt.end(), inputTokens.begin(), inputTokens.end());
        murmurline::GenerationParameters ours;
        ours.temperature = parameters.temperature;
        ours.topP = parameters.topP;
        ours.maxTokens = parameters.maximumTokens
                             ? std::size_t(std::max(0, *parameters.maximumTokens))
                             : std::numeric_limits<std::size_t>::max();
        ours.prefillStepSize = std::size_t(std::max(1, parameters.prefillStepSize));
        ours.seed = ++seed_;
        TokenPicker picker = pickers_ ? pickers_(loaded_.tokenizer, prompt, loaded_.stopTokens) : TokenPicker{};
        return std::make_unique<Iterator>(loaded_, shared, std::move(prompt), ours, std::move(picker));
    }

    std::unique_ptr<Runtime::GenerationStream> generate(std::unique_ptr<Runtime::TokenIterator> tokens,
                                                        int inputTokenCount) override {
        return std::make_unique<Stream>(loaded_, std::move(tokens), inputTokenCount);
    }

private:
    static void checkSupported(const Runtime::GenerationParameters& parameters) {
        if (parameters.maximumKeyValueSize || parameters.keyValueBits || parameters.repetitionPenalty)
            throw InferenceError(
                "Rotating or quantized key/value caches and repetition penalties are not supported");
    }

    LoadedModel& loaded_;
    const Qwen3LanguageModelRuntime::TokenPickerFactory& pickers_;
    std::uint64_t seed_ = 0;
};

class Container : public Runtime::ModelContainer {
public:
    Container(std::unique_ptr<LoadedModel> loaded, Qwen3LanguageModelRuntime::TokenPickerFactory pickers)
        : loaded_(std::move(loaded)), pickers_(std::move(pickers)) {}

    void performExclusively(const std::function<void(Runtime::ModelContext&)>& body) override {
        std::lock_guard lock(mutex_);
        Context context(*loaded_, pickers_);
        body(context);
    }

private:
    std::mutex mutex_;
    std::unique_ptr<LoadedModel> loaded_;
    Qwen3LanguageModelRuntime::TokenPickerFactory pickers_;
};

void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

}  // namespace

const std::vector<std::string>& Qwen3LanguageModelRuntime::repositoryFilePatterns() {
    static const std::vector<std::string> patterns{"*.json", "*.safetensors"};
    return patterns;
}

std::vector<std::string> Qwen3LanguageModelRuntime::damagedFiles(const std::filesystem::path& folder) {
    std::vector<std::string> damaged;
    for (const char* name : {"config.json", "tokenizer.json", "tokenizer_config.json"}) {
        std::error_code error;
        const auto size = std::filesystem::file_size(folder / name, error);
        if (error || size == 0) damaged.emplace_back(name);
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.' || entry.path().extension() != ".safetensors") continue;
        try {
            SafetensorsFile::open(entry.path());
        } catch (const InferenceError&) {
            damaged.push_back(name);
        }
    }
    return damaged;
}

std::shared_ptr<Runtime::ModelContainer> Qwen3LanguageModelRuntime::loadContainer(
    ModelHubClient& hub, const ModelConfiguration& configuration,
    const LoadProgressHandler& progress, std::stop_token stop) {
    const auto report = [&](double fraction) {
        if (progress) progress(std::clamp(fraction, 0.0, 1.0));
    };
    const auto reportDownload = [&](double fraction, const ModelHubClient::Progress& download) {
        if (progress) progress({std::clamp(fraction, 0.0, 1.0), download});
    };
    checkStop(stop);
    std::filesystem::path folder;
    // With a download, it takes most of the time; the mapping and checks take the rest.
    const double downloadShare = configuration.isFolder() ? 0.0 : 0.9;
    if (const auto* repository = std::get_if<ModelConfiguration::Repository>(&configuration.source)) {
        folder = hub.downloadSnapshot({repository->id, repository->revision}, repositoryFilePatterns(),
                                      [&](const ModelHubClient::Progress& p) {
                                          reportDownload(downloadShare * p.fractionCompleted(), p);
                                      },
                                      stop);
    } else {
        folder = std::get<std::filesystem::path>(configuration.source);
    }
    checkStop(stop);
    report(downloadShare);

    std::filesystem::path tokenizerFolder = folder;
    if (configuration.tokenizerId)
        tokenizerFolder = hub.downloadSnapshot({*configuration.tokenizerId, "main"},
                                               {"tokenizer.json", "tokenizer_config.json"}, {}, stop);
    checkStop(stop);

    auto tokenizerConfiguration =
        TokenizerConfiguration::fromFile(tokenizerFolder / "tokenizer_config.json");
    if (tokenizerConfiguration.chatTemplate.empty())
        throw InferenceError((tokenizerFolder / "tokenizer_config.json").string() +
                             " has no chat template");
    auto chatTemplate = [&] {
        try {
            return ChatTemplate::parse(tokenizerConfiguration.chatTemplate);
        } catch (const ChatTemplateError& error) {
            throw InferenceError("The chat template of " + (tokenizerFolder / "tokenizer_config.json").string() +
                                 " is unusable: " + error.what());
        }
    }();
    auto tokenizer = Tokenizer::fromFile(tokenizerFolder / "tokenizer.json");
    checkStop(stop);
    // Checked at every step of the load too, so that a quitting program waits for no more
    // than one step.
    auto model = Qwen3Model::load(folder, {threadCount_, bestQuantizedKernelSet()}, [&](double f) {
        checkStop(stop);
        report(downloadShare + (1.0 - downloadShare) * f);
    });
    checkStop(stop);
    auto loaded = std::make_unique<LoadedModel>(
        LoadedModel{std::move(model), std::move(tokenizer), std::move(chatTemplate),
                    std::move(tokenizerConfiguration), {}});

    auto& stops = loaded->stopTokens;
    for (const auto id : loaded->model->config().endTokenIds) stops.push_back(id);
    std::vector<std::string> names(std::begin(endTokens), std::end(endTokens));
    if (loaded->tokenizerConfiguration.eosToken) names.push_back(*loaded->tokenizerConfiguration.eosToken);
    names.insert(names.end(), configuration.extraEndOfSequenceTokens.begin(),
                 configuration.extraEndOfSequenceTokens.end());
    for (const auto& name : names)
        if (const auto id = loaded->tokenizer.tokenId(name)) stops.push_back(*id);
    std::sort(stops.begin(), stops.end());
    stops.erase(std::unique(stops.begin(), stops.end()), stops.end());
    report(1.0);
    return std::make_shared<Container>(std::move(loaded), pickers_);
}

}  // namespace murmurline
