#include "Platform/ModelHubClient.h"

namespace murmurline {
namespace {

bool isPlainComponent(std::string_view component) {
    if (component.empty() || component == "." || component == "..") return false;
    for (const unsigned char c : component)
        if (c < 0x20 || c == 0x7f || c == '\\' || c == '/') return false;
    return true;
}

// Control characters escaped, so that the name cannot cut or reshape the message.
std::string quoted(std::string_view name) {
    std::string out = "\u201C";
    for (const unsigned char c : name.substr(0, 120)) {
        if (c < 0x20 || c == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (name.size() > 120) out += "\u2026";
    return out + "\u201D";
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
                            "The model repository name " + quoted(repositoryId) + " is not of the form owner/name.");
    return base / "models" / std::string(repositoryId.substr(0, slash)) /
           std::string(repositoryId.substr(slash + 1));
}

}  // namespace murmurline
