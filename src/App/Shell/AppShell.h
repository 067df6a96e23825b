#pragma once

#include <memory>

namespace murmurline {

class DictationController;
class HomeViewModel;
class OnboardingViewModel;

// What the coordinator asks of the desktop: the status item, the overlay, its two windows and
// quitting. The application's is made of Qt widgets; tests record every call.
class AppShell {
public:
    virtual ~AppShell() = default;

    // Installing again reuses the item with a new menu.
    virtual void installStatusItem() = 0;
    virtual void removeStatusItem() = 0;
    virtual bool hasStatusItem() const = 0;
    // The menu shows new contents at once (a device plugged in, an update status).
    virtual void refreshStatusMenu() = 0;

    // The overlay over the controller's published state; made once, before any show.
    virtual void createOverlay(DictationController& controller) = 0;
    virtual void showOverlay() = 0;
    virtual void hideOverlay() = 0;
    virtual void closeOverlay() = 0;

    // The first call makes the window and centres it; later calls bring it back as it was.
    virtual void showHomeWindow(const std::shared_ptr<HomeViewModel>& model) = 0;
    virtual void orderOutHomeWindow() = 0;
    virtual void closeHomeWindow() = 0;

    // A new window for a new flow, centred.
    virtual void showSetupWindow(const std::shared_ptr<OnboardingViewModel>& model) = 0;
    // The existing window, centred again and in front.
    virtual void reshowSetupWindow() = 0;
    virtual bool isSetupWindowVisible() const = 0;
    // Orders the window out and closes it; the window goes on a later turn of the loop, since
    // the call may come from inside one of its own handlers.
    virtual void closeSetupWindow() = 0;

    // Ends the application through its orderly quit.
    virtual void quit() = 0;
};

}  // namespace murmurline
