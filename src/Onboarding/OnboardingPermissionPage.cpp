/*
 * Shows one permission, microphone or input access, and offers the step that fits its state. The
 * constructor builds the widgets of one kind only, so the pointers of the other kind stay null,
 * and ends with a first refresh(). Each refresh() reads the grant from the model and the details
 * from SystemPermissions, then pushes them down into the badge, the test panel or the cards and
 * help, the note and the bottom actions. Nothing flows back up except clicks, which call the
 * model.
 */
#include "Onboarding/OnboardingPermissionPage.h"

#include "App/Core/VocalithSurface.h"
#include "App/Core/VocalithTheme.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

namespace murmurline {

// Microphone test panel

OnboardingMicrophoneTestPanel::OnboardingMicrophoneTestPanel(QWidget* parent)
    : QWidget(parent),
      appear_(new QVariantAnimation(this)) {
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
    // appearance_ is the one value the glide drives; paintEvent() derives both the bars' opacity
    // and the dot's colour from it, so they change together.
    connect(appear_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        appearance_ = value.toDouble();
        update();
    });
    setAccessibleName(QString::fromUtf8(header));
}

QString OnboardingMicrophoneTestPanel::status() const {
    return QString::fromUtf8(granted_ ? liveStatus : waitingStatus);
}

// Called at every refresh, so the glide starts only when the grant really changes; restarting it
// each time would keep the bars from settling while levels stream in.
void OnboardingMicrophoneTestPanel::set(bool granted, double level) {
    if (granted != granted_) {
        granted_ = granted;
        appear_->stop();
        // A panel not yet on screen jumps to its end state, so a page opened with access already
        // granted shows its bars at once.
        if (isVisible()) {
            // Starts from the current value, not from 0 or 1: if the grant is withdrawn when the
            // bars are at 0.6, they fade from 0.6 without a jump.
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
    const QPalette& colours = palette();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Whatever the surface sets on the painter is undone here, so the text and the dot start from
    // a known state with antialiasing still on.
    painter.save();
    VocalithSurface::paint(painter, QRectF(rect()), colours, 14, false);
    painter.restore();
    const QRectF content = QRectF(rect()).adjusted(15, 12, -15, -12);

    const QFont headerFont = VocalithTheme::systemFont(11.5, QFont::DemiBold);
    const QFont statusFont = VocalithTheme::systemFont(10, QFont::Medium);
    const QFontMetrics headerMetrics(headerFont), statusMetrics(statusFont);
    // The row height depends on the font. With 14, the block is 14 + 10 + 46 = 70 in a content
    // height of 96 - 24 = 72, so it starts at 12 + 1 = 13.
    const double rowHeight = headerMetrics.height();
    // The header row and the 46-high meter, 10 apart, centred in the padded content.
    const double top = content.top() + (content.height() - (rowHeight + 10 + 46)) / 2;
    painter.setFont(headerFont);
    painter.setPen(VocalithTheme::primaryText(colours));
    painter.drawText(QRectF(content.left(), top, content.width(), rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     QString::fromUtf8(header));

    const QString statusText = status();
    const double statusWidth = statusMetrics.horizontalAdvance(statusText);
    painter.setFont(statusFont);
    painter.setPen(VocalithTheme::secondaryText(colours));
    // The text width is a whole number, so one extra unit leaves room for rounding; right
    // alignment keeps the text's end on the content edge.
    painter.drawText(QRectF(content.right() - statusWidth - 1, top, statusWidth + 1, rowHeight),
                     Qt::AlignRight | Qt::AlignVCenter, statusText);
    const QColor waiting = VocalithTheme::withOpacity(VocalithTheme::secondaryText(colours), 0.35);
    painter.setPen(Qt::NoPen);
    painter.setBrush(VocalithTheme::mix(waiting, VocalithTheme::success(colours), appearance_));
    // Placed from the text's width, so it follows when the status changes length. With the content
    // ending at 375 and a text 100 wide, the centre is at 267, the dot spans 264 to 270, and 5
    // remain before the text at 275.
    painter.drawEllipse(QPointF(content.right() - statusWidth - 5 - 3, top + rowHeight / 2), 3, 3);

    const QRectF meter(content.left(), top + rowHeight + 10, content.width(), 46);
    if (appearance_ > 0) {
        // A copy takes the colour, which is read from the palette at each paint, so the member
        // keeps only level and shape.
        LiveAudioWaveform waveform = waveform_;
        waveform.color = VocalithTheme::withOpacity(VocalithTheme::primaryAction(colours), 0.9);
        painter.setOpacity(appearance_);
        // 280 by 42 centred in the 360 by 46 meter: 40 free on each side, 2 above and below.
        waveform.paint(painter, QRectF(meter.center().x() - 140, meter.center().y() - 21, 280, 42), 0.0);
        // Opacity belongs to the painter and not to the waveform, so it is put back for anything
        // drawn after the bars.
        painter.setOpacity(1);
    }
}

// Gesture card

OnboardingGestureCard::OnboardingGestureCard(int keycaps, const QString& detail, QWidget* parent)
    : QWidget(parent),
      detail_(detail) {
    setFixedHeight(62);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(10);
    auto* caps = new QHBoxLayout;
    caps->setSpacing(3);
    // The caps start as "Fn" and the title starts empty; both are placeholders until setKey()
    // runs.
    for (int i = 0; i < keycaps; ++i) {
        caps_.push_back(new FnKeycap(QStringLiteral("Fn"), this));
        caps->addWidget(caps_.back());
    }
    row->addLayout(caps);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    // This stretch and the one after the detail centre the two lines vertically; the stretch at
    // the end of the row packs caps and text to the left.
    text->addStretch();
    title_ = plainLabel(VocalithTheme::systemFont(11, QFont::DemiBold), this);
    auto* detailLabel = plainLabel(VocalithTheme::systemFont(10), this);
    detailLabel->setText(detail);
    QPalette secondary = detailLabel->palette();
    secondary.setColor(QPalette::WindowText, VocalithTheme::secondaryText(palette()));
    detailLabel->setPalette(secondary);
    text->addWidget(title_);
    text->addWidget(detailLabel);
    text->addStretch();
    row->addLayout(text);
    row->addStretch();
}

// The title comes with the key already filled in. Caps and title are separate parameters because
// the label may be empty while the title still needs words. The accessible name joins both lines,
// as in "Hold Fn, Release to paste".
void OnboardingGestureCard::setKey(const QString& title, const QString& keyLabel) {
    title_->setText(title);
    for (auto* cap : caps_) cap->setKey(keyLabel);
    setAccessibleName(title + QStringLiteral(", ") + detail_);
}

QString OnboardingGestureCard::title() const { return title_->text(); }

void OnboardingGestureCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    VocalithSurface::paint(painter, QRectF(rect()), palette(), 13, false);
}

// Input-access help

namespace {

// A link of the help, named by its first title: "Copy" stays its name once it reads "Copied".
VocalithLink* link(const QString& title, QWidget* parent) {
    auto* link = new VocalithLink(title, VocalithTheme::systemFont(10.5, QFont::DemiBold),
                                  VocalithLink::Tone::accent, std::nullopt, parent);
    link->setAccessibleName(title);
    return link;
}

}  // namespace

OnboardingInputAccessHelp::OnboardingInputAccessHelp(QWidget* parent) : QWidget(parent) {
    constexpr int width = 540;
    setFixedWidth(width);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    auto* introRow = new QHBoxLayout;
    introRow->setSpacing(8);
    intro_ = new SetupText(VocalithTheme::systemFont(10.5), SetupText::Tone::secondary, 0, 1, this);
    // Equal maximum and minimum pin the intro to 540 - 60 = 480. Less the spacing of 8, that
    // leaves 52 for the copy link, whose text changes between two lengths.
    intro_->setMaximumWidth(width - 60);
    intro_->setMinimumWidth(width - 60);
    copy_ = link(QString::fromUtf8(OnboardingPermissionPage::copyTitle), this);
    introRow->addWidget(intro_, 1, Qt::AlignVCenter);
    introRow->addWidget(copy_, 0, Qt::AlignRight | Qt::AlignVCenter);
    column->addLayout(introRow);

    commands_ = new QPlainTextEdit(this);
    commands_->setReadOnly(true);
    commands_->setLineWrapMode(QPlainTextEdit::NoWrap);
    commands_->setFrameShape(QFrame::NoFrame);
    // The rule's lines fit the width at this size; the text stays selectable and copyable.
    commands_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    commands_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Only the size is borrowed from the theme; the family stays the system's fixed-width one.
    mono.setPointSizeF(VocalithTheme::systemFont(9).pointSizeF());
    commands_->setFont(mono);
    // This margin is part of the height worked out in set(), as 2 * 6; change the two together.
    commands_->document()->setDocumentMargin(6);
    QPalette box = commands_->palette();
    box.setColor(QPalette::Base, VocalithTheme::surface(palette()));
    box.setColor(QPalette::Text, VocalithTheme::primaryText(palette()));
    commands_->setPalette(box);
    commands_->setFixedWidth(width);
    column->addWidget(commands_);

    clipboardNote_ = new SetupText(VocalithTheme::systemFont(10), SetupText::Tone::secondary, 2, 2, this);
    clipboardNote_->setFixedWidth(width);
    clipboardNote_->setText(QString::fromUtf8(OnboardingPermissionPage::clipboardOnlyNote));
    clipboardNote_->fitHeight();
    column->addWidget(clipboardNote_);
    continue_ = link(QString::fromUtf8(OnboardingPermissionPage::continueWithoutTitle), this);
    column->addWidget(continue_, 0, Qt::AlignHCenter);

    // Copies the text from the box itself, so the clipboard gets exactly what is shown. The title
    // stays "Copied" until set() brings different commands.
    connect(copy_, &QAbstractButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(commands());
        copy_->setText(QString::fromUtf8(OnboardingPermissionPage::copiedTitle));
    });
    connect(continue_, &QAbstractButton::clicked, this, [this] {
        // The page may go with the step change this starts.
        if (auto action = continueWithout_) action();
    });
}

// Runs at every refresh, mostly with the same commands. The intro and the action are replaced each
// time, but the box is left alone unless its text differs; otherwise each refresh would drop the
// user's selection and turn "Copied" back into "Copy".
void OnboardingInputAccessHelp::set(const QString& intro, const QString& commands,
                                    std::function<void()> continueWithout) {
    intro_->setText(intro);
    intro_->fitHeight();
    if (commands != commands_->toPlainText()) {
        commands_->setPlainText(commands);
        copy_->setText(QString::fromUtf8(OnboardingPermissionPage::copyTitle));
        // Counts newlines, so it relies on every command line ending in one: two lines ending in
        // newlines count as 2. A single line without a newline would count 0 and is raised to 1.
        const int lines = std::max(1, static_cast<int>(commands.count(QLatin1Char('\n'))));
        const QFontMetrics metrics(commands_->font());
        // With no scroll bars, the box has to be tall enough for all its lines. Two lines at a
        // spacing of 12 give 24, plus 12 for the document margins and 4 spare: 40.
        commands_->setFixedHeight(lines * metrics.lineSpacing() + 2 * 6 + 4);
    }
    continueWithout_ = std::move(continueWithout);
}

QString OnboardingInputAccessHelp::intro() const { return intro_->text(); }
QString OnboardingInputAccessHelp::commands() const { return commands_->toPlainText(); }

// Page

OnboardingPermissionPage::OnboardingPermissionPage(Kind kind, std::shared_ptr<OnboardingViewModel> model,
                                                   SystemPermissions& permissions, QWidget* parent)
    : OnboardingPage(kind == Kind::microphone ? OnboardingViewModel::Step::microphone
                                              : OnboardingViewModel::Step::accessibility,
                     std::move(model), new SymbolBadge, parent),
      kind_(kind),
      permissions_(permissions) {
    // The cast holds because the constructor itself passed a SymbolBadge to the base as the icon.
    badge_ = static_cast<SymbolBadge*>(&icon());
    const bool microphone = kind == Kind::microphone;
    hero().setTitle(QString::fromUtf8(microphone ? microphoneTitle : accessibilityTitle));
    // The input-access message still contains its %1 here; the refresh() at the end of the
    // constructor fills in the key before the page can be shown.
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
        // The first number is the count of keycaps: one for holding the key, two for the double
        // tap. refresh() titles the cards by index, so this order must stay.
        cards_.push_back(new OnboardingGestureCard(1, QStringLiteral("Release to paste"), guide));
        cards_.push_back(new OnboardingGestureCard(2, QStringLiteral("Continuous recording"), guide));
        for (auto* card : cards_) cards->addWidget(card);
        column->addWidget(guide, 0, Qt::AlignHCenter);
        help_ = new OnboardingInputAccessHelp(this);
        column->addWidget(help_, 0, Qt::AlignHCenter);
    }
    // The note's slot keeps its height, so nothing above it moves when a note appears.
    auto* slot = noteSlot_ = new QWidget(this);
    slot->setFixedSize(440, 55);
    auto* slotColumn = new QVBoxLayout(slot);
    slotColumn->setContentsMargins(0, 0, 0, 0);
    note_ = new SetupText(VocalithTheme::systemFont(10.5), SetupText::Tone::secondary, 2, 3, slot);
    note_->setFixedWidth(440);
    slotColumn->addWidget(note_, 0, Qt::AlignTop);
    slotColumn->addStretch();
    column->addWidget(slot, 0, Qt::AlignHCenter);
    // Moves the widgets created above into the middle area's holder, so their parent is no longer
    // the page.
    setMiddle(column);
    // Must stay last: refresh() uses the note, its slot and the parts of this kind without
    // checking that they exist.
    refresh();
}

// Returns the explanation the user can see: the help's intro while the help is shown, because the
// note's slot is hidden then.
QString OnboardingPermissionPage::note() const {
    if (help_ && !help_->isHidden()) return help_->intro();
    return note_->text();
}

// Can be called at any time and as often as needed: it rebuilds every text and action from the
// present state and keeps nothing from the previous call.
void OnboardingPermissionPage::refresh() {
    auto& m = model();
    const bool microphone = kind_ == Kind::microphone;
    const bool granted = microphone ? m.microphoneGranted.value() : m.accessibilityGranted.value();
    badge_->setSymbol(granted ? VocalithGlyph::checkmark
                              : (microphone ? VocalithGlyph::micFill : VocalithGlyph::keyboardBadgeEllipsis),
                      27, QFont::DemiBold, granted ? SymbolBadge::Tone::success : SymbolBadge::Tone::accent);

    QString buttonTitle;
    std::function<void()> request;
    QString note;
    if (microphone) {
        using Status = Permissions::AuthorizationStatus;
        // From the system's answer at each refresh, so an authorized status never reads as
        // a trip to the settings.
        const Status status = permissions_.microphoneStatus();
        // The model's grant can still be false while the system already answers authorized; such a
        // page offers "Enable Microphone". Restricted offers "Try Again", and any other status
        // leads to the settings.
        const bool asks = status == Status::notDetermined || status == Status::authorized;
        const bool serverRefused = status == Status::restricted;
        buttonTitle = QString::fromUtf8(asks            ? enableMicrophone
                                        : serverRefused ? retryMicrophone
                                                        : openMicrophoneSettings);
        // The same request stands behind all three titles; only the wording depends on the status.
        request = call(&OnboardingViewModel::requestMicrophone);
        microphonePanel_->set(granted, m.microphoneLevel.value());
        if (!granted && serverRefused)
            note = QString::fromUtf8(microphoneServerHelp);
        else if (m.showMicrophoneSettingsHelp.value() && !granted)
            note = QString::fromUtf8(microphoneSettingsHelp);
    } else {
        const QString key = QString::fromStdString(permissions_.triggerKeyLabel());
        hero().setSubtitle(
            QString::fromUtf8(accessibilityMessage).arg(key.isEmpty() ? QString::fromUtf8(anyKey) : key));
        const QString shownKey = key.isEmpty() ? QStringLiteral("the key") : key;
        cards_[0]->setKey(QString::fromUtf8(holdTitle).arg(shownKey), key);
        cards_[1]->setKey(QString::fromUtf8(doubleTapTitle).arg(shownKey), key);
        buttonTitle = QString::fromUtf8(m.accessibilityRequestStarted.value() ? checkPermission : checkInputAccess);
        request = call(&OnboardingViewModel::requestAccessibility);
        // Left empty once access is granted, which is what takes the help off the page.
        const QString commands = granted ? QString() : QString::fromStdString(permissions_.inputAccessCommands());
        // Has to come before the note's slot is handled below, since that reads the help's hidden
        // state.
        help_->setVisible(!commands.isEmpty());
        if (!commands.isEmpty())
            help_->set(QString::fromUtf8(m.showAccessibilityTroubleshooting.value() ? accessibilityTroubleshooting
                                                                                    : commandsIntro),
                       commands, call(&OnboardingViewModel::continueWithoutInputAccess));
        else if (m.showAccessibilityTroubleshooting.value())
            note = QString::fromUtf8(accessibilityTroubleshooting);
    }
    // Also set when empty, so a note from an earlier refresh does not linger.
    note_->setText(note);
    note_->fitHeight();
    // The commands take the note's place; the slot stays wherever a note may come and go.
    noteSlot_->setVisible(!help_ || help_->isHidden());
    // Once granted, the button no longer requests anything and moves to the next step, whatever
    // title and request were chosen above. The way back is offered in both cases.
    if (granted)
        actions().set(QString::fromUtf8(continueTitle), call(&OnboardingViewModel::next), false, false, true);
    else
        actions().set(buttonTitle, std::move(request), false, false, true);
}

}  // namespace murmurline
