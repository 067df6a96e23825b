#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Inference/Core/InferenceError.h"
#include "Inference/Parakeet/ParakeetSpeechEngine.h"
#include "Inference/Parakeet/ParakeetTestModel.h"
#include "Platform/Linux/CurlModelHubClient.h"
#include "Platform/Linux/SoxrResampler.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/HomelessFolderCases.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

namespace fs = std::filesystem;
using Phase = SpeechRecognitionEngine::Progress::Phase;
using Version = SpeechRecognitionEngine::ModelVersion;
using Precision = SpeechRecognitionEngine::EncoderPrecision;

const std::string listingTarget = "/api/models/mlx-community/parakeet-tdt-0.6b-v3/revision/main?blobs=true";
std::string fileTarget(const std::string& name) { return "/mlx-community/parakeet-tdt-0.6b-v3/resolve/main/" + name; }

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Serves a tiny model in the published layout from a loopback hub.
class ParakeetSpeechEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::writeParakeetTestModel(root_ / "source", {});
        for (const auto& name : ParakeetSpeechEngine::downloadedFiles()) files_[name] = readFile(root_ / "source" / name);
    }

    void serve(std::optional<std::size_t> truncateWeightsAfter = std::nullopt) {
        nlohmann::json siblings = nlohmann::json::array();
        for (const auto& [name, contents] : files_) {
            siblings.push_back({{"rfilename", name}, {"size", contents.size()}});
            LoopbackHttpServer::Response response{200, contents, {}, {}, {}, false};
            if (name == "model.safetensors") response.truncateAfter = truncateWeightsAfter;
            server_.route(fileTarget(name), response);
        }
        siblings.push_back({{"rfilename", "README.md"}, {"size", 5}});
        server_.route(listingTarget, {200, nlohmann::json{{"siblings", siblings}}.dump(), {}, {}, {}, false});
    }

    CurlModelHubClient hub() {
        CurlModelHubClient::Options options;
        options.endpoint = server_.baseUrl() + "/";
        return CurlModelHubClient(root_ / "data", options);
    }

    fs::path download(ParakeetSpeechEngine& engine, const SpeechRecognitionEngine::ProgressCallback& progress = {}) {
        return engine.download(std::nullopt, false, Version::v3, Precision::int8, progress);
    }
    bool present(const ParakeetSpeechEngine& engine, const fs::path& folder) {
        return engine.isModelPresent(folder, Version::v3, Precision::int8);
    }

    TemporaryFolder temporary_;
    const fs::path root_ = temporary_.path();
    std::map<std::string, std::string> files_;
    LoopbackHttpServer server_;
    SoxrResampler resampler_;
};

TEST_F(ParakeetSpeechEngineTest, DownloadsPreparesAndThenFindsTheModelPresent) {
    serve();
    auto client = hub();
    ParakeetSpeechEngine engine(client, resampler_, {2, 0});
    const fs::path folder = client.localRepositoryFolder(SpeechRecognitionEngine::parakeetRepository);
    EXPECT_FALSE(present(engine, folder));

    std::vector<SpeechRecognitionEngine::Progress> records;
    EXPECT_EQ(download(engine, [&](const auto& p) { records.push_back(p); }), folder);
    EXPECT_TRUE(present(engine, folder));
    EXPECT_TRUE(fs::exists(folder / "encoder-int8.safetensors"));
    EXPECT_FALSE(fs::exists(folder / "README.md"));

    // Downloading 0 of 2, 1 of 2, 2 of 2, then compiling, then listing; fractions never fall.
    ASSERT_FALSE(records.empty());
    std::vector<Phase> phases;
    for (const auto& r : records)
        if (phases.empty() || phases.back() != r.phase) phases.push_back(r.phase);
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::downloading, Phase::compiling, Phase::listing}));
    for (std::size_t i = 1; i < records.size(); ++i)
        EXPECT_GE(records[i].fractionCompleted, records[i - 1].fractionCompleted) << i;
    EXPECT_EQ(records.front().completedFiles, 0);
    EXPECT_EQ(records.front().totalFiles, 2);
    const auto lastDownload = std::find_if(records.rbegin(), records.rend(), [](const auto& r) { return r.phase == Phase::downloading; });
    EXPECT_EQ(lastDownload->completedFiles, 2);
    const auto compiling = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.phase == Phase::compiling; });
    EXPECT_EQ(compiling->modelName, "Parakeet TDT 0.6B v3");

    // Present: no request reaches the hub and nothing is reported.
    const auto requestsBefore = server_.requests().size();
    records.clear();
    EXPECT_EQ(download(engine, [&](const auto& p) { records.push_back(p); }), folder);
    EXPECT_EQ(server_.requests().size(), requestsBefore);
    EXPECT_TRUE(records.empty());
}

TEST_F(ParakeetSpeechEngineTest, DownloadProgressIsTheShareOfTheListedBytes) {
    serve();
    auto client = hub();
    ParakeetSpeechEngine engine(client, resampler_, {2, 0});
    std::vector<SpeechRecognitionEngine::Progress> records;
    download(engine, [&](const auto& p) { records.push_back(p); });

    std::uint64_t listed = 0;
    for (const auto& [name, contents] : files_) listed += contents.size();
    std::size_t withBytes = 0;
    for (const auto& r : records) {
        if (r.phase != Phase::downloading || !r.totalBytes) continue;
        ++withBytes;
        ASSERT_TRUE(r.completedBytes);
        EXPECT_EQ(*r.totalBytes, listed);
        // The small config file done first moves the bar by its bytes, not by half.
        EXPECT_NEAR(r.fractionCompleted, 0.90 * double(*r.completedBytes) / double(listed), 1e-9);
    }
    EXPECT_GT(withBytes, 0u);
}

TEST_F(ParakeetSpeechEngineTest, ACutDownloadLeavesTheModelAbsentAndTheNextOneCompletesIt) {
    serve(files_["model.safetensors"].size() / 2);
    auto client = hub();
    ParakeetSpeechEngine engine(client, resampler_, {2, 0});
    EXPECT_THROW(download(engine), ModelHubClient::DownloadError);
    const fs::path folder = client.localRepositoryFolder(SpeechRecognitionEngine::parakeetRepository);
    EXPECT_FALSE(present(engine, folder));
    EXPECT_FALSE(fs::exists(folder / "model.safetensors"));
    EXPECT_FALSE(fs::exists(folder / ParakeetSpeechEngine::completionRecordFileName));

    serve();
    download(engine);
    EXPECT_TRUE(present(engine, folder));
}

TEST_F(ParakeetSpeechEngineTest, PresenceNeedsEveryRecordedFileAtItsRecordedSize) {
    serve();
    auto client = hub();
    ParakeetSpeechEngine engine(client, resampler_, {2, 0});
    const fs::path folder = download(engine);
    const fs::path kept = root_ / "kept";
    fs::copy(folder, kept, fs::copy_options::recursive);
    const struct { const char* what; std::function<void()> damage; } cases[] = {
        {"record removed", [&] { fs::remove(folder / ParakeetSpeechEngine::completionRecordFileName); }},
        {"record garbled", [&] { std::ofstream(folder / ParakeetSpeechEngine::completionRecordFileName) << "{"; }},
        {"weights removed", [&] { fs::remove(folder / "model.safetensors"); }},
        {"int8 encoder removed", [&] { fs::remove(folder / "encoder-int8.safetensors"); }},
        {"weights cut short", [&] { fs::resize_file(folder / "model.safetensors", 100); }},
        {"config grown", [&] { std::ofstream(folder / "config.json", std::ios::app) << " "; }},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        fs::copy(kept, folder, fs::copy_options::recursive);
        ASSERT_TRUE(present(engine, folder));
        c.damage();
        EXPECT_FALSE(present(engine, folder)) << c.what;
    }
}

TEST_F(ParakeetSpeechEngineTest, NamesOnlyTheFilesTheCompletionRecordShowsDamaged) {
    serve();
    auto client = hub();
    ParakeetSpeechEngine engine(client, resampler_, {2, 0});
    const fs::path folder = download(engine);
    const fs::path kept = root_ / "kept";
    fs::copy(folder, kept, fs::copy_options::recursive);
    const std::string record = ParakeetSpeechEngine::completionRecordFileName;
    const struct {
        const char* what;
        std::function<void()> damage;
        std::vector<std::string> damaged;
    } cases[] = {
        {"whole", [] {}, {}},
        {"weights cut short", [&] { fs::resize_file(folder / "model.safetensors", 100); }, {"model.safetensors"}},
        {"int8 encoder removed", [&] { fs::remove(folder / "encoder-int8.safetensors"); }, {"encoder-int8.safetensors"}},
        {"record garbled", [&] { std::ofstream(folder / record) << "{"; },
         {record, "config.json", "model.safetensors", "encoder-int8.safetensors"}},
        // At their recorded sizes the files are kept, whatever else keeps them from loading.
        {"weights garbled at full size",
         [&] { std::ofstream(folder / "model.safetensors", std::ios::in | std::ios::out) << "garbage"; }, {}},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        fs::copy(kept, folder, fs::copy_options::recursive);
        c.damage();
        EXPECT_EQ(ParakeetSpeechEngine::damagedFiles(folder), c.damaged) << c.what;
    }
}

TEST_F(ParakeetSpeechEngineTest, RecognizesWithAFreshDecoderStateEachTime) {
    serve();
    auto client = hub();
    ParakeetSpeechEngine engine(client, resampler_, {2, 0});
    const fs::path folder = download(engine);
    std::vector<Phase> loadPhases;
    const auto bundle = engine.load(folder, Version::v3, Precision::int8, [&](const auto& p) { loadPhases.push_back(p.phase); });
    EXPECT_EQ(loadPhases, std::vector<Phase>{Phase::listing});
    const auto recognizer = engine.createRecognizer();
    const auto audio = testing::parakeetTestAudio(16000 * 2);
    EXPECT_THROW(engine.decoderLayerCount(*recognizer), InferenceError);
    engine.warm(*recognizer);  // nothing loaded yet: nothing to warm, and no failure

    engine.loadIntoRecognizer(*recognizer, bundle);
    const int layers = engine.decoderLayerCount(*recognizer);
    EXPECT_EQ(layers, 2);
    const auto first = engine.freshDecoderState(layers);
    const std::string once = engine.recognize(*recognizer, audio, *first, std::nullopt).text;
    const auto second = engine.freshDecoderState(layers);
    engine.warm(*recognizer);  // changes no result
    EXPECT_EQ(engine.recognize(*recognizer, audio, *second, std::string("de")).text, once);
    EXPECT_FALSE(once.empty());
    const auto wrong = engine.freshDecoderState(layers + 1);
    EXPECT_THROW(engine.recognize(*recognizer, audio, *wrong, std::nullopt), InferenceError);

    // The same model loaded directly gives the same text.
    ParakeetRecognizer direct(ParakeetModel::load(folder, ParakeetModel::Precision::int8), {2, 0});
    auto state = direct.makeDecoderState(layers);
    EXPECT_EQ(direct.recognize(audio, state).text, once);
    EXPECT_EQ(&engine.resampler(), &resampler_);
}

TEST_F(ParakeetSpeechEngineTest, RefusesAnotherTargetAndForcedDownloadsFetchAgain) {
    serve();
    auto client = hub();
    ParakeetSpeechEngine engine(client, resampler_, {2, 0});
    EXPECT_THROW(engine.download(root_ / "elsewhere", false, Version::v3, Precision::int8, {}), InferenceError);
    const fs::path folder = download(engine);
    const auto requests = server_.requestsFor(fileTarget("model.safetensors")).size();
    EXPECT_EQ(engine.download(folder, true, Version::v3, Precision::int8, {}), folder);
    EXPECT_EQ(server_.requestsFor(fileTarget("model.safetensors")).size(), requests + 1);
    EXPECT_TRUE(present(engine, folder));
}

TEST(ParakeetSpeechEngine, DefaultModelFolderLiesUnderTheUserDataFolder) {
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const char* savedHome = std::getenv("HOME");
    const std::string previousData = savedData ? savedData : "", previousHome = savedHome ? savedHome : "";
    ::setenv("XDG_DATA_HOME", "/tmp/data-home", 1);
    EXPECT_EQ(ParakeetSpeechEngine::defaultParakeetFolder(),
              fs::path("/tmp/data-home/Vocalith/models/mlx-community/parakeet-tdt-0.6b-v3"));
    EXPECT_FALSE(ParakeetSpeechEngine::isComplete(ParakeetSpeechEngine::defaultParakeetFolder()));
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
    ::setenv("XDG_DATA_HOME", "relative", 1);
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(ParakeetSpeechEngine::defaultDataFolder(), fs::path("/home/someone/.local/share/Vocalith"));
    if (savedData) ::setenv("XDG_DATA_HOME", previousData.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
    if (savedHome) ::setenv("HOME", previousHome.c_str(), 1); else ::unsetenv("HOME");
}

TEST(ParakeetSpeechEngine, WithoutAHomeFolderTheModelsGoToAUsableTemporaryFolder) {
    TemporaryFolder places;
    for (const auto& c : homelessFolderCases(places.path())) {
        const auto environment = c.environment("XDG_DATA_HOME");
        EXPECT_EQ(ParakeetSpeechEngine::defaultDataFolder(), c.folder / "Vocalith") << c.name;
    }
}

}  // namespace
}  // namespace murmurline
