#pragma once

#include <QDialog>
#include <QPointer>

#include "Platform/UpdateWindowPresenter.h"

class QDialog;
class QString;
class QProgressBar;
class QLabel;
class QWidget;

namespace murmurline {

// The update driver's windows in Qt Widgets, each marked as the driver's. One window of a
// kind at a time: showing a kind again replaces the one before it.
class QtUpdateWindows final : public UpdateWindowPresenter {
public:
    static constexpr const char* windowTitle = "Software Update";

    QtUpdateWindows();
    ~QtUpdateWindows() override;
    QtUpdateWindows(const QtUpdateWindows&) = delete;
    QtUpdateWindows& operator=(const QtUpdateWindows&) = delete;

    void showUpdateFound(const SoftwareUpdateDriver::Item& item, std::string_view currentVersion,
                         std::function<void(int choice)> answer) override;
    void showNoUpdate(std::string_view currentVersion) override;
    void showError(std::string_view message) override;
    void showRestartNeeded(std::string_view message) override;
    void showProgress(const SoftwareUpdateDriver::Item& item, std::function<void()> cancel) override;
    void setProgress(std::uint64_t received, std::uint64_t total) override;
    void closeProgress() override;

    // The windows now open, for tests and pictures.
    QDialog* foundWindow() const { return found_; }
    QDialog* messageWindow() const { return message_; }
    QDialog* progressWindow() const { return progress_; }

private:
    // `icon` is a QStyle::StandardPixmap.
    void showMessage(const QString& heading, std::string_view message, int icon);

    QPointer<QDialog> found_;
    QPointer<QDialog> message_;
    QPointer<QDialog> progress_;
    QPointer<QProgressBar> progressBar_;
    QPointer<QLabel> progressLabel_;
};

}  // namespace murmurline
