#pragma once

#include "App/Core/UsageStatistics.h"
#include "App/Core/VocalithGlyphs.h"
#include "App/Shell/HomeViewModel.h"
#include "Concurrency/Executor.h"
#include "Concurrency/Subscription.h"
#include "System/AppUpdater.h"

#include <QEasingCurve>
#include <QWidget>

#include <memory>
#include <string_view>
#include <vector>

class QGraphicsOpacityEffect;
class QLabel;
class QPushButton;
class QVariantAnimation;

namespace murmurline {

class VocalithIconTile;
class VocalithSwitch;

// The home window's content: the greeting, the post-processing card with its switch and
// status strip, the two usage totals and the update summary. It observes the model, the
// totals and the updater on the main loop and shows their current values; every text that can
// come from outside (a feed's version, an error, a device) is shown as plain text.
class HomeView final : public QWidget {
public:
    static constexpr QSize frameSize{600, 400};

    static constexpr std::string_view welcomeText = "Welcome";
    static constexpr std::string_view postProcessingTitle = "Post-processing";
    static constexpr std::string_view postProcessingDetail =
        "Clean up punctuation, filler words, and repetitions before pasting.";
    static constexpr std::string_view switchAccessibleName = "Enable post-processing";
    static constexpr std::string_view preparingText = "Preparing post-processing…";
    static constexpr std::string_view wordsLabel = "Words transcribed";
    static constexpr std::string_view recordingTimeLabel = "Recording time";
    static constexpr std::string_view versionPrefix = "Version ";

    // The status strip comes and goes over this long, growing the card as it opens.
    static constexpr int stripMilliseconds = 180;
    // A total that changes rolls its changed digits upward over this long.
    static constexpr int countingMilliseconds = 350;
    // The ease-in-out curve both follow: slow at either end, fastest halfway.
    static QEasingCurve easeInOut();

    HomeView(
        std::shared_ptr<HomeViewModel> model, UsageStatistics& statistics, std::shared_ptr<AppUpdater> updater,
        Executor& mainLoop, AppUpdater::WallClock now = [] { return std::chrono::system_clock::now(); },
        QWidget* parent = nullptr);
    ~HomeView() override;

    // Reads every observed value again; the subscriptions call it a turn after a change.
    void sync();

    VocalithSwitch& postProcessingSwitch() const { return *switch_; }
    QPushButton& updateButton() const { return *updateButton_; }
    QLabel& versionLabel() const { return *version_; }
    QLabel& updateStatusLabel() const { return *updateStatus_; }
    QLabel& percentageLabel() const { return *percentage_; }
    QLabel& errorLabel() const { return *error_; }
    QWidget& statusStrip() const { return *strip_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildPostProcessingGroup();
    QWidget* buildMetric(QLabel*& value, std::string_view label, VocalithGlyph symbol);
    QWidget* buildUpdateSummary();
    void showStrip(bool shown);

    std::shared_ptr<HomeViewModel> model_;
    UsageStatistics& statistics_;
    std::shared_ptr<AppUpdater> updater_;
    AppUpdater::WallClock now_;

    VocalithIconTile* icon_ = nullptr;
    VocalithSwitch* switch_ = nullptr;
    QWidget* strip_ = nullptr;
    QWidget* stripHolder_ = nullptr;
    QGraphicsOpacityEffect* stripFade_ = nullptr;
    QVariantAnimation* stripReveal_ = nullptr;
    bool stripShown_ = false;
    bool synced_ = false;
    QWidget* preparingRow_ = nullptr;
    QWidget* errorRow_ = nullptr;
    QLabel* percentage_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* words_ = nullptr;
    QLabel* duration_ = nullptr;
    QLabel* version_ = nullptr;
    QLabel* updateStatus_ = nullptr;
    QPushButton* updateButton_ = nullptr;

    std::vector<Subscription> subscriptions_;
};

}  // namespace murmurline
