#include "Support/ScriptedLanguageModelRuntime.h"

#include <stdexcept>

#include "Concurrency/CancellationError.h"

namespace murmurline {
namespace {

constexpr int generatedTokenMarker = -7;

// Pieces of an answer, one per whitespace-separated word with the white space before it.
std::vector<std::string> pieces(const std::string& text) {
    std::vector<std::string> result;
    std::string current;
    bool inWord = false;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (!space && !inWord && !current.empty() &&
            current.find_first_not_of(" \n\t\r") != std::string::npos) {
            result.push_back(std::move(current));
            current.clear();
        }
        inWord = !space;
        current += c;
    }
    if (!current.empty()) {
        if (current.find_first_not_of(" \n\t\r") == std::string::npos && !result.empty())
            result.back() += current;
        else
            result.push_back(std::move(current));
    }
    return result;
}

class Timer {
public:
    explicit Timer(std::function<void(std::chrono::steady_clock::duration)> add)
        : add_(std::move(add)), start_(std::chrono::steady_clock::now()) {}
    ~Timer() { add_(std::chrono::steady_clock::now() - start_); }

private:
    std::function<void(std::chrono::steady_clock::duration)> add_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

class ScriptedLanguageModelRuntime::Cache final : public KeyValueCache {
public:
    explicit Cache(bool trimmable) : trimmable_(trimmable) {}
    int offset() const override { return int(tokens.size()); }
    bool isTrimmable() const override { return trimmable_; }
    int trim(int count) override {
        if (!trimmable_) return 0;
        const int removed = std::min<int>(count, int(tokens.size()));
        tokens.resize(tokens.size() - std::size_t(removed));
        return removed;
    }
    std::vector<int> tokens;

private:
    bool trimmable_;
};

class ScriptedLanguageModelRuntime::Iterator final : public TokenIterator {
public:
    Iterator(std::vector<std::string> pieces, std::vector<std::shared_ptr<Cache>> caches)
        : pieces_(std::move(pieces)), caches_(std::move(caches)) {}
    std::optional<int> next() override {
        if (index_ >= pieces_.size()) return std::nullopt;
        for (auto& cache : caches_) cache->tokens.push_back(generatedTokenMarker);
        return int(index_++);
    }
    const std::string& piece(int token) const { return pieces_[std::size_t(token)]; }
    int generated() const { return int(index_); }

private:
    std::vector<std::string> pieces_;
    std::vector<std::shared_ptr<Cache>> caches_;
    std::size_t index_ = 0;
};

class ScriptedLanguageModelRuntime::Stream final : public GenerationStream {
public:
    Stream(ScriptedLanguageModelRuntime& runtime, std::unique_ptr<TokenIterator> tokens,
           int promptTokenCount)
        : runtime_(runtime), promptTokenCount_(promptTokenCount) {
        iterator_.reset(dynamic_cast<Iterator*>(tokens.release()));
        if (!iterator_) throw std::logic_error("a token iterator of another runtime");
    }
    std::optional<GenerationEvent> next() override {
        Timer timer([this](auto d) { runtime_.addTimeInRuntime(d); });
        if (finished_) return std::nullopt;
        if (auto token = iterator_->next()) return TextChunk{iterator_->piece(*token)};
        finished_ = true;
        return Completion{promptTokenCount_, iterator_->generated()};
    }

private:
    ScriptedLanguageModelRuntime& runtime_;
    std::unique_ptr<Iterator> iterator_;
    int promptTokenCount_;
    bool finished_ = false;
};

class ScriptedLanguageModelRuntime::Context final : public ModelContext {
public:
    Context(ScriptedLanguageModelRuntime& runtime, std::uint64_t containerId)
        : runtime_(runtime), containerId_(containerId) {}

    std::vector<int> prepareChatInput(const ChatInput& input) override {
        Timer timer([this](auto d) { runtime_.addTimeInRuntime(d); });
        prompt_.clear();
        for (const auto& message : input.messages) {
            const auto messageTokens = tokens(message);
            prompt_.insert(prompt_.end(), messageTokens.begin(), messageTokens.end());
        }
        input_ = input;
        return prompt_;
    }

    KeyValueCacheList makeCache(const GenerationParameters&) override {
        KeyValueCacheList layers;
        std::lock_guard lock(runtime_.mutex_);
        for (int i = 0; i < runtime_.layerCount_; ++i)
            layers.push_back(std::make_shared<Cache>(runtime_.trimmableCaches_));
        return layers;
    }

    std::unique_ptr<TokenIterator> makeTokenIterator(std::span<const int> inputTokens,
                                                     const KeyValueCacheList& cache,
                                                     const GenerationParameters& parameters) override {
        std::vector<std::shared_ptr<Cache>> layers;
        std::vector<int> held;
        {
            Timer timer([this](auto d) { runtime_.addTimeInRuntime(d); });
            for (const auto& layer : cache) {
                auto ours = std::dynamic_pointer_cast<Cache>(layer);
                if (!ours) throw std::logic_error("a cache of another runtime");
                if (layers.empty())
                    held = ours->tokens;
                else if (ours->tokens != held)
                    throw std::logic_error("cache layers disagree");
                layers.push_back(std::move(ours));
            }
            held.insert(held.end(), inputTokens.begin(), inputTokens.end());
            if (held != prompt_)
                throw std::logic_error("the caches and fed tokens do not make up the prompt");
            for (auto& layer : layers)
                layer->tokens.insert(layer->tokens.end(), inputTokens.begin(), inputTokens.end());
        }

        Call call{containerId_, input_.messages, input_.templateVariables, parameters,
                  int(prompt_.size()), int(inputTokens.size())};
        runtime_.recordCall(call);
        std::function<void(const Call&)> hook;
        {
            std::lock_guard lock(runtime_.mutex_);
            hook = runtime_.duringGeneration_;
        }
        if (hook) hook(call);
        auto answer = pieces(runtime_.respond(call));
        Timer timer([this](auto d) { runtime_.addTimeInRuntime(d); });
        if (parameters.maximumTokens && int(answer.size()) > *parameters.maximumTokens)
            answer.resize(std::size_t(*parameters.maximumTokens));
        return std::make_unique<Iterator>(std::move(answer), std::move(layers));
    }

    std::unique_ptr<GenerationStream> generate(std::unique_ptr<TokenIterator> tokens,
                                               int) override {
        return std::make_unique<Stream>(runtime_, std::move(tokens), int(prompt_.size()));
    }

private:
    ScriptedLanguageModelRuntime& runtime_;
    std::uint64_t containerId_;
    std::vector<int> prompt_;
    ChatInput input_;
};

class ScriptedLanguageModelRuntime::Container final : public ModelContainer {
public:
    Container(ScriptedLanguageModelRuntime& runtime, std::uint64_t id) : runtime_(runtime), id_(id) {}

    void performExclusively(const std::function<void(ModelContext&)>& body) override {
        std::lock_guard lock(mutex_);
        const int overlapping = ++runtime_.overlapping_;
        int seen = runtime_.maximumOverlap_.load();
        while (overlapping > seen && !runtime_.maximumOverlap_.compare_exchange_weak(seen, overlapping)) {
        }
        struct Leave {
            std::atomic<int>& count;
            ~Leave() { --count; }
        } leave{runtime_.overlapping_};
        Context context(runtime_, id_);
        body(context);
    }

    std::uint64_t id() const { return id_; }

private:
    ScriptedLanguageModelRuntime& runtime_;
    std::uint64_t id_;
    std::mutex mutex_;
};

ScriptedLanguageModelRuntime::ScriptedLanguageModelRuntime()
    : responder_([](const Call& call) { return call.userPrompt(); }) {}

ScriptedLanguageModelRuntime::~ScriptedLanguageModelRuntime() = default;

std::vector<int> ScriptedLanguageModelRuntime::tokens(const ChatMessage& message) {
    std::vector<int> result;
    result.reserve(message.content.size() + 1);
    result.push_back(1 + int(message.role));
    for (unsigned char c : message.content) result.push_back(256 + c);
    return result;
}

std::shared_ptr<LanguageModelRuntime::ModelContainer> ScriptedLanguageModelRuntime::loadContainer(
    ModelHubClient&, const ModelConfiguration& configuration, const LoadProgressHandler& progress,
    std::stop_token stop) {
    LoadScript script;
    std::size_t index;
    {
        std::lock_guard lock(mutex_);
        if (!loadScripts_.empty()) {
            script = std::move(loadScripts_.front());
            loadScripts_.pop_front();
        }
        index = loads_.size();
        loads_.push_back({configuration, 0});
        lastLoadProgress_ = progress;
    }
    const auto checkStop = [&] {
        if (stop.stop_requested() && !script.ignoresStop) throw CancellationError();
    };
    for (const LoadProgress& fraction : script.progress) {
        checkStop();
        if (progress) progress(fraction);
    }
    if (script.during) script.during();
    checkStop();
    if (script.error) std::rethrow_exception(script.error);
    std::function<void()> afterDownload;
    {
        std::lock_guard lock(mutex_);
        if (!configuration.isFolder()) afterDownload = afterRepositoryDownload_;
    }
    if (afterDownload) afterDownload();
    std::lock_guard lock(mutex_);
    const auto id = nextContainerId_++;
    loads_[index].containerId = id;
    return std::make_shared<Container>(*this, id);
}

void ScriptedLanguageModelRuntime::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void ScriptedLanguageModelRuntime::setAfterRepositoryDownload(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    afterRepositoryDownload_ = std::move(hook);
}

void ScriptedLanguageModelRuntime::scriptLoad(LoadScript script) {
    std::lock_guard lock(mutex_);
    loadScripts_.push_back(std::move(script));
}

void ScriptedLanguageModelRuntime::setDuringGeneration(std::function<void(const Call&)> hook) {
    std::lock_guard lock(mutex_);
    duringGeneration_ = std::move(hook);
}

void ScriptedLanguageModelRuntime::setLayerCount(int layers) {
    std::lock_guard lock(mutex_);
    layerCount_ = layers;
}

void ScriptedLanguageModelRuntime::setTrimmableCaches(bool trimmable) {
    std::lock_guard lock(mutex_);
    trimmableCaches_ = trimmable;
}

std::vector<ScriptedLanguageModelRuntime::Call> ScriptedLanguageModelRuntime::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<ScriptedLanguageModelRuntime::Load> ScriptedLanguageModelRuntime::loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
}

LanguageModelRuntime::LoadProgressHandler ScriptedLanguageModelRuntime::lastLoadProgress() const {
    std::lock_guard lock(mutex_);
    return lastLoadProgress_;
}

std::size_t ScriptedLanguageModelRuntime::callCount() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

std::string ScriptedLanguageModelRuntime::respond(const Call& call) {
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        responder = responder_;
    }
    return responder(call);
}

void ScriptedLanguageModelRuntime::recordCall(const Call& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
}

}  // namespace murmurline
