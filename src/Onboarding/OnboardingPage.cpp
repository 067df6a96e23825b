/*
 * Builds what the setup pages share and leaves each page to fill it in. The page constructor
 * stacks hero, middle area and actions, and binds the back link to the model once. Later changes
 * enter through the hero's setters and the actions' set(), which replaces the stored primary
 * action. A click, or a key press routed through pressPrimary() or pressBack(), then runs the
 * stored action, and an action made by call() goes straight to the model.
 */
#include "Onboarding/OnboardingPage.h"

#include "App/Core/VocalithIcon.h"
#include "App/Core/VocalithTheme.h"

#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace murmurline {

// Hero

OnboardingPageHero::OnboardingPageHero(QWidget* icon, QWidget* parent) : QWidget(parent), icon_(icon) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 10, 0, 0);
    column->setSpacing(0);
    // The icon is made by the caller; from here the hero owns and deletes it.
    icon->setParent(this);
    icon->setFixedSize(72, 72);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    title_ = plainLabel(VocalithTheme::systemFont(30, QFont::DemiBold, -0.35), this);
    title_->setAlignment(Qt::AlignHCenter);
    column->addWidget(title_);

    // One- and two-line subtitles take the same 40 points, so the pages do not jump.
    subtitleSlot_ = new QWidget(this);
    // The 7 is the layout's top margin below, so the text keeps exactly 47 - 7 = 40.
    subtitleSlot_->setFixedHeight(7 + 40);
    auto* slot = new QVBoxLayout(subtitleSlot_);
    slot->setContentsMargins(0, 7, 0, 0);
    slot->setSpacing(0);
    subtitle_ = new SetupText(VocalithTheme::systemFont(13.5), SetupText::Tone::secondary, 3, 2, subtitleSlot_);
    subtitle_->setMaximumWidth(455);
    subtitle_->setFixedHeight(40);
    slot->addWidget(subtitle_, 0, Qt::AlignHCenter | Qt::AlignTop);
    column->addWidget(subtitleSlot_);
}

void OnboardingPageHero::setTitle(const QString& title) {
    title_->setText(title);
    title_->setAccessibleName(title);
}

// Without a subtitle the slot is hidden, and that hidden state is itself the record that
// subtitle() reads back.
void OnboardingPageHero::setSubtitle(const std::optional<QString>& subtitle) {
    subtitleSlot_->setVisible(subtitle.has_value());
    subtitle_->setText(subtitle.value_or(QString()));
    if (subtitle) subtitle_->setFixedWidth(455);
}

// A child cannot paint outside its own rectangle, so the hero paints the shadow for it, before the
// icon is drawn on top. Any other kind of icon gets none.
void OnboardingPageHero::paintEvent(QPaintEvent* event) {
    if (const auto* tile = dynamic_cast<const VocalithIconTile*>(icon_)) {
        QPainter painter(this);
        tile->paintShadow(painter, *this, event->region());
    }
}

QString OnboardingPageHero::title() const { return title_->text(); }

std::optional<QString> OnboardingPageHero::subtitle() const {
    // isHidden() tells the slot's own state, so the answer also holds before the window is first
    // shown; isVisible() would be false then.
    if (subtitleSlot_->isHidden()) return std::nullopt;
    return subtitle_->text();
}

// Bottom actions

OnboardingBottomActions::OnboardingBottomActions(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 23);
    column->setSpacing(13);
    primary_ = new VocalithPrimaryButton(this);
    column->addWidget(primary_, 0, Qt::AlignHCenter);
    // The link's slot keeps its height when the link is not offered.
    auto* backSlot = new QWidget(this);
    backSlot->setFixedHeight(14);
    auto* slot = new QVBoxLayout(backSlot);
    slot->setContentsMargins(0, 0, 0, 0);
    back_ = new VocalithLink(QString::fromUtf8(backTitle), VocalithTheme::systemFont(11.5, QFont::Medium),
                             VocalithLink::Tone::secondary,
                             VocalithLink::Leading{VocalithGlyph::chevronLeft, 9, QFont::Bold, 4}, backSlot);
    back_->setFixedHeight(14);
    slot->addWidget(back_, 0, Qt::AlignHCenter);
    column->addWidget(backSlot);
    // Connected once: the stored function is looked up at each click, so set() can swap it without
    // reconnecting. An empty one is skipped, as calling it would throw.
    connect(primary_, &QAbstractButton::clicked, this, [this] {
        if (primaryAction_) primaryAction_();
    });
    connect(back_, &QAbstractButton::clicked, this, [this] {
        if (backAction_) backAction_();
    });
}

void OnboardingBottomActions::set(const QString& primaryTitle, std::function<void()> primaryAction,
                                  bool showsProgress, bool disabled, bool showsBack) {
    primary_->setText(primaryTitle);
    primary_->setAccessibleName(primaryTitle);
    primaryAction_ = std::move(primaryAction);
    primary_->setShowsProgress(showsProgress);
    primary_->setEnabled(!disabled);
    back_->setVisible(showsBack);
}

// Goes through click(), so the keyboard takes the same path as the mouse. False means that nothing
// was pressed.
bool OnboardingBottomActions::pressPrimary() {
    if (!primary_->isEnabled()) return false;
    primary_->click();
    return true;
}

bool OnboardingBottomActions::pressBack() {
    // click() still works on a hidden button, so a page that offers no way back must be caught
    // here.
    if (back_->isHidden()) return false;
    back_->click();
    return true;
}

// Page

OnboardingPage::OnboardingPage(OnboardingViewModel::Step step, std::shared_ptr<OnboardingViewModel> model,
                               QWidget* icon, QWidget* parent)
    : QWidget(parent),
      step_(step),
      model_(std::move(model)),
      icon_(icon) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(sidePadding, 0, sidePadding, 0);
    column->setSpacing(0);
    hero_ = new OnboardingPageHero(icon, this);
    column->addWidget(hero_);
    middleArea_ = new QWidget(this);
    middle_ = new QVBoxLayout(middleArea_);
    middle_->setContentsMargins(0, 0, 0, 0);
    middle_->setAlignment(Qt::AlignCenter);
    // The only stretch in the column, so all spare height lands between hero and actions.
    column->addWidget(middleArea_, 1);
    actions_ = new OnboardingBottomActions(this);
    actions_->setBackAction(call(&OnboardingViewModel::back));
    column->addWidget(actions_);
}

// The holder takes over the layout and becomes the parent of its widgets. Margins set by the
// caller are overwritten, and a second call adds another holder instead of replacing the first.
void OnboardingPage::setMiddle(QLayout* content) {
    // In a widget of its own the content keeps its natural height instead of being spread.
    auto* holder = new QWidget(middleArea_);
    content->setContentsMargins(0, 0, 0, 0);
    holder->setLayout(content);
    holder->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    middle_->addWidget(holder, 0, Qt::AlignCenter);
}

// Clears only the alignment: the area keeps its stretch, and content already placed stays.
void OnboardingPage::dropMiddle() { middle_->setAlignment(Qt::Alignment()); }

// The action holds its own share of the model, so the model lives at least as long as the action,
// and it captures no pointer to the page.
std::function<void()> OnboardingPage::call(void (OnboardingViewModel::*operation)()) {
    return [model = model_, operation] { ((*model).*operation)(); };
}

}  // namespace murmurline
