#pragma once

#include "App/Core/VocalithButtons.h"
#include "Onboarding/OnboardingControls.h"
#include "Onboarding/OnboardingViewModel.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace murmurline {

// The top of every page: an icon 72 by 72, the title, and a subtitle slot 40 high that is
// there only when the page has a subtitle.
class OnboardingPageHero final : public QWidget {
public:
    OnboardingPageHero(QWidget* icon, QWidget* parent = nullptr);
    void setTitle(const QString& title);
    // No subtitle: the slot goes and the middle area takes its height.
    void setSubtitle(const std::optional<QString>& subtitle);
    QString title() const;
    std::optional<QString> subtitle() const;

protected:
    // The application icon's shadow, which lies outside the icon.
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* icon_;
    QLabel* title_;
    QWidget* subtitleSlot_;
    SetupText* subtitle_;
};

// The foot of every page: the primary button, and below it the "Back" link or a clear gap of
// the link's height.
class OnboardingBottomActions final : public QWidget {
public:
    static constexpr const char* backTitle = "Back";

    explicit OnboardingBottomActions(QWidget* parent = nullptr);
    void set(const QString& primaryTitle, std::function<void()> primaryAction, bool showsProgress, bool disabled,
             bool showsBack);
    VocalithPrimaryButton& primary() { return *primary_; }
    VocalithLink& back() { return *back_; }
    void setBackAction(std::function<void()> action) { backAction_ = std::move(action); }

    // Return and Escape, as the page's default and cancel actions.
    bool pressPrimary();
    bool pressBack();

private:
    VocalithPrimaryButton* primary_;
    VocalithLink* back_;
    std::function<void()> primaryAction_;
    std::function<void()> backAction_;
};

// A page of the setup window: hero at the top, the middle area centred in the height between,
// the actions at the bottom. Everything it shows is read from the model at each refresh.
class OnboardingPage : public QWidget {
public:
    static constexpr int sidePadding = 54;

    OnboardingPage(OnboardingViewModel::Step step, std::shared_ptr<OnboardingViewModel> model, QWidget* icon,
                   QWidget* parent);
    OnboardingViewModel::Step step() const { return step_; }
    virtual void refresh() = 0;

    OnboardingPageHero& hero() { return *hero_; }
    // The hero's icon, as the page made it.
    QWidget& icon() { return *icon_; }
    OnboardingBottomActions& actions() { return *actions_; }

protected:
    // Places the page's middle content, centred in the height between hero and actions.
    void setMiddle(QLayout* content);
    // Ends the page with a free space in place of the middle area.
    void dropMiddle();

    OnboardingViewModel& model() { return *model_; }
    // An action that calls the model while it still lives.
    std::function<void()> call(void (OnboardingViewModel::*operation)());

private:
    OnboardingViewModel::Step step_;
    std::shared_ptr<OnboardingViewModel> model_;
    QWidget* icon_;
    OnboardingPageHero* hero_;
    QWidget* middleArea_;
    QVBoxLayout* middle_;
    OnboardingBottomActions* actions_;
};

}  // namespace murmurline
