#include "Platform/Linux/CurlModelHubClient.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Concurrency/CancellationError.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

namespace fs = std::filesystem;
using Reason = ModelHubClient::DownloadError::Reason;

constexpr const char* repository = "acme/tiny-model";
const std::string listingTarget = "/api/models/acme/tiny-model/revision/main";

std::string fileTarget(const std::string& name) { return "/acme/tiny-model/resolve/main/" + name; }

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void writeFile(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// Every entry below `folder`, hidden ones included, as relative paths.
std::vector<std::string> entriesUnder(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

struct ListedFile {
    std::string name;
    std::optional<std::uint64_t> size;
};

std::string listing(const std::vector<ListedFile>& files) {
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto& file : files) {
        nlohmann::json sibling{{"rfilename", file.name}};
        if (file.size) sibling["size"] = *file.size;
        siblings.push_back(sibling);
    }
    return nlohmann::json{{"id", repository}, {"siblings", siblings}}.dump();
}

class CurlModelHubClientTest : public ::testing::Test {
protected:
    CurlModelHubClient client(std::optional<std::string> token = std::nullopt,
                              std::chrono::seconds stallTimeout = std::chrono::seconds(30)) {
        CurlModelHubClient::Options options;
        options.endpoint = server_.baseUrl() + "/";
        options.accessToken = std::move(token);
        options.stallTimeout = stallTimeout;
        return CurlModelHubClient(base_, options);
    }

    // Serves `files` with their contents; the listing gives sizes when `listSizes`.
    void serve(const std::vector<std::pair<std::string, std::string>>& files, bool listSizes) {
        std::vector<ListedFile> listed;
        for (const auto& [name, contents] : files) {
            listed.push_back({name, listSizes ? std::optional<std::uint64_t>(contents.size())
                                              : std::nullopt});
            server_.route(fileTarget(name), {200, contents, {}, {}, {}, false});
        }
        server_.route(listingTarget, {200, listing(listed), {}, {}, {}, false});
    }

    ModelHubClient::DownloadError::Reason failureOf(CurlModelHubClient& hub,
                                                    std::vector<std::string> patterns = {},
                                                    ModelHubClient::ProgressHandler progress = {},
                                                    std::stop_token stop = {}) {
        try {
            hub.downloadSnapshot({repository, "main"}, patterns, progress, stop);
        } catch (const ModelHubClient::DownloadError& error) {
            EXPECT_NE(std::string(error.what()), "");
            return error.reason();
        }
        ADD_FAILURE() << "the download succeeded";
        return Reason::network;
    }

    fs::path repositoryFolder() const { return base_ / "models" / "acme" / "tiny-model"; }

    LoopbackHttpServer server_;
    TemporaryFolder temporary_;
    const fs::path base_ = temporary_.path();
};

TEST_F(CurlModelHubClientTest, DownloadsTheMatchingFilesWithByteWeightedProgress) {
    const std::string weights(70000, 'w');
    serve({{"config.json", "{\"a\":1}"},
           {"tokenizer.json", std::string(3000, 't')},
           {"model.safetensors", weights},
           {"README.md", "read me"},
           {"sub/nested.json", "{}"}},
          true);
    auto hub = client("secret-token");
    std::vector<ModelHubClient::Progress> reports;
    const auto folder = hub.downloadSnapshot({repository, "main"}, {"*.json", "*.safetensors"},
                                             [&](const auto& p) { reports.push_back(p); }, {});

    EXPECT_EQ(folder, repositoryFolder());
    EXPECT_EQ(entriesUnder(folder),
              (std::vector<std::string>{"config.json", "model.safetensors", "sub/nested.json",
                                        "tokenizer.json"}));
    EXPECT_EQ(readFile(folder / "model.safetensors"), weights);
    EXPECT_EQ(readFile(folder / "sub/nested.json"), "{}");

    const std::uint64_t total = 7 + 3000 + 70000 + 2;
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front().completedBytes, 0u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].totalBytes, total) << i;
        if (i > 0) {
            EXPECT_GE(reports[i].completedBytes, reports[i - 1].completedBytes) << i;
        }
    }
    EXPECT_EQ(reports.back().completedBytes, total);
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted(), 1.0);

    // The token goes to the hub as a bearer header on every request.
    for (const auto& request : server_.requests())
        EXPECT_EQ(request.header("authorization"), "Bearer secret-token") << request.target;
    EXPECT_TRUE(server_.requestsFor(fileTarget("README.md")).empty());
}

TEST_F(CurlModelHubClientTest, SendsNoAuthorizationWithoutAToken) {
    serve({{"config.json", "{}"}}, true);
    auto hub = client();
    hub.downloadSnapshot({repository, "main"}, {}, {}, {});
    ASSERT_FALSE(server_.requests().empty());
    for (const auto& request : server_.requests())
        EXPECT_FALSE(request.header("authorization")) << request.target;
}

TEST_F(CurlModelHubClientTest, LearnsUnlistedSizesFromTheResponseHeadersBeforeDownloading) {
    serve({{"config.json", std::string(500, 'c')}, {"model.safetensors", std::string(1500, 'm')}},
          false);
    auto hub = client();
    std::vector<ModelHubClient::Progress> reports;
    hub.downloadSnapshot({repository, "main"}, {}, [&](const auto& p) { reports.push_back(p); },
                         {});
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().totalBytes, 2000u);
    EXPECT_EQ(reports.back().completedBytes, 2000u);
    EXPECT_EQ(readFile(repositoryFolder() / "model.safetensors"), std::string(1500, 'm'));
}

TEST_F(CurlModelHubClientTest, KeepsFilesAlreadyPresentWithTheListedSize) {
    serve({{"config.json", "{\"new\":1}"}, {"model.safetensors", "0123456789"}}, true);
    writeFile(repositoryFolder() / "config.json", "{\"old\":1}");     // same size: kept
    writeFile(repositoryFolder() / "model.safetensors", "short");     // wrong size: replaced
    auto hub = client();
    hub.downloadSnapshot({repository, "main"}, {}, {}, {});
    EXPECT_EQ(readFile(repositoryFolder() / "config.json"), "{\"old\":1}");
    EXPECT_EQ(readFile(repositoryFolder() / "model.safetensors"), "0123456789");
    EXPECT_TRUE(server_.requestsFor(fileTarget("config.json")).empty());
}

TEST_F(CurlModelHubClientTest, FollowsRedirectsWithoutTakingTheTokenToAnotherHost) {
    serve({{"config.json", "{}"}}, true);
    const std::string contentHost =
        "http://localhost:" + std::to_string(server_.port()) + "/blobs/weights";
    server_.route(listingTarget, {200, listing({{"config.json", 2}, {"model.safetensors", 4}}),
                                  {}, {}, {}, false});
    server_.route(fileTarget("model.safetensors"), LoopbackHttpServer::Response::redirect(contentHost));
    server_.route("/blobs/weights", {200, "WXYZ", {}, {}, {}, false});
    auto hub = client("secret-token");
    hub.downloadSnapshot({repository, "main"}, {}, {}, {});
    EXPECT_EQ(readFile(repositoryFolder() / "model.safetensors"), "WXYZ");
    const auto blobRequests = server_.requestsFor("/blobs/weights");
    ASSERT_EQ(blobRequests.size(), 1u);
    EXPECT_FALSE(blobRequests[0].header("authorization"));
}

// Each failure leaves no file behind under the repository folder, temporary ones included.
TEST_F(CurlModelHubClientTest, FailedTransfersLeaveNoFileBehind) {
    const std::string weights(20000, 'w');
    const struct {
        const char* name;
        bool listSizes;
        LoopbackHttpServer::Response response;
        Reason expected;
    } cases[] = {
        {"truncated, length announced", false, {200, weights, {}, 9000, {}, false},
         Reason::incomplete},
        {"truncated, length only in the listing", true, {200, weights, {}, 9000, {}, true},
         Reason::incomplete},
        {"shorter than listed", true, {200, weights.substr(0, 100), {}, {}, {}, false},
         Reason::incomplete},
        {"missing file", true, {404, "Not Found", {}, {}, {}, false}, Reason::notFound},
        {"refused", true, {403, "Forbidden", {}, {}, {}, false}, Reason::unauthorized},
        {"server error", true, {500, "Oops", {}, {}, {}, false}, Reason::httpStatus},
    };
    for (const auto& c : cases) {
        fs::remove_all(base_ / "models");
        server_.route(listingTarget,
                      {200,
                       listing({{"config.json", 2},
                                {"model.safetensors",
                                 c.listSizes ? std::optional<std::uint64_t>(weights.size())
                                             : std::nullopt}}),
                       {}, {}, {}, false});
        server_.route(fileTarget("config.json"), {200, "{}", {}, {}, {}, false});
        server_.route(fileTarget("model.safetensors"), c.response);
        auto hub = client();
        EXPECT_EQ(failureOf(hub), c.expected) << c.name;
        EXPECT_EQ(entriesUnder(repositoryFolder()), std::vector<std::string>{"config.json"})
            << c.name;
    }
}

TEST_F(CurlModelHubClientTest, ReportsAMissingRepositoryAndAnUnreadableListing) {
    const struct {
        const char* name;
        LoopbackHttpServer::Response response;
        Reason expected;
    } cases[] = {
        {"no such repository", {404, "{\"error\":\"Repository not found\"}", {}, {}, {}, false},
         Reason::notFound},
        {"unauthorized", {401, "", {}, {}, {}, false}, Reason::unauthorized},
        {"not json", {200, "<html>", {}, {}, {}, false}, Reason::invalidListing},
        {"no siblings", {200, "{\"id\":\"x\"}", {}, {}, {}, false}, Reason::invalidListing},
        {"sibling without name", {200, "{\"siblings\":[{\"size\":3}]}", {}, {}, {}, false},
         Reason::invalidListing},
    };
    for (const auto& c : cases) {
        server_.route(listingTarget, c.response);
        auto hub = client();
        EXPECT_EQ(failureOf(hub), c.expected) << c.name;
        EXPECT_TRUE(entriesUnder(base_).empty()) << c.name;
    }
}

TEST_F(CurlModelHubClientTest, AStalledTransferFails) {
    server_.route(listingTarget, {200, listing({{"model.safetensors", 10000}}), {}, {}, {}, false});
    server_.route(fileTarget("model.safetensors"),
                  {200, std::string(10000, 'w'), {}, {}, 4000, false});
    auto hub = client(std::nullopt, std::chrono::seconds(1));
    EXPECT_EQ(failureOf(hub), Reason::network);
    EXPECT_TRUE(entriesUnder(repositoryFolder()).empty());
}

TEST_F(CurlModelHubClientTest, AStopRequestEndsAStalledTransfer) {
    server_.route(listingTarget, {200, listing({{"model.safetensors", 10000}}), {}, {}, {}, false});
    server_.route(fileTarget("model.safetensors"),
                  {200, std::string(10000, 'w'), {}, {}, 4000, false});
    auto hub = client();
    std::stop_source stop;
    // Asked once the stalled transfer has delivered what it will deliver.
    const auto progress = [&](const ModelHubClient::Progress& p) {
        if (p.completedBytes >= 4000) stop.request_stop();
    };
    EXPECT_THROW(hub.downloadSnapshot({repository, "main"}, {}, progress, stop.get_token()),
                 CancellationError);
    EXPECT_TRUE(entriesUnder(repositoryFolder()).empty());
}

TEST_F(CurlModelHubClientTest, AStopRequestedBeforehandFetchesNothing) {
    serve({{"config.json", "{}"}}, true);
    auto hub = client();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(hub.downloadSnapshot({repository, "main"}, {}, {}, stop.get_token()),
                 CancellationError);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CurlModelHubClientTest, RejectsListedNamesThatWouldEscapeTheRepositoryFolder) {
    const char* hostile[] = {"../escape.json", "../../../../tmp/escape.json", "/etc/escape.json",
                             "sub/../../escape.json", "sub\\..\\..\\escape.json"};
    for (const char* name : hostile) {
        server_.route(listingTarget,
                      {200, listing({{"config.json", 2}, {name, 2}}), {}, {}, {}, false});
        server_.route(fileTarget("config.json"), {200, "{}", {}, {}, {}, false});
        auto hub = client();
        EXPECT_EQ(failureOf(hub, {"*.json"}), Reason::unsafeFileName) << name;
        EXPECT_TRUE(entriesUnder(base_).empty()) << name;
    }
}

TEST_F(CurlModelHubClientTest, NeverWritesThroughALinkInTheRepositoryFolder) {
    const fs::path outside = temporary_.path() / "outside";
    writeFile(outside / "keep.txt", "outside");
    fs::create_directories(repositoryFolder());
    fs::create_directory_symlink(outside, repositoryFolder() / "sub");
    serve({{"sub/nested.json", "{}"}}, true);
    auto hub = client();
    EXPECT_EQ(failureOf(hub), Reason::fileSystem);
    EXPECT_EQ(entriesUnder(outside), std::vector<std::string>{"keep.txt"});
}

TEST_F(CurlModelHubClientTest, FetchesAFileThatIsOnlyALinkOfTheListedSize) {
    const fs::path outside = temporary_.path() / "outside.json";
    writeFile(outside, "{\"old\":1}");
    fs::create_directories(repositoryFolder());
    fs::create_symlink(outside, repositoryFolder() / "config.json");
    serve({{"config.json", "{\"new\":1}"}}, true);
    auto hub = client();
    hub.downloadSnapshot({repository, "main"}, {}, {}, {});
    EXPECT_EQ(server_.requestsFor(fileTarget("config.json")).size(), 1u);
    EXPECT_FALSE(fs::is_symlink(repositoryFolder() / "config.json"));
    EXPECT_EQ(readFile(repositoryFolder() / "config.json"), "{\"new\":1}");
    EXPECT_EQ(readFile(outside), "{\"old\":1}");
}

TEST_F(CurlModelHubClientTest, RemovesWhatKilledDownloadsLeftButNotAFileBeingWritten) {
    // Files as a download killed mid-way leaves them, and one a running download holds.
    writeFile(repositoryFolder() / ".model.safetensors.incomplete.Ab3dE9", std::string(1 << 20, 'x'));
    writeFile(repositoryFolder() / "sub" / ".nested.json.incomplete.zzzzzz", "partial");
    writeFile(repositoryFolder() / ".config.json.incomplete.Wrtng1", "being written");
    const int running = ::open((repositoryFolder() / ".config.json.incomplete.Wrtng1").c_str(), O_RDONLY);
    ASSERT_GE(running, 0);
    ASSERT_EQ(::flock(running, LOCK_EX), 0);
    writeFile(repositoryFolder() / "notes.incomplete.txt", "a file of the user's");
    serve({{"config.json", "{}"}, {"model.safetensors", "0123"}}, true);
    auto hub = client();
    hub.downloadSnapshot({repository, "main"}, {}, {}, {});
    ::close(running);
    EXPECT_EQ(entriesUnder(repositoryFolder()),
              (std::vector<std::string>{".config.json.incomplete.Wrtng1", "config.json", "model.safetensors",
                                        "notes.incomplete.txt"}));
}

TEST_F(CurlModelHubClientTest, QuotesARejectedNameWithItsControlCharactersEscaped) {
    const struct {
        std::string name;
        const char* shown;
    } cases[] = {
        {std::string("bad\0name/../x.json", 18), "\u201Cbad\\x00name/../x.json\u201D"},
        {"../a\r\nThe download finished.json", "\u201C../a\\x0d\\x0aThe download finished.json\u201D"},
        {"../" + std::string(500, 'n'), "nnnn\u2026\u201D"},
    };
    for (const auto& c : cases) {
        server_.route(listingTarget, {200, listing({{c.name, 2}}), {}, {}, {}, false});
        auto hub = client();
        try {
            hub.downloadSnapshot({repository, "main"}, {}, {}, {});
            ADD_FAILURE() << "the download succeeded";
        } catch (const ModelHubClient::DownloadError& error) {
            const std::string message = error.what();
            EXPECT_EQ(error.reason(), Reason::unsafeFileName);
            EXPECT_NE(message.find(c.shown), std::string::npos) << message;
            EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
            EXPECT_LT(message.size(), 300u);
        }
    }
}

TEST(CurlModelHubClientNames, AcceptsOnlyPlainRelativePaths) {
    const struct {
        const char* name;
        bool safe;
    } cases[] = {
        {"config.json", true},  {"sub/dir/model.safetensors", true}, {".gitattributes", true},
        {"a..b", true},         {"", false},                          {"..", false},
        {".", false},           {"../x", false},                      {"x/..", false},
        {"a//b", false},        {"/abs", false},                      {"a\\b", false},
        {"a/./b", false},       {"new\nline", false},                 {"trailing/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CurlModelHubClient::isSafeRelativePath(c.name), c.safe) << c.name;
}

TEST(CurlModelHubClientNames, KeepsRepositoriesAtOwnerAndName) {
    CurlModelHubClient hub("/base", CurlModelHubClient::Options{});
    EXPECT_EQ(hub.localRepositoryFolder("mlx-community/Qwen3-0.6B-4bit"),
              fs::path("/base/models/mlx-community/Qwen3-0.6B-4bit"));
    for (const char* id : {"noslash", "a/b/c", "../b", "a/..", "/a"})
        EXPECT_THROW(hub.localRepositoryFolder(id), ModelHubClient::DownloadError) << id;
}

TEST(CurlModelHubClientEnvironment, TakesEndpointAndTokenFromTheEnvironment) {
    ::unsetenv("HF_ENDPOINT");
    ::unsetenv("HF_TOKEN");
    auto defaults = CurlModelHubClient::Options::fromEnvironment();
    EXPECT_EQ(defaults.endpoint, "https://huggingface.co");
    EXPECT_FALSE(defaults.accessToken);

    ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
    ::setenv("HF_TOKEN", "hf_abc", 1);
    auto configured = CurlModelHubClient::Options::fromEnvironment();
    EXPECT_EQ(configured.endpoint, "http://127.0.0.1:9");
    EXPECT_EQ(configured.accessToken, "hf_abc");

    ::setenv("HF_TOKEN", "", 1);
    EXPECT_FALSE(CurlModelHubClient::Options::fromEnvironment().accessToken);
    ::unsetenv("HF_ENDPOINT");
    ::unsetenv("HF_TOKEN");
}

}  // namespace
}  // namespace murmurline
