#pragma once

#include "Onboarding/OnboardingPage.h"

#include <QAbstractButton>

namespace murmurline {

// One choice of output: a card button for a value of the post-processing flag.
class OnboardingOutputCard final : public QAbstractButton {
public:
    static constexpr const char* selectedValue = "Selected";
    static constexpr const char* notSelectedValue = "Not selected";

    OnboardingOutputCard(bool value, VocalithGlyph glyph, QString title, QString detail, QWidget* parent);
    bool value() const { return value_; }
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    QSize sizeHint() const override { return {500, 72}; }

protected:
    void paintEvent(QPaintEvent*) override;
    // The model decides the selection; a click only reports the card's value.
    void nextCheckState() override {}

private:
    bool value_;
    VocalithGlyph glyph_;
    QString title_;
    QString detail_;
    bool selected_ = false;
};

// The first page: raw or cleaned-up transcripts.
class OnboardingOutputPage final : public OnboardingPage {
public:
    static constexpr const char* title = "Choose your output";
    static constexpr const char* subtitle = "What should Vocalith paste after you finish speaking?";
    static constexpr const char* continueTitle = "Continue";

    OnboardingOutputPage(std::shared_ptr<OnboardingViewModel> model, QWidget* parent);
    void refresh() override;
    OnboardingOutputCard& card(int index) { return *cards_[index]; }

private:
    OnboardingOutputCard* cards_[2];
};

}  // namespace murmurline
