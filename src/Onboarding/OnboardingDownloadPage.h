#pragma once

#include "Onboarding/OnboardingPage.h"

class QLabel;

namespace murmurline {

// One model's row: badge, title, the service's status text and a progress bar.
class OnboardingDownloadRow final : public QWidget {
public:
    OnboardingDownloadRow(VocalithGlyph glyph, QString title, QWidget* parent);
    // `bytes`: "120 of 612 MB" while the files download, else empty.
    void set(const QString& status, double progress, const QString& bytes = {});
    // The status as the row shows it, with the byte counts while they matter.
    QString shownStatus() const;
    bool isComplete() const { return progress_ >= 1.0; }
    QSize sizeHint() const override { return {460, 65}; }

    static QString accessibilityLabel(const QString& title, const QString& status, double progress);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    VocalithGlyph glyph_;
    QString title_;
    QString status_;
    QString bytes_;
    double progress_ = 0;
};

// The second page: both models' preparation, a summary line, and the button that goes on,
// retries or waits.
class OnboardingDownloadPage final : public OnboardingPage {
public:
    static constexpr const char* readyTitle = "Downloads complete";
    static constexpr const char* busyTitle = "Getting Vocalith ready";
    static constexpr const char* busySubtitle =
        "Speech recognition and text cleanup are installed together for fully offline use.";
    static constexpr const char* downloadingTitle = "Downloading…";
    static constexpr const char* continueTitle = "Continue";
    static constexpr const char* retryTitle = "Try Again";
    static constexpr const char* completeSuffix = "% complete";
    // After the percentage: the size of everything this run downloads.
    static constexpr const char* totalSeparator = " · ";
    static constexpr const char* totalSuffix = " to download";

    OnboardingDownloadPage(std::shared_ptr<OnboardingViewModel> model, QWidget* parent);
    void refresh() override;

    SymbolBadge& badge() { return *badge_; }
    OnboardingDownloadRow& row(int index) { return *rows_[index]; }
    // The summary line's text, empty when the slot is empty.
    QString summary() const;
    // The failure line's text as drawn, and where it sits.
    SetupText& failureText() { return *failureText_; }
    QWidget& summaryLine() { return *failure_; }

    static QString summaryText(double transcription, double postProcessing);
    // The summary with the total of the byte counts known, when there is one.
    static QString summaryText(double transcription, double postProcessing,
                               const std::optional<OnboardingViewModel::ByteCounts>& speechBytes,
                               const std::optional<OnboardingViewModel::ByteCounts>& cleanupBytes);

private:
    SymbolBadge* badge_;
    OnboardingDownloadRow* rows_[2];
    QWidget* summary_;
    QLabel* percent_;
    QWidget* failure_;
    SetupText* failureText_;
};

}  // namespace murmurline
