#include "Onboarding/OnboardingPermissionPage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace murmurline {

// Microphone test panel

OnboardingMicrophoneTestPanel::OnboardingMicrophoneTestPanel(QWidget* parent)
    : QWidget(parent), appear_(new QVariantAnimation(this)) {
    setFixedSize(390, 96);
    waveform_.orientation = LiveAudioWaveform::Orientation::horizontal;
    waveform_.barThickness = 3.5;
    waveform_.spacing = 5;
    waveform_.minimumExtent = 5;
    waveform_.isWarmingUp = false;
    waveform_.noiseGate = 0.055;
    waveform_.maximumResponsiveLevel = 0.68;
    appear_->setDuration(appearMilliseconds);
    appear_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(appear_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        appearance_ = value.toDouble();
        update();
    });
    setAccessibleName(QString::fromUtf8(header));
}

QString OnboardingMicrophoneTestPanel::status() const {
    return QString::fromUtf8(granted_ ? liveStatus : waitingStatus);
}

void OnboardingMicrophoneTestPanel::set(bool granted, double level) {
    if (granted != granted_) {
        granted_ = granted;
        appear_->stop();
        if (isVisible()) {
            appear_->setStartValue(appearance_);
            appear_->setEndValue(granted ? 1.0 : 0.0);
            appear_->start();
        } else {
            appearance_ = granted ? 1.0 : 0.0;
        }
        setAccessibleDescription(status());
    }
    if (level != waveform_.level) {
        waveform_.level = level;
        update();
    }
    update();
}

void OnboardingMicrophoneTestPanel::paintEvent(QPaintEvent*) {
    const SetupColors colors = SetupColors::from(palette());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintSurface(painter, QRectF(rect()), 14, colors);
    const QRectF content = QRectF(rect()).adjusted(15, 12, -15, -12);

    const QFont headerFont = setupFont(11.5, QFont::DemiBold);
    const QFont statusFont = setupFont(10, QFont::Medium);
    const QFontMetrics headerMetrics(headerFont), statusMetrics(statusFont);
    const double rowHeight = headerMetrics.height();
    // The header row and the 46-high meter, 10 apart, centred in the padded content.
    const double top = content.top() + (content.height() - (rowHeight + 10 + 46)) / 2;
    painter.setFont(headerFont);
    painter.setPen(colors.primaryText);
    painter.drawText(QRectF(content.left(), top, content.width(), rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     QString::fromUtf8(header));

    const QString statusText = status();
    const double statusWidth = statusMetrics.horizontalAdvance(statusText);
    painter.setFont(statusFont);
    painter.setPen(colors.secondaryText);
    painter.drawText(QRectF(content.right() - statusWidth - 1, top, statusWidth + 1, rowHeight),
                     Qt::AlignRight | Qt::AlignVCenter, statusText);
    const QColor waiting = SetupColors::withAlpha(colors.systemSecondary, 0.35);
    auto blend = [](const QColor& a, const QColor& b, double t) {
        return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                                static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                                static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t),
                                static_cast<float>(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
    };
    painter.setPen(Qt::NoPen);
    painter.setBrush(blend(waiting, colors.success, appearance_));
    painter.drawEllipse(QPointF(content.right() - statusWidth - 5 - 3, top + rowHeight / 2), 3, 3);

    const QRectF meter(content.left(), top + rowHeight + 10, content.width(), 46);
    if (appearance_ > 0) {
        LiveAudioWaveform waveform = waveform_;
        waveform.color = SetupColors::withAlpha(colors.primaryAction, 0.9);
        painter.setOpacity(appearance_);
        waveform.paint(painter, QRectF(meter.center().x() - 140, meter.center().y() - 21, 280, 42), 0.0);
        painter.setOpacity(1);
    }
}

// Gesture card

OnboardingGestureCard::OnboardingGestureCard(int keycaps, const QString& title, const QString& detail,
                                             QWidget* parent)
    : QWidget(parent) {
    setFixedHeight(62);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(10);
    auto* caps = new QHBoxLayout;
    caps->setSpacing(3);
    for (int i = 0; i < keycaps; ++i) caps->addWidget(new FnKeycap(this));
    row->addLayout(caps);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addStretch();
    auto* titleLabel = plainLabel(setupFont(11, QFont::DemiBold), this);
    titleLabel->setText(title);
    auto* detailLabel = plainLabel(setupFont(10), this);
    detailLabel->setText(detail);
    QPalette secondary = detailLabel->palette();
    secondary.setColor(QPalette::WindowText, SetupColors::from(palette()).secondaryText);
    detailLabel->setPalette(secondary);
    text->addWidget(titleLabel);
    text->addWidget(detailLabel);
    text->addStretch();
    row->addLayout(text);
    row->addStretch();
    setAccessibleName(title + QStringLiteral(", ") + detail);
}

void OnboardingGestureCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintSurface(painter, QRectF(rect()), 13, SetupColors::from(palette()));
}

// Page

OnboardingPermissionPage::OnboardingPermissionPage(Kind kind, std::shared_ptr<OnboardingViewModel> model,
                                                   SystemPermissions& permissions, QWidget* parent)
    : OnboardingPage(kind == Kind::microphone ? OnboardingViewModel::Step::microphone
                                              : OnboardingViewModel::Step::accessibility,
                     std::move(model), new SymbolBadge, parent),
      kind_(kind),
      permissions_(permissions) {
    badge_ = static_cast<SymbolBadge*>(&icon());
    const bool microphone = kind == Kind::microphone;
    hero().setTitle(QString::fromUtf8(microphone ? microphoneTitle : accessibilityTitle));
    hero().setSubtitle(QString::fromUtf8(microphone ? microphoneMessage : accessibilityMessage));

    auto* column = new QVBoxLayout;
    column->setSpacing(9);
    if (microphone) {
        microphonePanel_ = new OnboardingMicrophoneTestPanel(this);
        column->addWidget(microphonePanel_, 0, Qt::AlignHCenter);
    } else {
        auto* guide = new QWidget(this);
        guide->setFixedWidth(460);
        auto* cards = new QHBoxLayout(guide);
        cards->setContentsMargins(0, 0, 0, 0);
        cards->setSpacing(10);
        cards->addWidget(new OnboardingGestureCard(1, QStringLiteral("Hold Fn"), QStringLiteral("Release to paste"), guide));
        cards->addWidget(new OnboardingGestureCard(2, QStringLiteral("Double-tap Fn"),
                                                   QStringLiteral("Continuous recording"), guide));
        column->addWidget(guide, 0, Qt::AlignHCenter);
    }
    // The note's slot keeps its height, so nothing above it moves when a note appears.
    auto* slot = new QWidget(this);
    slot->setFixedSize(440, 55);
    auto* slotColumn = new QVBoxLayout(slot);
    slotColumn->setContentsMargins(0, 0, 0, 0);
    note_ = new SetupText(setupFont(10.5), SetupText::Tone::secondary, 2, 3, slot);
    note_->setFixedWidth(440);
    slotColumn->addWidget(note_, 0, Qt::AlignTop);
    slotColumn->addStretch();
    column->addWidget(slot, 0, Qt::AlignHCenter);
    setMiddle(column);
    refresh();
}

QString OnboardingPermissionPage::note() const { return note_->text(); }

void OnboardingPermissionPage::refresh() {
    auto& m = model();
    const bool microphone = kind_ == Kind::microphone;
    const bool granted = microphone ? m.microphoneGranted.value() : m.accessibilityGranted.value();
    badge_->setSymbol(granted ? SetupGlyph::checkmark
                              : (microphone ? SetupGlyph::micFill : SetupGlyph::keyboardBadgeEllipsis),
                      27, QFont::DemiBold, granted ? SymbolBadge::Tone::success : SymbolBadge::Tone::accent);

    QString buttonTitle;
    std::function<void()> request;
    QString note;
    if (microphone) {
        using Status = Permissions::AuthorizationStatus;
        // From the system's answer at each refresh, so an authorized status never reads as
        // a trip to the settings.
        const Status status = permissions_.microphoneStatus();
        const bool asks = status == Status::notDetermined || status == Status::authorized;
        buttonTitle = QString::fromUtf8(asks ? enableMicrophone : openMicrophoneSettings);
        request = call(&OnboardingViewModel::requestMicrophone);
        microphonePanel_->set(granted, m.microphoneLevel.value());
        if (m.showMicrophoneSettingsHelp.value() && !granted) note = QString::fromUtf8(microphoneSettingsHelp);
    } else {
        buttonTitle = QString::fromUtf8(m.accessibilityRequestStarted.value() ? checkPermission : accessibilityTitle);
        request = call(&OnboardingViewModel::requestAccessibility);
        if (m.showAccessibilityTroubleshooting.value())
            note = QString::fromUtf8(accessibilityTroubleshooting);
        else if (m.accessibilityRequestStarted.value() && !granted)
            note = QString::fromUtf8(accessibilityStep);
    }
    note_->setText(note);
    note_->fitHeight();
    if (granted)
        actions().set(QString::fromUtf8(continueTitle), call(&OnboardingViewModel::next), false, false, true);
    else
        actions().set(buttonTitle, std::move(request), false, false, true);
}

}  // namespace murmurline
