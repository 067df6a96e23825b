#include "Platform/ModelHubClient.h"

namespace murmurline {
namespace {

bool isPlainComponent(std::string_view component) {
    if (component.empty() || component == "." || component == "..") return false;
    for (const unsigned char c : component)
        if (c < 0x20 || c == 0x7f || c == '\\' || c == '/') return false;
    return true;
}

}  // namespace

std::filesystem::path ModelHubClient::repositoryFolder(const std::filesystem::path& base,
                                                       std::string_view repositoryId) {
    const auto slash = repositoryId.find('/');
    const bool valid = slash != std::string_view::npos &&
                       isPlainComponent(repositoryId.substr(0, slash)) &&
                       isPlainComponent(repositoryId.substr(slash + 1));
    if (!valid)
        throw DownloadError(DownloadError::Reason::unsafeFileName,
                            "The model repository name \u201C" + std::string(repositoryId) +
                                "\u201D is not of the form owner/name.");
    return base / "models" / std::string(repositoryId.substr(0, slash)) /
           std::string(repositoryId.substr(slash + 1));
}

}  // namespace murmurline
