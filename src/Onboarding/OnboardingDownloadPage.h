#pragma once

#include "Onboarding/OnboardingPage.h"

class QLabel;

namespace murmurline {

// One model's row: badge, title, the service's status text and a progress bar.
class OnboardingDownloadRow final : public QWidget {
public:
    OnboardingDownloadRow(SetupGlyph glyph, QString title, QWidget* parent);
    void set(const QString& status, double progress);
    bool isComplete() const { return progress_ >= 1.0; }
    QSize sizeHint() const override { return {460, 65}; }

    static QString accessibilityLabel(const QString& title, const QString& status, double progress);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    SetupGlyph glyph_;
    QString title_;
    QString status_;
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

private:
    SymbolBadge* badge_;
    OnboardingDownloadRow* rows_[2];
    QLabel* percent_;
    QWidget* failure_;
    SetupText* failureText_;
};

}  // namespace murmurline
