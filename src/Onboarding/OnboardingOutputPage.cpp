#include "Onboarding/OnboardingOutputPage.h"

#include "App/Core/VocalithIcon.h"
#include "App/Core/VocalithSurface.h"
#include "App/Core/VocalithTheme.h"

#include <QPainter>
#include <QVBoxLayout>

namespace murmurline {

OnboardingOutputCard::OnboardingOutputCard(bool value, VocalithGlyph glyph, QString title, QString detail,
                                           QWidget* parent)
    : QAbstractButton(parent),
      value_(value),
      glyph_(glyph),
      title_(std::move(title)),
      detail_(std::move(detail)) {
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
    const QPalette& colours = palette();
    const QColor accent = VocalithTheme::primaryAction(colours);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setBrush(selected_ ? VocalithTheme::withOpacity(accent, 0.08) : VocalithTheme::surface(colours));
    painter.setPen(
        QPen(selected_ ? VocalithTheme::withOpacity(accent, 0.62) : VocalithTheme::controlBorder(colours), 1));
    painter.drawPath(VocalithSurface::shape(card, 14));

    const double middle = height() / 2.0;
    const QRectF tile(15, middle - 21, 42, 42);
    painter.fillPath(VocalithSurface::shape(tile, 11),
                     selected_ ? VocalithTheme::withOpacity(accent, 0.12) : VocalithTheme::control(colours));
    VocalithGlyphs::paint(painter, glyph_, tile.center(), 17,
                          selected_ ? accent : VocalithTheme::secondaryText(colours), QFont::DemiBold);

    const double markSize = 19;
    const QPointF markCentre(width() - 15 - markSize / 2, middle);
    VocalithGlyphs::paint(painter, selected_ ? VocalithGlyph::checkmarkCircleFill : VocalithGlyph::circle,
                          markCentre, markSize, selected_ ? accent : VocalithTheme::inactive(colours),
                          QFont::Medium);

    const int textLeft = static_cast<int>(tile.right()) + 14;
    const int textWidth = static_cast<int>(markCentre.x() - markSize / 2) - 8 - textLeft;
    const QFont titleFont = VocalithTheme::systemFont(13.5, QFont::DemiBold);
    const QFont detailFont = VocalithTheme::systemFont(11);
    const QFontMetrics titleMetrics(titleFont), detailMetrics(detailFont);
    const int block = titleMetrics.height() + 4 + detailMetrics.height();
    const int top = static_cast<int>(middle - block / 2.0);
    painter.setFont(titleFont);
    painter.setPen(VocalithTheme::primaryText(colours));
    painter.drawText(QRect(textLeft, top, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     titleMetrics.elidedText(title_, Qt::ElideRight, textWidth));
    painter.setFont(detailFont);
    painter.setPen(VocalithTheme::secondaryText(colours));
    painter.drawText(QRect(textLeft, top + titleMetrics.height() + 4, textWidth, detailMetrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     detailMetrics.elidedText(detail_, Qt::ElideRight, textWidth));
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(VocalithTheme::withOpacity(accent, 0.9), 2));
        painter.drawPath(VocalithSurface::shape(card.adjusted(1, 1, -1, -1), 13));
    }
}

OnboardingOutputPage::OnboardingOutputPage(std::shared_ptr<OnboardingViewModel> model, QWidget* parent)
    : OnboardingPage(
          OnboardingViewModel::Step::output, std::move(model),
          new VocalithIconTile(
              {.side = 64, .cornerRadius = 18, .shadowOpacity = 0.1, .shadowRadius = 12, .shadowOffsetY = 5}),
          parent) {
    hero().setTitle(QString::fromUtf8(title));
    hero().setSubtitle(QString::fromUtf8(subtitle));
    auto* column = new QVBoxLayout;
    column->setSpacing(10);
    cards_[0] = new OnboardingOutputCard(false, VocalithGlyph::waveform, QStringLiteral("Raw transcription"),
                                         QStringLiteral("Paste the transcript as it was recognized."), this);
    cards_[1] = new OnboardingOutputCard(
        true, VocalithGlyph::magicWand, QStringLiteral("Cleaner transcription"),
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
