#include "Onboarding/OnboardingDownloadPage.h"

#include "App/Core/VocalithSurface.h"
#include "App/Core/VocalithTheme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace murmurline {

namespace {

using Kind = OnboardingViewModel::DownloadState::Kind;

// The failure line's symbol, beside its text.
class FailureGlyph final : public QWidget {
public:
    explicit FailureGlyph(QWidget* parent) : QWidget(parent) { setFixedSize(14, 14); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        VocalithGlyphs::paint(painter, VocalithGlyph::exclamationCircleFill, QRectF(rect()).center(), 11,
                              VocalithTheme::primaryText(palette()), QFont::Medium);
    }
};

}  // namespace

OnboardingDownloadRow::OnboardingDownloadRow(VocalithGlyph glyph, QString title, QWidget* parent)
    : QWidget(parent),
      glyph_(glyph),
      title_(std::move(title)) {
    setFixedSize(460, 65);
    setAccessibleName(accessibilityLabel(title_, status_, progress_));
}

QString OnboardingDownloadRow::accessibilityLabel(const QString& title, const QString& status, double progress) {
    return title + QStringLiteral(", ") + status + QStringLiteral(", ") +
           QString::number(OnboardingViewModel::rowPercent(progress)) + QStringLiteral(" percent");
}

void OnboardingDownloadRow::set(const QString& status, double progress, const QString& bytes) {
    status_ = status;
    bytes_ = bytes;
    progress_ = progress;
    setAccessibleName(accessibilityLabel(title_, shownStatus(), progress_));
    update();
}

QString OnboardingDownloadRow::shownStatus() const {
    if (bytes_.isEmpty() || isComplete()) return status_;
    return status_ + QString::fromUtf8(" · ") + bytes_;
}

void OnboardingDownloadRow::paintEvent(QPaintEvent*) {
    const QPalette& colours = palette();
    const QColor accent = VocalithTheme::primaryAction(colours);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.save();
    VocalithSurface::paint(painter, QRectF(rect()), colours, 13, false);
    painter.restore();
    const bool complete = isComplete();
    const double middle = height() / 2.0;
    const QRectF badge(14, middle - 18, 36, 36);
    painter.setPen(Qt::NoPen);
    painter.setBrush(complete ? VocalithTheme::successFill(colours) : VocalithTheme::withOpacity(accent, 0.1));
    painter.drawEllipse(badge);
    VocalithGlyphs::paint(painter, complete ? VocalithGlyph::checkmark : glyph_, badge.center(), 14,
                          complete ? VocalithTheme::success(colours) : accent, QFont::DemiBold);

    const int left = static_cast<int>(badge.right()) + 12;
    const int right = width() - 14;
    const QFont titleFont = VocalithTheme::systemFont(12.5, QFont::DemiBold);
    const QFont statusFont = VocalithTheme::systemFont(10.5, QFont::Medium);
    const QFontMetrics titleMetrics(titleFont), statusMetrics(statusFont);
    const int barHeight = 5;
    const int block = titleMetrics.height() + 6 + barHeight;
    const int top = static_cast<int>(middle - block / 2.0);
    const int titleWidth = titleMetrics.horizontalAdvance(title_);
    painter.setFont(titleFont);
    painter.setPen(VocalithTheme::primaryText(colours));
    painter.drawText(QRect(left, top, titleWidth + 1, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     title_);
    const int statusWidth = std::max(0, right - left - titleWidth - 8);
    painter.setFont(statusFont);
    painter.setPen(VocalithTheme::secondaryText(colours));
    painter.drawText(QRect(right - statusWidth, top, statusWidth, titleMetrics.height()),
                     Qt::AlignRight | Qt::AlignVCenter,
                     statusMetrics.elidedText(shownStatus(), Qt::ElideRight, statusWidth));

    painter.setPen(Qt::NoPen);
    const QRectF track(left, top + titleMetrics.height() + 6, right - left, barHeight);
    painter.setBrush(VocalithTheme::control(colours).darker(106));
    painter.drawRoundedRect(track, barHeight / 2.0, barHeight / 2.0);
    // The bar follows the number the row announces, so both agree on a value that is no number.
    const double shown = OnboardingViewModel::rowPercent(progress_) / 100.0;
    if (shown > 0) {
        painter.setBrush(complete ? VocalithTheme::success(colours) : accent);
        painter.drawRoundedRect(
            QRectF(track.left(), track.top(), std::max(track.height(), track.width() * shown), track.height()),
            barHeight / 2.0, barHeight / 2.0);
    }
}

OnboardingDownloadPage::OnboardingDownloadPage(std::shared_ptr<OnboardingViewModel> model, QWidget* parent)
    : OnboardingPage(OnboardingViewModel::Step::download, std::move(model), new SymbolBadge, parent) {
    badge_ = static_cast<SymbolBadge*>(&icon());
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* rows = new QVBoxLayout;
    rows->setSpacing(10);
    rows_[0] = new OnboardingDownloadRow(VocalithGlyph::waveform, QStringLiteral("Speech recognition"), this);
    rows_[1] = new OnboardingDownloadRow(VocalithGlyph::magicWand, QStringLiteral("Text cleanup"), this);
    for (auto* row : rows_) rows->addWidget(row, 0, Qt::AlignHCenter);
    column->addLayout(rows);

    auto* summary = summary_ = new QWidget(this);
    summary->setFixedSize(460, 34);
    auto* stack = new QStackedLayout(summary);
    stack->setStackingMode(QStackedLayout::StackAll);
    percent_ = plainLabel(VocalithTheme::systemFont(10.5, QFont::Medium), summary);
    percent_->setAlignment(Qt::AlignCenter);
    stack->addWidget(percent_);
    failure_ = new QWidget(summary);
    auto* failureRow = new QHBoxLayout(failure_);
    failureRow->setContentsMargins(0, 0, 0, 0);
    failureRow->setSpacing(5);
    failureRow->addStretch();
    failureRow->addWidget(new FailureGlyph(failure_), 0, Qt::AlignTop);
    // Two lines for each model's message: neither loses its label, nor its first words.
    failureText_ = new SetupText(VocalithTheme::systemFont(10.5, QFont::Medium), SetupText::Tone::primary, 0, 4,
                                 failure_);
    failureText_->setMaximumWidth(440);
    failureRow->addWidget(failureText_, 0, Qt::AlignTop);
    failureRow->addStretch();
    stack->addWidget(failure_);
    column->addWidget(summary, 0, Qt::AlignHCenter);
    setMiddle(column);
    refresh();
}

QString OnboardingDownloadPage::summaryText(double transcription, double postProcessing) {
    // The number first, then the words: the text is no format, so its "%" stays a percent sign.
    return QString::number(OnboardingViewModel::combinedPercent(transcription, postProcessing)) +
           QString::fromUtf8(completeSuffix);
}

QString OnboardingDownloadPage::summaryText(double transcription, double postProcessing,
                                            const std::optional<OnboardingViewModel::ByteCounts>& speechBytes,
                                            const std::optional<OnboardingViewModel::ByteCounts>& cleanupBytes) {
    const std::uint64_t total = (speechBytes ? speechBytes->total : 0) + (cleanupBytes ? cleanupBytes->total : 0);
    QString text = summaryText(transcription, postProcessing);
    if (total > 0)
        text += QString::fromUtf8(totalSeparator) + QString::fromStdString(OnboardingViewModel::sizeText(total)) +
                QString::fromUtf8(totalSuffix);
    return text;
}

QString OnboardingDownloadPage::summary() const {
    if (!percent_->isHidden()) return percent_->text();
    if (!failure_->isHidden()) return failureText_->text();
    return {};
}

void OnboardingDownloadPage::refresh() {
    auto& m = model();
    const auto state = m.downloadState.value();
    const bool ready = state.kind == Kind::ready;
    hero().setTitle(QString::fromUtf8(ready ? readyTitle : busyTitle));
    hero().setSubtitle(ready ? std::nullopt : std::optional(QString::fromUtf8(busySubtitle)));

    badge_->setSymbol(ready ? VocalithGlyph::checkmark : VocalithGlyph::arrowDown, 27, QFont::DemiBold,
                      ready ? SymbolBadge::Tone::success : SymbolBadge::Tone::accent);
    auto bytesText = [](const std::optional<OnboardingViewModel::ByteCounts>& bytes) {
        return bytes && bytes->total > 0 ? QString::fromStdString(OnboardingViewModel::byteCountText(*bytes))
                                         : QString();
    };
    rows_[0]->set(QString::fromStdString(m.transcriptionStatus.value()), m.transcriptionProgress.value(),
                  bytesText(m.transcriptionBytes.value()));
    rows_[1]->set(QString::fromStdString(m.postProcessingStatus.value()), m.postProcessingProgress.value(),
                  bytesText(m.postProcessingBytes.value()));

    percent_->setVisible(state.kind == Kind::downloading);
    failure_->setVisible(state.kind == Kind::failed);
    if (state.kind == Kind::downloading) {
        QPalette tertiary = percent_->palette();
        tertiary.setColor(QPalette::WindowText, VocalithTheme::tertiaryText(palette()));
        percent_->setPalette(tertiary);
        percent_->setText(summaryText(m.transcriptionProgress.value(), m.postProcessingProgress.value(),
                                      m.transcriptionBytes.value(), m.postProcessingBytes.value()));
    }
    failureText_->setText(QString::fromStdString(state.kind == Kind::failed ? state.message : std::string()));
    // A technical reason too long for the line's share is cut there; all of it is one hover away.
    failureText_->setToolTip(failureText_->text());
    if (state.kind == Kind::failed) {
        const int textWidth = std::min(440, failureText_->naturalWidth() + 4);
        failureText_->setFixedWidth(textWidth);
        failureText_->fitHeight();
    }
    // The slot is 34 high and grows with a failure that takes more lines.
    summary_->setFixedHeight(std::max(34, state.kind == Kind::failed ? failureText_->height() : 0));

    switch (state.kind) {
    case Kind::idle:
    case Kind::downloading: actions().set(QString::fromUtf8(downloadingTitle), nullptr, true, true, false); break;
    case Kind::ready:
        actions().set(QString::fromUtf8(continueTitle), call(&OnboardingViewModel::next), false, false, true);
        break;
    case Kind::failed:
        actions().set(QString::fromUtf8(retryTitle), call(&OnboardingViewModel::retryDownloads), false, false,
                      true);
        break;
    }
}

}  // namespace murmurline
