#pragma once

#include <optional>
#include <string>

namespace murmurline {

// What the build says about itself: its version texts, the four update settings and the
// product's web site. The
// build writes them into the binary (cmake/BundleInfo.cmake); an unset value is absent.
struct BundleInfo {
    std::optional<std::string> shortVersion;  // the version shown to the user
    std::optional<std::string> buildVersion;  // the build, which update checks compare
    std::optional<std::string> updateFeedUrl;
    std::optional<std::string> updatePublicKey;  // Ed25519, standard Base64
    std::optional<bool> requiresSignedFeed;
    std::optional<bool> verifiesUpdateBeforeExtraction;
    // The product's web site by its domain name, where the update notice sends the user.
    std::optional<std::string> productWebsite = std::nullopt;

    // This build's own values.
    static BundleInfo main();
};

}  // namespace murmurline
