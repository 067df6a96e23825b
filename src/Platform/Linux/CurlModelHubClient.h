#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/ModelHubClient.h"

namespace murmurline {

// The model hub over libcurl, speaking the public hub's HTTP interface:
//   GET {endpoint}/api/models/{owner}/{name}/revision/{revision}  lists "siblings"
//   GET {endpoint}/{owner}/{name}/resolve/{revision}/{file}       serves one file
// Redirects are followed (large files live on a content host); the access token is sent only
// to the endpoint's own host.
class CurlModelHubClient final : public ModelHubClient {
public:
    static constexpr std::string_view defaultEndpoint = "https://huggingface.co";
    static constexpr std::string_view endpointVariable = "HF_ENDPOINT";
    static constexpr std::string_view tokenVariable = "HF_TOKEN";

    struct Options {
        std::string endpoint{defaultEndpoint};
        std::optional<std::string> accessToken;
        std::chrono::seconds connectTimeout{30};
        // A transfer that moves fewer than `minimumBytesPerSecond` on average over this long
        // has stalled and fails: a trickle is no download.
        std::chrono::seconds stallTimeout{60};
        std::uint64_t minimumBytesPerSecond = 4096;
        // One file may take at most `baseDeadline` plus its size at `deadlineBytesPerSecond`.
        std::chrono::seconds baseDeadline{600};
        std::uint64_t deadlineBytesPerSecond = 32 * 1024;
        // No file of the models this program downloads comes near this; a larger listing or
        // body is not a model file.
        std::uint64_t maximumFileBytes = std::uint64_t(4) << 30;
        // Folders a listed name may go down; the published models use none.
        int maximumFolderDepth = 3;

        // The endpoint from HF_ENDPOINT (else the public hub) and the token from HF_TOKEN
        // when it is set and not empty.
        static Options fromEnvironment();
    };

    explicit CurlModelHubClient(std::filesystem::path downloadBase,
                                Options options = Options::fromEnvironment());
    ~CurlModelHubClient() override;

    std::filesystem::path localRepositoryFolder(std::string_view repositoryId) const override;
    std::filesystem::path downloadSnapshot(const Repository& repository,
                                           const std::vector<std::string>& filePatterns,
                                           const ProgressHandler& progress,
                                           std::stop_token stop) override;

    // Whether a repository's file name may be written under its folder: a relative path of
    // plain components, none of them empty, "." or "..", without backslashes or control
    // characters, at most `maximumFolderDepth` folders deep and of a length a file system
    // takes.
    static bool isSafeRelativePath(std::string_view name, int maximumFolderDepth = 3);

    // The hidden file an interrupted download of `name` leaves beside its target, which the
    // next download continues.
    static std::string partialFileName(std::string_view name);

private:
    std::filesystem::path downloadBase_;
    Options options_;
};

}  // namespace murmurline
