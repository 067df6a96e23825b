#pragma once

#include "Platform/SoftwareUpdateDriver.h"
#include "Platform/UpdateNotices.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace murmurline {

// An update driver that does nothing by itself: the test plays its callbacks.
class ScriptedUpdateDriver final : public SoftwareUpdateDriver {
public:
    void setDelegate(Delegate* delegate) override { this->delegate = delegate; }
    std::optional<Error> startUpdater() override {
        ++starts;
        return startError;
    }
    bool canCheckForUpdates() const override { return canCheck; }
    Subscription observeCanCheckForUpdates(std::function<void(bool)> observer) override {
        auto shared = std::make_shared<std::function<void(bool)>>(std::move(observer));
        observers.push_back(shared);
        return Subscription([this, shared] { std::erase(observers, shared); });
    }
    bool sessionInProgress() const override { return inProgress; }
    void checkForUpdates(Sender sender) override { senders.push_back(sender); }
    std::string_view windowMark() const override { return "update-driver"; }

    Delegate* delegate = nullptr;
    int starts = 0;
    std::optional<Error> startError;
    bool canCheck = true;
    bool inProgress = false;
    std::vector<std::shared_ptr<std::function<void(bool)>>> observers;
    std::vector<Sender> senders;
};

// Notices and windows as the test sets them, with every notice kept.
class RecordingUpdateNotices final : public UpdateNotices {
public:
    void activateApplication() override { ++activations; }
    std::vector<Window> windows() const override { return shownWindows; }
    void bringToFront(std::uint64_t id) override { broughtToFront.push_back(id); }
    void showNotice(const Notice& notice) override { notices.push_back(notice); }

    int activations = 0;
    std::vector<Window> shownWindows;
    std::vector<std::uint64_t> broughtToFront;
    std::vector<Notice> notices;
};

}  // namespace murmurline
