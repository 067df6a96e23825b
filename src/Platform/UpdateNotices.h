#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline {

// The desktop side of the update controller: bringing the application forward, finding the
// update driver's windows among the application's own, and two modal notices. Main thread.
class UpdateNotices {
public:
    struct Notice {
        std::string messageText;
        std::string informativeText;

        bool operator==(const Notice&) const = default;
    };

    struct Window {
        std::uint64_t id = 0;
        std::string mark;  // who made the window; empty for the application's own
        bool visible = false;

        bool operator==(const Window&) const = default;
    };

    virtual ~UpdateNotices() = default;

    // Brings the application to the front, ahead of other applications.
    virtual void activateApplication() = 0;

    // The application's top-level windows, front to back.
    virtual std::vector<Window> windows() const = 0;
    // Makes the window the key window and orders it to the front.
    virtual void bringToFront(std::uint64_t windowId) = 0;

    // A modal, informational notice with one button, "OK"; returns once the user closed it.
    virtual void showNotice(const Notice& notice) = 0;
};

}  // namespace murmurline
