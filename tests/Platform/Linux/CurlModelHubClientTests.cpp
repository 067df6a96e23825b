#include "Platform/Linux/CurlModelHubClient.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sys/mount.h>
#include <thread>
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
const std::string listingTarget = "/api/models/acme/tiny-model/revision/main?blobs=true";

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

// Every file below `folder`, hidden ones included, as relative paths.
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
    // Listed as an LFS file with this hash.
    std::optional<std::string> sha256 = std::nullopt;
};

std::string listing(const std::vector<ListedFile>& files, const std::string& commit = "") {
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto& file : files) {
        nlohmann::json sibling{{"rfilename", file.name}};
        if (file.size) sibling["size"] = *file.size;
        if (file.sha256) sibling["lfs"] = {{"size", file.size.value_or(0)}, {"sha256", *file.sha256}};
        siblings.push_back(sibling);
    }
    nlohmann::json body{{"id", repository}, {"siblings", siblings}};
    if (!commit.empty()) body["sha"] = commit;
    return body.dump();
}

std::string sha256Of(const std::string& contents) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(contents.data(), contents.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// Bytes that differ from one position to the next, so that a misplaced part shows.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = char('a' + (i * 7 + i / 251) % 26);
    return bytes;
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
    CurlModelHubClient client(const std::function<void(CurlModelHubClient::Options&)>& adjust,
                              const fs::path& base) {
        CurlModelHubClient::Options options;
        options.endpoint = server_.baseUrl() + "/";
        adjust(options);
        return CurlModelHubClient(base, options);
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

// Each failure leaves no file under its own name; only a cut transfer of a file whose size is
// known keeps its hidden partial file, for the next download to continue.
TEST_F(CurlModelHubClientTest, FailedTransfersLeaveNoFileBehind) {
    const std::string weights(20000, 'w');
    const std::vector<std::string> kept{".model.safetensors.incomplete", ".model.safetensors.source.incomplete",
                                        "config.json"};
    const std::vector<std::string> none{"config.json"};
    const struct {
        const char* name;
        bool listSizes;
        LoopbackHttpServer::Response response;
        Reason expected;
        const std::vector<std::string>& left;
    } cases[] = {
        {"truncated, length announced", false, {200, weights, {}, 9000, {}, false},
         Reason::incomplete, kept},
        {"truncated, length only in the listing", true, {200, weights, {}, 9000, {}, true},
         Reason::incomplete, kept},
        {"shorter than listed", true, {200, weights.substr(0, 100), {}, {}, {}, false},
         Reason::unverified, none},
        {"missing file", true, {404, "Not Found", {}, {}, {}, false}, Reason::notFound, none},
        {"refused", true, {403, "Forbidden", {}, {}, {}, false}, Reason::unauthorized, none},
        {"server error", true, {500, "Oops", {}, {}, {}, false}, Reason::httpStatus, none},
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
        EXPECT_EQ(entriesUnder(repositoryFolder()), c.left) << c.name;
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
    EXPECT_FALSE(fs::exists(repositoryFolder() / "model.safetensors"));
    EXPECT_EQ(fs::file_size(repositoryFolder() / ".model.safetensors.incomplete"), 4000u);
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
    EXPECT_FALSE(fs::exists(repositoryFolder() / "model.safetensors"));
    EXPECT_EQ(fs::file_size(repositoryFolder() / ".model.safetensors.incomplete"), 4000u);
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

// A cut download continues with a range request where the server serves one, and starts over
// where it does not, or where the file it was cut from is no longer the one listed.
TEST_F(CurlModelHubClientTest, ACutDownloadContinuesFromWhereItStopped) {
    const std::string weights = patterned(50000);
    const std::string changed = patterned(60000);
    const struct {
        const char* name;
        bool serverHonoursRanges;
        // What the second listing says: the same file, or another size or revision.
        std::string secondCommit;
        const std::string& secondBody;
        std::optional<std::string> askedRange;
    } cases[] = {
        {"served range", true, "c1", weights, "bytes=20000-"},
        {"range ignored", false, "c1", weights, "bytes=20000-"},
        {"size changed", true, "c1", changed, std::nullopt},
        {"revision changed", true, "c2", weights, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove_all(base_ / "models");
        server_.route(listingTarget, {200, listing({{"model.safetensors", weights.size(), sha256Of(weights)}}, "c1"),
                                      {}, {}, {}, false});
        server_.route(fileTarget("model.safetensors"), {200, weights, {}, 20000, {}, false});
        auto hub = client();
        EXPECT_EQ(failureOf(hub), Reason::incomplete) << c.name;
        ASSERT_EQ(fs::file_size(repositoryFolder() / ".model.safetensors.incomplete"), 20000u) << c.name;

        const auto before = server_.requestsFor(fileTarget("model.safetensors")).size();
        server_.route(listingTarget,
                      {200, listing({{"model.safetensors", c.secondBody.size(), sha256Of(c.secondBody)}}, c.secondCommit),
                       {}, {}, {}, false});
        LoopbackHttpServer::Response second{200, c.secondBody, {}, {}, {}, false};
        second.honoursRanges = c.serverHonoursRanges;
        server_.route(fileTarget("model.safetensors"), second);
        std::vector<ModelHubClient::Progress> reports;
        hub.downloadSnapshot({repository, "main"}, {}, [&](const auto& p) { reports.push_back(p); }, {});

        EXPECT_EQ(readFile(repositoryFolder() / "model.safetensors"), c.secondBody) << c.name;
        EXPECT_EQ(entriesUnder(repositoryFolder()), std::vector<std::string>{"model.safetensors"}) << c.name;
        const auto requests = server_.requestsFor(fileTarget("model.safetensors"));
        ASSERT_EQ(requests.size(), before + 1) << c.name;
        EXPECT_EQ(requests.back().header("range"), c.askedRange) << c.name;
        for (std::size_t i = 1; i < reports.size(); ++i)
            EXPECT_GE(reports[i].completedBytes, reports[i - 1].completedBytes) << c.name << " " << i;
        ASSERT_FALSE(reports.empty()) << c.name;
        EXPECT_EQ(reports.back().completedBytes, c.secondBody.size()) << c.name;
    }
}

TEST_F(CurlModelHubClientTest, ARangeAnswerForOtherBytesIsNotAppended) {
    const std::string weights = patterned(30000);
    server_.route(listingTarget, {200, listing({{"model.safetensors", weights.size()}}), {}, {}, {}, false});
    server_.route(fileTarget("model.safetensors"), {200, weights, {}, 10000, {}, false});
    auto hub = client();
    EXPECT_EQ(failureOf(hub), Reason::incomplete);
    LoopbackHttpServer::Response lying{200, weights, {}, {}, {}, false};
    lying.honoursRanges = true;
    lying.contentRange = "bytes 0-29999/30000";
    server_.route(fileTarget("model.safetensors"), lying);
    EXPECT_EQ(failureOf(hub), Reason::incomplete);
    EXPECT_TRUE(entriesUnder(repositoryFolder()).empty());
    // Nothing kept, so the next download asks for the whole file.
    server_.route(fileTarget("model.safetensors"), {200, weights, {}, {}, {}, false});
    hub.downloadSnapshot({repository, "main"}, {}, {}, {});
    EXPECT_EQ(readFile(repositoryFolder() / "model.safetensors"), weights);
    EXPECT_FALSE(server_.requestsFor(fileTarget("model.safetensors")).back().header("range"));
}

// A hub that omits sizes, lies, trickles or streams for ever commits nothing as a model file.
TEST_F(CurlModelHubClientTest, AHostileHubCommitsNothing) {
    const std::string weights = patterned(3000);
    using Response = LoopbackHttpServer::Response;
    const auto trickle = [&] {
        Response r{200, weights, {}, {}, {}, false};
        r.chunkBytes = 1;
        r.chunkDelay = std::chrono::milliseconds(100);
        return r;
    };
    const auto endless = [] {
        Response r{200, "", {}, {}, {}, false};
        r.endless = true;
        return r;
    };
    const auto etag = [&](const std::string& hash) {
        return Response{200, weights, {{"X-Linked-Etag", "\"" + hash + "\""}}, {}, {}, false};
    };
    const struct {
        const char* name;
        ListedFile listed;
        Response response;
        Reason expected;
    } cases[] = {
        {"no size anywhere", {"model.safetensors", std::nullopt}, {200, weights, {}, {}, {}, true}, Reason::unverified},
        {"endless without size", {"model.safetensors", std::nullopt}, endless(), Reason::unverified},
        {"endless past the listed size", {"model.safetensors", 3000}, endless(), Reason::incomplete},
        {"listed larger than any model file", {"model.safetensors", 1u << 30}, {200, weights, {}, {}, {}, false},
         Reason::unverified},
        {"announced larger than listed", {"model.safetensors", 2000}, {200, weights, {}, {}, {}, false},
         Reason::unverified},
        {"trickle", {"model.safetensors", 3000}, trickle(), Reason::network},
        {"listed hash differs", {"model.safetensors", 3000, sha256Of("other")}, {200, weights, {}, {}, {}, false},
         Reason::unverified},
        {"linked ETag differs", {"model.safetensors", 3000}, etag(sha256Of("other")), Reason::unverified},
        {"nested too deep", {"a/b/c/d/model.safetensors", 3000}, {200, weights, {}, {}, {}, false},
         Reason::unsafeFileName},
    };
    for (const auto& c : cases) {
        fs::remove_all(base_ / "models");
        server_.route(listingTarget, {200, listing({c.listed}), {}, {}, {}, false});
        server_.route(fileTarget(c.listed.name), c.response);
        auto hub = client(
            [](CurlModelHubClient::Options& options) {
                options.maximumFileBytes = 64 * 1024;
                options.stallTimeout = std::chrono::seconds(1);
                options.minimumBytesPerSecond = 1000;
            },
            base_);
        EXPECT_EQ(failureOf(hub), c.expected) << c.name;
        // At most the hidden partial file of a download that may yet be continued.
        for (const auto& entry : entriesUnder(repositoryFolder()))
            EXPECT_EQ(fs::path(entry).filename().string().front(), '.') << c.name << ": " << entry;
    }

    // The same checks pass a file that is what its listing and ETag say.
    for (const auto& response : {Response{200, weights, {}, {}, {}, false}, etag(sha256Of(weights))}) {
        fs::remove_all(base_ / "models");
        server_.route(listingTarget, {200, listing({{"a/b/c/model.safetensors", 3000, sha256Of(weights)}}), {}, {}, {}, false});
        server_.route(fileTarget("a/b/c/model.safetensors"), response);
        auto hub = client();
        hub.downloadSnapshot({repository, "main"}, {}, {}, {});
        EXPECT_EQ(readFile(repositoryFolder() / "a/b/c/model.safetensors"), weights);
    }
}

TEST_F(CurlModelHubClientTest, AFileMustArriveWithinATimeProportionalToItsSize) {
    const std::string weights = patterned(1500);
    LoopbackHttpServer::Response slow{200, weights, {}, {}, {}, false};
    slow.chunkBytes = 100;
    slow.chunkDelay = std::chrono::milliseconds(200);  // 500 bytes a second: 3 s in all
    server_.route(listingTarget, {200, listing({{"model.safetensors", weights.size()}}), {}, {}, {}, false});
    server_.route(fileTarget("model.safetensors"), slow);
    auto hub = client(
        [](CurlModelHubClient::Options& options) {
            options.minimumBytesPerSecond = 10;
            options.baseDeadline = std::chrono::seconds(1);
            options.deadlineBytesPerSecond = 1000;  // 1 s + 1.5 s for this file
        },
        base_);
    EXPECT_EQ(failureOf(hub), Reason::network);
    EXPECT_FALSE(fs::exists(repositoryFolder() / "model.safetensors"));
}

// A stop request ends the download in whichever phase it is, however silent the server.
TEST_F(CurlModelHubClientTest, AStopEndsEveryPhaseOfADownloadPromptly) {
    LoopbackHttpServer::Response silent{200, "", {}, {}, {}, false};
    silent.silent = true;
    LoopbackHttpServer::Response stalling{200, patterned(10000), {}, {}, {}, false};
    stalling.stallAfter = 4000;
    const struct {
        const char* name;
        LoopbackHttpServer::Response listingResponse;
        std::optional<std::uint64_t> listedSize;
        LoopbackHttpServer::Response fileResponse;
        std::string waitedTarget;
        std::string waitedMethod;
    } cases[] = {
        {"listing", silent, 10000, stalling, listingTarget, "GET"},
        {"size request", {200, listing({{"model.safetensors", std::nullopt}}), {}, {}, {}, false}, std::nullopt, silent,
         fileTarget("model.safetensors"), "HEAD"},
        {"body", {200, listing({{"model.safetensors", 10000}}), {}, {}, {}, false}, 10000, stalling,
         fileTarget("model.safetensors"), "GET"},
    };
    for (const auto& c : cases) {
        LoopbackHttpServer server;
        server.route(listingTarget, c.listingResponse);
        server.route(fileTarget("model.safetensors"), c.fileResponse);
        CurlModelHubClient::Options options;
        options.endpoint = server.baseUrl();
        CurlModelHubClient hub(base_ / c.name, options);
        std::stop_source stop;
        auto download = std::async(std::launch::async, [&] {
            hub.downloadSnapshot({repository, "main"}, {}, {}, stop.get_token());
        });
        const auto reached = [&] {
            for (const auto& request : server.requestsFor(c.waitedTarget))
                if (request.method == c.waitedMethod) return true;
            return false;
        };
        while (!reached()) ASSERT_EQ(download.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout) << c.name;
        stop.request_stop();
        ASSERT_EQ(download.wait_for(std::chrono::seconds(1)), std::future_status::ready) << c.name;
        EXPECT_THROW(download.get(), CancellationError) << c.name;
        EXPECT_FALSE(fs::exists(base_ / c.name / "models/acme/tiny-model/model.safetensors")) << c.name;
    }
}

// A small file system of the test's own, so that the disk can really be full.
class CurlModelHubClientOnASmallDisk : public CurlModelHubClientTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
        fs::create_directories(disk_);
        if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "no tmpfs could be mounted here: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    }

    std::string failureMessage(CurlModelHubClient& hub, const ModelHubClient::ProgressHandler& progress = {}) {
        try {
            hub.downloadSnapshot({repository, "main"}, {}, progress, {});
        } catch (const ModelHubClient::DownloadError& error) {
            EXPECT_EQ(error.reason(), Reason::diskFull) << error.what();
            return error.what();
        }
        ADD_FAILURE() << "the download succeeded";
        return {};
    }

    const fs::path disk_ = temporary_.path() / "disk";
    bool mounted_ = false;
};

TEST_F(CurlModelHubClientOnASmallDisk, SaysHowMuchSpaceIsNeededBeforeDownloading) {
    server_.route(listingTarget, {200, listing({{"model.safetensors", 2'000'000}}), {}, {}, {}, false});
    auto hub = client([](auto&) {}, disk_);
    const std::string message = failureMessage(hub);
    EXPECT_EQ(message.rfind("There is not enough free disk space", 0), 0u) << message;
    EXPECT_NE(message.find("2 MB"), std::string::npos) << message;
    EXPECT_TRUE(server_.requestsFor(fileTarget("model.safetensors")).empty());
}

TEST_F(CurlModelHubClientOnASmallDisk, SaysSoWhenTheDiskFillsDuringTheDownload) {
    const std::string weights = patterned(200'000);
    LoopbackHttpServer::Response throttled{200, weights, {}, {}, {}, false};
    throttled.chunkBytes = 20'000;
    throttled.chunkDelay = std::chrono::milliseconds(20);
    server_.route(listingTarget, {200, listing({{"model.safetensors", weights.size()}}), {}, {}, {}, false});
    server_.route(fileTarget("model.safetensors"), throttled);
    auto hub = client([](auto&) {}, disk_);
    bool filled = false;
    // Another program takes the space once the download is under way.
    const auto fill = [&](const ModelHubClient::Progress& p) {
        if (filled || p.completedBytes == 0) return;
        filled = true;
        std::ofstream(disk_ / "other-program.bin", std::ios::binary) << std::string(200'000, 'x');
    };
    const std::string message = failureMessage(hub, fill);
    EXPECT_EQ(message.rfind("There is not enough free disk space", 0), 0u) << message;
    EXPECT_FALSE(fs::exists(disk_ / "models/acme/tiny-model/model.safetensors"));
    EXPECT_FALSE(fs::exists(disk_ / "models/acme/tiny-model/.model.safetensors.incomplete"));
}

TEST(CurlModelHubClientNames, AcceptsOnlyPlainRelativePaths) {
    const std::string longName(300, 'n');
    const struct {
        const char* name;
        bool safe;
    } cases[] = {
        {"config.json", true},  {"sub/dir/model.safetensors", true}, {".gitattributes", true},
        {"a..b", true},         {"", false},                          {"..", false},
        {".", false},           {"../x", false},                      {"x/..", false},
        {"a//b", false},        {"/abs", false},                      {"a\\b", false},
        {"a/./b", false},       {"new\nline", false},                 {"trailing/", false},
        {"a/b/c/model.safetensors", true}, {"a/b/c/d/model.safetensors", false},
        {longName.c_str(), false},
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
