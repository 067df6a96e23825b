#pragma once

#include <string_view>

namespace murmurline {

// The application's identity: the subsystem of its log lines and the name of its folders.
struct AppIdentity {
    static constexpr std::string_view bundleIdentifier = "org.murmurline.Murmurline";
};

}  // namespace murmurline
