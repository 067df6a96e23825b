#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "Platform/SoftwareUpdateDriver.h"

namespace murmurline {

// The update driver's own windows: found, not found, error and progress. Main thread.
class UpdateWindowPresenter {
public:
    // The mark every one of these windows carries, so that the application can tell them from
    // its own.
    static constexpr std::string_view windowMark = "org.murmurline.software-update";
    // The property of a window that holds the mark.
    static constexpr const char* markProperty = "murmurlineWindowMark";

    virtual ~UpdateWindowPresenter() = default;

    // Offers the update; `answer` gets one of the driver's choice codes, once ("Install",
    // "Skip", or "Later", which closing the window also means).
    virtual void showUpdateFound(const SoftwareUpdateDriver::Item& item,
                                 std::string_view currentVersion,
                                 std::function<void(int choice)> answer) = 0;
    virtual void showNoUpdate(std::string_view currentVersion) = 0;
    virtual void showError(std::string_view message) = 0;
    // The update is installed but the new version could not be started; `message` says so.
    virtual void showRestartNeeded(std::string_view message) = 0;
    // `cancel` runs when the user cancels the installation.
    virtual void showProgress(const SoftwareUpdateDriver::Item& item,
                              std::function<void()> cancel) = 0;
    virtual void setProgress(std::uint64_t received, std::uint64_t total) = 0;
    virtual void closeProgress() = 0;
};

}  // namespace murmurline
