#pragma once

#include <memory>

#include "Platform/UpdateNotices.h"

class QMessageBox;

namespace murmurline {

// The update controller's notices as Qt message boxes, and the application's top-level
// widgets as its windows, each with the mark of the part that made it.
class QtUpdateNotices final : public UpdateNotices {
public:
    void activateApplication() override;
    std::vector<Window> windows() const override;
    void bringToFront(std::uint64_t windowId) override;
    void showNotice(const Notice& notice) override;

    // The message box `showNotice` runs, not yet shown.
    static std::unique_ptr<QMessageBox> noticeBox(const Notice& notice);
};

}  // namespace murmurline
