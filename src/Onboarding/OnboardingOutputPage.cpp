#include "Onboarding/OnboardingOutputPage.h"

#include <QPainter>
#include <QVBoxLayout>

namespace murmurline {

OnboardingOutputCard::OnboardingOutputCard(bool value, SetupGlyph glyph, QString title, QString detail,
                                           QWidget* parent)
    : QAbstractButton(parent), value_(value), glyph_(glyph), title_(std::move(title)), detail_(std::move(detail)) {
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setMinimumHeight(72);
    setMaximumWidth(500);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(title_);
    setAccessibleDescription(QString::fromUtf8(notSelectedValue));
}

void OnboardingOutputCard::setSelected(bool selected) {
    selected_ = selected;
    setChecked(selected);
    setAccessibleDescription(QString::fromUtf8(selected ? selectedValue : notSelectedValue));
    update();
}

void OnboardingOutputCard::paintEvent(QPaintEvent*) {
    const SetupColors colors = SetupColors::from(palette());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setBrush(selected_ ? SetupColors::withAlpha(colors.primaryAction, 0.08) : colors.surface);
    painter.setPen(QPen(selected_ ? SetupColors::withAlpha(colors.primaryAction, 0.62) : colors.controlBorder, 1));
    painter.drawRoundedRect(card, 14, 14);

    const double middle = height() / 2.0;
    const QRectF tile(15, middle - 21, 42, 42);
    painter.setPen(Qt::NoPen);
    painter.setBrush(selected_ ? SetupColors::withAlpha(colors.primaryAction, 0.12) : colors.control);
    painter.drawRoundedRect(tile, 11, 11);
    paintGlyph(painter, glyph_, tile.center(), 17, selected_ ? colors.primaryAction : colors.systemSecondary,
               QFont::DemiBold);

    const double markSize = 19;
    const QPointF markCentre(width() - 15 - markSize / 2, middle);
    paintGlyph(painter, selected_ ? SetupGlyph::checkmarkCircleFill : SetupGlyph::circle, markCentre, markSize,
               selected_ ? colors.primaryAction : colors.inactive, QFont::Medium);

    const int textLeft = static_cast<int>(tile.right()) + 14;
    const int textWidth = static_cast<int>(markCentre.x() - markSize / 2) - 8 - textLeft;
    const QFont titleFont = setupFont(13.5, QFont::DemiBold);
    const QFont detailFont = setupFont(11);
    const QFontMetrics titleMetrics(titleFont), detailMetrics(detailFont);
    const int block = titleMetrics.height() + 4 + detailMetrics.height();
    const int top = static_cast<int>(middle - block / 2.0);
    painter.setFont(titleFont);
    painter.setPen(colors.primaryText);
    painter.drawText(QRect(textLeft, top, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     titleMetrics.elidedText(title_, Qt::ElideRight, textWidth));
    painter.setFont(detailFont);
    painter.setPen(colors.secondaryText);
    painter.drawText(QRect(textLeft, top + titleMetrics.height() + 4, textWidth, detailMetrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, detailMetrics.elidedText(detail_, Qt::ElideRight, textWidth));
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(SetupColors::withAlpha(colors.primaryAction, 0.9), 2));
        painter.drawRoundedRect(card.adjusted(1, 1, -1, -1), 13, 13);
    }
}

OnboardingOutputPage::OnboardingOutputPage(std::shared_ptr<OnboardingViewModel> model, QWidget* parent)
    : OnboardingPage(OnboardingViewModel::Step::output, std::move(model), new AppIconView, parent) {
    hero().setTitle(QString::fromUtf8(title));
    hero().setSubtitle(QString::fromUtf8(subtitle));
    auto* column = new QVBoxLayout;
    column->setSpacing(10);
    cards_[0] = new OnboardingOutputCard(false, SetupGlyph::waveform, QStringLiteral("Raw transcription"),
                                         QStringLiteral("Paste the transcript as it was recognized."), this);
    cards_[1] = new OnboardingOutputCard(
        true, SetupGlyph::magicWand, QStringLiteral("Cleaner transcription"),
        QStringLiteral("Improve punctuation and remove filler words and repetitions."), this);
    for (auto* card : cards_) {
        card->setFixedWidth(500);
        column->addWidget(card);
        connect(card, &QAbstractButton::clicked, this,
                [this, value = card->value()] { this->model().setPostProcessingEnabled(value); });
    }
    setMiddle(column);
    actions().set(QString::fromUtf8(continueTitle), call(&OnboardingViewModel::next), false, false, false);
    refresh();
}

void OnboardingOutputPage::refresh() {
    const bool enabled = model().postProcessingEnabled.value();
    for (auto* card : cards_) card->setSelected(card->value() == enabled);
}

}  // namespace murmurline
