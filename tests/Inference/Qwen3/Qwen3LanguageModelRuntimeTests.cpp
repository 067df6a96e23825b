/*
 * Runs the language model runtime end to end on a tiny repository written to a temporary folder,
 * with a hub that serves local folders in place of downloads. A test loads a container, enters its
 * context through perform, turns chat messages into tokens, and hands these with a cache to a
 * token iterator, which generate wraps in a stream of events. The cache outlives the iterators and
 * is changed by them, so its offset shows how many tokens the model has run, and it must be
 * trimmed before a different continuation. Each test has its own copy of the repository and may
 * damage it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>


#include "Concurrency/CancellationError.h"
#include "Inference/Core/InferenceError.h"
#include "Inference/Qwen3/ForcedAnswerPicker.h"
#include "Inference/Qwen3/Qwen3LanguageModelRuntime.h"
#include "Inference/Qwen3/TinyQwen3Repository.h"
#include "Inference/Tokenizer/Tokenizer.h"
#include "Support/TemporaryFolder.h"
#include "Transcription/PolishingPrompts.h"

namespace murmurline {
namespace {

using Runtime = LanguageModelRuntime;

// A hub whose repositories are folders prepared by the test.
class FolderHub : public ModelHubClient {
public:
    explicit FolderHub(std::filesystem::path base) : base_(std::move(base)) {}
    std::filesystem::path localRepositoryFolder(std::string_view id) const override {
        return repositoryFolder(base_, id);
    }
    // Transfers nothing: it records the request, reports progress and returns the prepared folder.
    // The stop is checked between the two reports, so a cancelled download has announced its start
    // but never its end.
    std::filesystem::path downloadSnapshot(const Repository& repository,
                                           const std::vector<std::string>& patterns,
                                           const ProgressHandler& progress,
                                           std::stop_token stop) override {
        requests.push_back(repository.id + "@" + repository.revision);
        requestedPatterns = patterns;
        if (progress) progress({0, 100});
        if (stop.stop_requested()) throw CancellationError();
        if (progress) progress({100, 100});
        return localRepositoryFolder(repository.id);
    }
    // One "id@revision" entry per download, so an empty list proves that the hub was not asked.
    std::vector<std::string> requests;
    // The patterns of the latest download only.
    std::vector<std::string> requestedPatterns;

private:
    std::filesystem::path base_;
};

class Qwen3LanguageModelRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The same mapping the hub uses, so a download of this id returns the folder prepared
        // here.
        folder_ = ModelHubClient::repositoryFolder(base_, "mlx-community/Qwen3-0.6B-4bit");
        std::filesystem::create_directories(folder_);
        testing::writeTinyQwen3Repository(folder_);
    }
    // Temperature 0 takes the random choice out of sampling, so that two runs over the same tokens
    // can be compared token for token.
    static Runtime::GenerationParameters greedy(int maximumTokens) {
        Runtime::GenerationParameters parameters;
        parameters.temperature = 0;
        parameters.maximumTokens = maximumTokens;
        return parameters;
    }

    // Members are initialized in the order they are declared, and base_ reads temporary_, so
    // temporary_ must stay first.
    TemporaryFolder temporary_;
    const std::filesystem::path base_ = temporary_.path();
    std::filesystem::path folder_;
};

TEST_F(Qwen3LanguageModelRuntimeTest, LoadsFromTheHubWithProgressAndGeneratesAStream) {
    FolderHub hub(base_);
    Qwen3LanguageModelRuntime runtime(2);
    std::vector<double> fractions;
    auto container = runtime.loadContainer(hub, Runtime::ModelConfiguration::qwen3_0_6b_4bit(),
                                           [&](const Runtime::LoadProgress& p) { fractions.push_back(p.fractionCompleted); }, {});
    EXPECT_EQ(hub.requests, std::vector<std::string>{"mlx-community/Qwen3-0.6B-4bit@main"});
    EXPECT_THAT(hub.requestedPatterns, ::testing::Contains("*.safetensors"));
    ASSERT_FALSE(fractions.empty());
    // Loading continues after the hub has reported 100 of 100, yet the fractions may not step back
    // and must end at exactly 1.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    const auto tokenizer = Tokenizer::fromFile(folder_ / "tokenizer.json");
    container->perform([&](Runtime::ModelContext& context) {
        Runtime::ChatInput input;
        input.messages = {{Runtime::ChatMessage::Role::system, "Fix it."},
                          {Runtime::ChatMessage::Role::user, "hi"}};
        // With thinking off, the rendered prompt ends in an empty think block, as the expected
        // text below shows.
        input.templateVariables["enable_thinking"] = false;
        const auto tokens = context.prepareChatInput(input);
        EXPECT_EQ(tokenizer.decode(std::vector<TokenId>(tokens.begin(), tokens.end())),
                  "<|im_start|>system\nFix it.<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n"
                  "<|im_start|>assistant\n<think>\n\n</think>\n\n");

        // The stream's text is the decoding of the iterator's tokens, stop tokens excluded.
        auto cache = context.makeCache(greedy(6));
        auto iterator = context.makeTokenIterator(tokens, cache, greedy(6));
        EXPECT_EQ(cache.front()->offset(), int(tokens.size()));  // prefilled on creation
        std::vector<TokenId> direct;
        while (const auto token = iterator->next()) direct.push_back(*token);
        // Every token but a last one that hit the limit has been run.
        const int held = cache.front()->offset();
        // With a prompt of 30 tokens and six generated ones, the cache holds 35 if the sixth was
        // picked at the limit and not run, or 36 if it was run.
        EXPECT_GE(held, int(tokens.size() + direct.size()) - 1);
        EXPECT_LE(held, int(tokens.size() + direct.size()));

        // Asking for more than a layer holds removes everything and returns the count removed.
        // Each layer is trimmed by itself, and all must be empty or the next run would continue
        // after the first one's tokens.
        for (auto& layer : cache) EXPECT_EQ(layer->trim(1000), held);
        EXPECT_EQ(cache.back()->offset(), 0);
        auto stream = context.generate(context.makeTokenIterator(tokens, cache, greedy(6)), int(tokens.size()));
        std::string text;
        std::optional<Runtime::Completion> completion;
        // Text arrives in chunks and the counts in a completion event, so the text has to be
        // joined before it is compared.
        while (const auto event = stream->next()) {
            if (const auto* chunk = std::get_if<Runtime::TextChunk>(&*event)) text += chunk->text;
            if (const auto* done = std::get_if<Runtime::Completion>(&*event)) completion = *done;
        }
        ASSERT_TRUE(completion);
        EXPECT_EQ(completion->promptTokenCount, int(tokens.size()));
        EXPECT_EQ(completion->generatedTokenCount, int(direct.size()));
        EXPECT_EQ(text, tokenizer.decode(direct, true));
        // An exhausted stream keeps returning nothing.
        EXPECT_FALSE(stream->next());
    });
}

TEST_F(Qwen3LanguageModelRuntimeTest, NamesOnlyTheFilesShownDamagedByTheirSizes) {
    namespace fs = std::filesystem;
    // An intact copy outside the repository's folder, from which every case is restored.
    const fs::path kept = base_ / "kept";
    fs::copy(folder_, kept, fs::copy_options::recursive);
    std::string weights;
    // The weights' name is looked up by extension, so the test does not depend on what the
    // repository calls them.
    for (const auto& entry : fs::directory_iterator(folder_))
        if (entry.path().extension() == ".safetensors") weights = entry.path().filename().string();
    ASSERT_FALSE(weights.empty());
    // The garbled case opens the file for reading and writing, which keeps its contents: only the
    // first byte is overwritten and the size stays the same. The other cases change a size or
    // remove a file.
    const struct {
        const char* what;
        std::function<void()> damage;
        std::vector<std::string> damaged;
    } cases[] = {
        {"whole", [] {}, {}},
        {"weights cut short", [&] { fs::resize_file(folder_ / weights, fs::file_size(folder_ / weights) / 2); }, {weights}},
        {"tokenizer emptied", [&] { fs::resize_file(folder_ / "tokenizer.json", 0); }, {"tokenizer.json"}},
        {"config removed", [&] { fs::remove(folder_ / "config.json"); }, {"config.json"}},
        // Loading may still fail on it, but nothing shows that its bytes are not all there.
        {"config garbled at full size",
         [&] { std::ofstream(folder_ / "config.json", std::ios::in | std::ios::out) << "!"; }, {}},
    };
    for (const auto& c : cases) {
        // Emptying the folder first keeps one case's damage out of the next. The damage runs after
        // the copy, so the sizes it reads are those of whole files.
        fs::remove_all(folder_);
        fs::copy(kept, folder_, fs::copy_options::recursive);
        c.damage();
        EXPECT_EQ(Qwen3LanguageModelRuntime::damagedFiles(folder_), c.damaged) << c.what;
    }
}

// The benchmarks' forced answer: the text each polishing prompt asks to polish comes back
// through the model's forward passes, token for token, and the turn ends. Earlier turns with
// markers of their own, as the few-shot history has, do not count.
TEST_F(Qwen3LanguageModelRuntimeTest, AForcedAnswerReturnsTheTextToPolishAndEndsTheTurn) {
    FolderHub hub(base_);
    Qwen3LanguageModelRuntime runtime(2, testing::forcedAnswerPickers());
    auto container = runtime.loadContainer(hub, Runtime::ModelConfiguration::folder(folder_), {}, {});
    // The cases reach each way textToPolish finds its text: between the transcript markers, under
    // the target heading, and the whole turn. The blank line inside the third answer checks that a
    // segment ends only at a blank line followed by the next heading.
    const struct {
        std::string prompt;
        std::string answer;
    } cases[] = {
        {PolishingPrompts::chunkPrompt("so we meet at noon, right?"), "so we meet at noon, right?"},
        {PolishingPrompts::streamingPrompt("Then we eat.", "We can go now.", "See you."), "Then we eat."},
        {PolishingPrompts::streamingPrompt("Line one.\n\nLine two.", "", ""), "Line one.\n\nLine two."},
        {"hello there", "hello there"},
    };
    for (const auto& c : cases) {
        container->perform([&](Runtime::ModelContext& context) {
            Runtime::ChatInput input;
            // The earlier user turn has transcript markers too, so a search from the front would
            // answer "an example".
            input.messages = {{Runtime::ChatMessage::Role::system, "Fix it."},
                              {Runtime::ChatMessage::Role::user, PolishingPrompts::chunkPrompt("an example")},
                              {Runtime::ChatMessage::Role::assistant, "An example."},
                              {Runtime::ChatMessage::Role::user, c.prompt}};
            input.templateVariables["enable_thinking"] = false;
            const auto tokens = context.prepareChatInput(input);
            // 200 tokens leave room for the longest answer and its stop token. If the limit ended
            // the turn instead, the last token might not have been run and the offset check below
            // would not hold.
            auto cache = context.makeCache(greedy(200));
            auto stream =
                context.generate(context.makeTokenIterator(tokens, cache, greedy(200)), int(tokens.size()));
            std::string text;
            std::optional<Runtime::Completion> completion;
            while (const auto event = stream->next()) {
                if (const auto* chunk = std::get_if<Runtime::TextChunk>(&*event)) text += chunk->text;
                if (const auto* done = std::get_if<Runtime::Completion>(&*event)) completion = *done;
            }
            EXPECT_EQ(text, c.answer) << c.prompt;
            ASSERT_TRUE(completion);
            // Each answer token was run through the model before the stop token was picked.
            EXPECT_EQ(cache.front()->offset(), int(tokens.size()) + completion->generatedTokenCount);
        });
    }
}

TEST_F(Qwen3LanguageModelRuntimeTest, ATrimmedCacheReusesItsPrefix) {
    FolderHub hub(base_);
    Qwen3LanguageModelRuntime runtime(2);
    auto container = runtime.loadContainer(hub, Runtime::ModelConfiguration::folder(folder_), {}, {});
    // A configuration that names a folder is loaded from there without a download.
    EXPECT_TRUE(hub.requests.empty());
    container->perform([&](Runtime::ModelContext& context) {
        // Both inputs share these eight tokens; the first adds two more and the second one.
        const std::vector<int> prefix{257, 115, 121, 115, 10, 70, 105, 120};
        std::vector<int> first = prefix, second = prefix;
        first.insert(first.end(), {65, 66});
        second.insert(second.end(), {67});

        // The iterator appends to the cache it is given, so the input must hold only the tokens
        // that are not in that cache yet.
        const auto run = [&](Runtime::KeyValueCacheList& cache, std::span<const int> input) {
            auto iterator = context.makeTokenIterator(input, cache, greedy(5));
            std::vector<int> tokens;
            while (const auto token = iterator->next()) tokens.push_back(*token);
            return tokens;
        };
        auto shared = context.makeCache(greedy(5));
        run(shared, first);
        // Covers the two tokens that only the first input has and the generated ones that were
        // run: an offset of 14 gives 6 to trim, which leaves the prefix of 8.
        const int extra = shared.front()->offset() - int(prefix.size());
        for (auto& layer : shared) EXPECT_EQ(layer->trim(extra), extra);
        EXPECT_EQ(shared.front()->offset(), int(prefix.size()));
        // Only the ninth token is passed in; the other eight are taken from the cache.
        const auto reused = run(shared, std::span(second).subspan(prefix.size()));

        auto fresh = context.makeCache(greedy(5));
        // The fresh cache runs all nine tokens. Equal output shows that the trimmed cache kept the
        // prefix intact and that nothing of the first continuation remained.
        EXPECT_EQ(run(fresh, second), reused);
    });
}

TEST_F(Qwen3LanguageModelRuntimeTest, LoadFailuresAndCancellation) {
    FolderHub hub(base_);
    Qwen3LanguageModelRuntime runtime(1);
    std::stop_source stopped;
    // Stopped before loading begins. A folder configuration does not go through the hub, so the
    // cancellation has to come from the runtime itself.
    stopped.request_stop();
    EXPECT_THROW(runtime.loadContainer(hub, Runtime::ModelConfiguration::folder(folder_), {},
                                       stopped.get_token()),
                 CancellationError);

    std::filesystem::remove(folder_ / "tokenizer.json");
    EXPECT_ANY_THROW(runtime.loadContainer(hub, Runtime::ModelConfiguration::folder(folder_), {}, {}));
    // Restores the tokenizer, so that the cut weights are the only damage in the next load.
    testing::writeTinyQwen3Repository(folder_);
    std::filesystem::resize_file(folder_ / "model.safetensors", 1000);
    // Caught by hand because the message is checked too: it must name the damaged file. An
    // exception of another type would escape and fail the test.
    try {
        runtime.loadContainer(hub, Runtime::ModelConfiguration::folder(folder_), {}, {});
        ADD_FAILURE() << "a truncated model loaded";
    } catch (const InferenceError& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("model.safetensors"));
    }
}

}  // namespace
}  // namespace murmurline
