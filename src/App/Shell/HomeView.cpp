/*
 * Builds and updates the content of the home window: a greeting, a card with the post-processing
 * switch and its status strip, two usage figures and the update summary. The constructor makes the
 * widgets once; from then on sync() copies the current state of the model, the statistics and the
 * updater into them, first at the end of construction and then after coalesced changes. User
 * actions go the other way, from the switch to the model and from the button to the updater. The
 * strip opens and closes through showStrip(), which animates only after a first sync and while the
 * view is visible. The small widgets in the unnamed namespace paint themselves and look their
 * colours up at paint time.
 */
#include "App/Shell/HomeView.h"

#include "App/Core/VocalithButtons.h"
#include "App/Core/VocalithIcon.h"
#include "App/Core/VocalithSurface.h"
#include "App/Core/VocalithTheme.h"
#include "App/Shell/StatusItem.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QLocale>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVariantAnimation>
#include <QGraphicsOpacityEffect>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

namespace murmurline {

namespace {

using Symbol = VocalithGlyph;

// Passes the length along because a string_view need not end in a zero byte. Inside PlainLine the
// name `text` means QLabel::text(), since the member hides this function.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), qsizetype(value.size())); }

constexpr double stripCornerRadius = 8.0;
constexpr int spinnerSide = 12;
constexpr int spinnerSpokes = 8;
// A full turn is 8 steps of 90 ms, so 720 ms.
constexpr int spinnerStepMilliseconds = 90;

// One line of plain text, painted by itself: Qt's labels take text that looks like HTML as
// markup, and a feed's version or an error must not be able to style or link anything. The
// label keeps its text for the accessibility tree; what shows is elided to the width.
class PlainLine final : public QLabel {
public:
    enum class Level { primary, secondary };

    // `equalWidthDigits` selects a different way of painting: character by character from
    // placeCells(), without eliding, so `elide` has no effect and the caller must give the line
    // enough width. The roll of setRollingText() shows only in this mode too.
    PlainLine(QFont font, Level level, QWidget* parent, Qt::Alignment alignment = Qt::AlignLeft,
              Qt::TextElideMode elide = Qt::ElideRight, bool equalWidthDigits = false)
        : QLabel(parent),
          level_(level),
          alignment_(alignment),
          elide_(elide),
          equalWidthDigits_(equalWidthDigits) {
        // paintEvent() replaces QLabel's drawing, but QLabel still measures the text for its size
        // hint and must treat it as plain there as well.
        setTextFormat(Qt::PlainText);
        setFont(font);
        // The height is taken from the font once; a font set later would keep the old height.
        setFixedHeight(QFontMetrics(font).height());
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }

    // A long text shortens instead of widening the window.
    QSize minimumSizeHint() const override { return {0, height()}; }

    // Shows `value`; when it differs from what is shown and the line is on screen, the
    // characters that changed roll upward into place, the way a count going up reads.
    void setRollingText(const QString& value) {
        // An unchanged text leaves at once, so a sync caused by something else does not restart a
        // roll under way.
        if (value == text()) return;
        // The first text has nothing to roll from, and a hidden line has nobody watching; both are
        // simply set.
        if (isVisible() && !text().isEmpty()) {
            // Copied before setText() below replaces it. A change in mid-roll starts from the text
            // that was rolling in, and the older one is dropped.
            previous_ = text();
            if (!roll_) {
                // Made at the first roll and reused afterwards; the line owns it as its Qt parent.
                roll_ = new QVariantAnimation(this);
                roll_->setStartValue(0.0);
                roll_->setEndValue(1.0);
                roll_->setDuration(HomeView::countingMilliseconds);
                roll_->setEasingCurve(HomeView::easeInOut());
                QObject::connect(roll_, &QVariantAnimation::valueChanged, this, [this] { update(); });
                QObject::connect(roll_, &QVariantAnimation::finished, this, [this] {
                    previous_.clear();
                    update();
                });
            }
            // Stopping before the end does not emit `finished`, so the handler above does not
            // clear the `previous_` just stored.
            roll_->stop();
            roll_->start();
        }
        setText(value);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(level_ == Level::primary ? VocalithTheme::primaryText(palette())
                                                : VocalithTheme::secondaryText(palette()));
        painter.setFont(font());
        const QFontMetricsF metrics(font());
        if (!equalWidthDigits_) {
            const QString shown = metrics.elidedText(this->text(), elide_, width());
            painter.drawText(rect(), int(alignment_ | Qt::AlignVCenter) | Qt::TextSingleLine, shown);
            return;
        }
        // drawText() with a point takes the baseline, not the top: the line box is centred in the
        // height and the ascent added.
        const double baseline = (height() - metrics.height()) / 2 + metrics.ascent();
        const QString value = this->text();
        const auto cells = placeCells(metrics, value);
        const bool rolling = roll_ && roll_->state() == QAbstractAnimation::Running && !previous_.isEmpty();
        if (!rolling) {
            for (const auto& cell : cells) painter.drawText(QPointF(cell.x, baseline), QString(cell.c));
            return;
        }
        // Characters are matched from the right, as digits of a number are: "999" to "1,000"
        // rolls every place. An unchanged character slides to its new place.
        const double t = roll_->currentValue().toDouble();
        // The distance a changed character travels: new ones start this far below the baseline,
        // old ones end this far above it.
        const double rise = metrics.ascent() * 0.6;
        const auto before = placeCells(metrics, previous_);
        const QColor ink = painter.pen().color();
        for (qsizetype i = 0; i < qsizetype(cells.size()); ++i) {
            // Both indexes are counted from the right end. From "999" to "1,000", the last "0" (i
            // = 4) meets the last "9" (j = 2), while the leading "1" (i = 0) gives j = -2: it has
            // no counterpart and fades in. The indexes are signed so that this can go below zero.
            const qsizetype fromRight = qsizetype(cells.size()) - 1 - i;
            const qsizetype j = qsizetype(before.size()) - 1 - fromRight;
            if (j >= 0 && before[std::size_t(j)].c == cells[std::size_t(i)].c) {
                const double x = before[std::size_t(j)].x +
                                 (cells[std::size_t(i)].x - before[std::size_t(j)].x) * t;
                // The pass may have left a faded pen from the character before, so the full colour
                // is set again.
                painter.setPen(ink);
                painter.drawText(QPointF(x, baseline), QString(cells[std::size_t(i)].c));
                continue;
            }
            painter.setPen(VocalithTheme::withOpacity(ink, t));
            painter.drawText(QPointF(cells[std::size_t(i)].x, baseline + rise * (1 - t)),
                             QString(cells[std::size_t(i)].c));
        }
        // The second pass draws what leaves: old characters that changed or have no counterpart in
        // a shorter new text. Unchanged ones are skipped because the first pass has already drawn
        // them.
        for (qsizetype j = 0; j < qsizetype(before.size()); ++j) {
            const qsizetype fromRight = qsizetype(before.size()) - 1 - j;
            const qsizetype i = qsizetype(cells.size()) - 1 - fromRight;
            if (i >= 0 && cells[std::size_t(i)].c == before[std::size_t(j)].c) continue;
            painter.setPen(VocalithTheme::withOpacity(ink, 1 - t));
            painter.drawText(QPointF(before[std::size_t(j)].x, baseline - rise * t),
                             QString(before[std::size_t(j)].c));
        }
    }

private:
    // `x` is where the character itself is drawn, already centred in its cell, not the cell's left
    // edge.
    struct Cell {
        QChar c;
        double x;
    };

    // Digits in cells of one width, so that a rising count does not jitter.
    std::vector<Cell> placeCells(const QFontMetricsF& metrics, const QString& value) const {
        // The widest of the ten digits sets the cell, so no digit overlaps its neighbour in a
        // proportional font.
        double digitWidth = 0;
        for (char digit = '0'; digit <= '9'; ++digit)
            digitWidth = std::max(digitWidth, metrics.horizontalAdvance(QChar(digit)));
        auto advance = [&](QChar c) { return c.isDigit() ? digitWidth : metrics.horizontalAdvance(c); };
        double total = 0;
        for (const QChar c : value) total += advance(c);
        double x = alignment_ & Qt::AlignRight     ? width() - total
                   : alignment_ & Qt::AlignHCenter ? (width() - total) / 2
                                                   : 0;
        std::vector<Cell> cells;
        for (const QChar c : value) {
            const double cell = advance(c);
            // With digit cells 10 wide, a "1" that is 6 wide is drawn 2 to the right of its cell's
            // edge. Other characters have a cell of their own width and get no offset.
            cells.push_back({c, x + (cell - metrics.horizontalAdvance(c)) / 2});
            x += cell;
        }
        return cells;
    }

    Level level_;
    Qt::Alignment alignment_;
    Qt::TextElideMode elide_;
    bool equalWidthDigits_;
    // The text rolling out; empty before the first roll and again once a roll has finished.
    QString previous_;
    QVariantAnimation* roll_ = nullptr;
};

// A symbol at `size` points in the tint colour or the primary text colour, optionally on a
// tinted tile.
class GlyphMark final : public QWidget {
public:
    // `frame` is the fixed size of the widget, `size` that of the symbol centred in it. A
    // `tileRadius` of 0 leaves the tile out.
    GlyphMark(Symbol symbol, double size, QFont::Weight weight, QSize frame, bool primaryText, double tileRadius,
              QWidget* parent)
        : QWidget(parent),
          symbol_(symbol),
          size_(size),
          weight_(weight),
          primaryText_(primaryText),
          tileRadius_(tileRadius) {
        setFixedSize(frame);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor tint = VocalithTheme::primaryAction(palette());
        if (tileRadius_ > 0)
            painter.fillPath(VocalithSurface::shape(QRectF(rect()), tileRadius_),
                             VocalithTheme::withOpacity(tint, 0.12));
        VocalithGlyphs::paint(painter, symbol_, QRectF(rect()).center(), size_,
                              primaryText_ ? VocalithTheme::primaryText(palette()) : tint, weight_);
    }

private:
    Symbol symbol_;
    double size_;
    QFont::Weight weight_;
    bool primaryText_;
    double tileRadius_;
};

// A small spinning indicator: spokes whose opacity trails the one in front. It turns only
// while it is on screen.
class Spinner final : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent) {
        setFixedSize(spinnerSide, spinnerSide);
        timer_.setInterval(spinnerStepMilliseconds);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            step_ = (step_ + 1) % spinnerSpokes;
            update();
        });
    }

protected:
    // Hiding a parent counts as well: when sync() hides the preparing row, the spinner gets a hide
    // event and its timer stops. `step_` is kept, so it goes on from the same spoke.
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(QRectF(rect()).center());
        const QColor colour = VocalithTheme::secondaryText(palette());
        for (int spoke = 0; spoke < spinnerSpokes; ++spoke) {
            // Adding the number of spokes keeps the remainder from going negative. At step 2,
            // spoke 2 has age 0 and full opacity, spoke 1 has age 1 and 0.89, and spoke 3 has age
            // 7 and 0.23.
            const int age = (step_ - spoke + spinnerSpokes) % spinnerSpokes;
            QPen pen(VocalithTheme::withOpacity(colour, 1.0 - age * 0.11), 1.5);
            pen.setCapStyle(Qt::RoundCap);
            painter.setPen(pen);
            const double angle = spoke * 2 * M_PI / spinnerSpokes;
            // Angle 0 points up, and since y grows downward the spokes are numbered clockwise:
            // spoke 2 of 8 points right.
            const QPointF direction(std::sin(angle), -std::cos(angle));
            painter.drawLine(direction * 2.6, direction * 5.4);
        }
    }

private:
    QTimer timer_;
    int step_ = 0;
};

// The inset strip under the post-processing row.
class StatusStrip final : public QWidget {
public:
    explicit StatusStrip(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(VocalithSurface::shape(QRectF(rect()), stripCornerRadius),
                         VocalithTheme::control(palette()));
    }
};

}  // namespace

HomeView::HomeView(std::shared_ptr<HomeViewModel> model, UsageStatistics& statistics,
                   std::shared_ptr<AppUpdater> updater, Executor& mainLoop, AppUpdater::WallClock now,
                   QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      statistics_(statistics),
      updater_(std::move(updater)),
      now_(std::move(now)) {
    setFixedSize(frameSize);
    auto* body = new QVBoxLayout(this);
    body->setContentsMargins(32, 32, 32, 24);
    body->setSpacing(0);
    body->addWidget(buildHeader());
    body->addSpacing(20);
    body->addWidget(buildPostProcessingGroup());
    body->addSpacing(12);
    auto* activity = new QHBoxLayout;
    activity->setSpacing(10);
    // buildMetric() stores the figure's label in `words_` or `duration_` through its reference
    // parameter.
    activity->addWidget(buildMetric(words_, wordsLabel, Symbol::wordSpacing));
    activity->addWidget(buildMetric(duration_, recordingTimeLabel, Symbol::waveform));
    body->addLayout(activity);
    // At least 16 while everything fits; it gives way first when the strip is shown.
    body->addSpacerItem(new QSpacerItem(0, 16, QSizePolicy::Minimum, QSizePolicy::Expanding));
    body->addWidget(buildUpdateSummary());

    // Coalesced: a preparation reports many fractions per turn, and one repaint shows the last.
    const auto resync = [this](const auto&) { sync(); };
    // The callbacks change widgets, which Qt allows only on the GUI thread, so `mainLoop` has to
    // run its work there. They also capture `this` and must not run once the view is gone.
    subscriptions_.push_back(model_->postProcessingEnabled.subscribeCoalesced(mainLoop, resync));
    subscriptions_.push_back(model_->postProcessingIsPreparing.subscribeCoalesced(mainLoop, resync));
    subscriptions_.push_back(model_->postProcessingProgress.subscribeCoalesced(mainLoop, resync));
    subscriptions_.push_back(model_->postProcessingError.subscribeCoalesced(mainLoop, resync));
    subscriptions_.push_back(statistics_.totalWords.subscribeCoalesced(mainLoop, resync));
    subscriptions_.push_back(statistics_.totalRecordingDuration.subscribeCoalesced(mainLoop, resync));
    subscriptions_.push_back(updater_->statusObservable().subscribeCoalesced(mainLoop, resync));
    // Comes after all the build methods, because sync() uses the widget pointers they assign.
    sync();
}

HomeView::~HomeView() = default;

QWidget* HomeView::buildHeader() {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(13);
    // Kept in a member because paintEvent() of the view draws the tile's shadow.
    icon_ = new VocalithIconTile(
        {.side = 44, .cornerRadius = 12, .shadowOpacity = 0.08, .shadowRadius = 7, .shadowOffsetY = 3}, header);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* title = new PlainLine(VocalithTheme::systemFont(28, QFont::DemiBold, -0.45), PlainLine::Level::primary,
                                header);
    title->setText(text(welcomeText));
    row->addWidget(title, 1, Qt::AlignVCenter);
    return header;
}

// The card is a row of fixed height with the strip's holder below it. The strip contains both the
// preparing row and the error row, and sync() shows at most one of them.
QWidget* HomeView::buildPostProcessingGroup() {
    auto* card = new VocalithSurface(14, false, this);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* rowWidget = new QWidget(card);
    rowWidget->setFixedHeight(70);
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(15, 0, 15, 0);
    row->setSpacing(12);
    row->addWidget(new GlyphMark(Symbol::magicWand, 15, QFont::DemiBold, QSize(38, 38), false, 10, rowWidget));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* title = new PlainLine(VocalithTheme::systemFont(13.5, QFont::DemiBold), PlainLine::Level::primary,
                                rowWidget);
    title->setText(text(postProcessingTitle));
    auto* detail = new PlainLine(VocalithTheme::systemFont(10.5), PlainLine::Level::secondary, rowWidget);
    detail->setText(text(postProcessingDetail));
    // This stretch and the one after the texts centre the two lines in the row's height.
    texts->addStretch();
    texts->addWidget(title);
    texts->addWidget(detail);
    texts->addStretch();
    row->addLayout(texts, 1);
    row->addSpacing(8);
    switch_ = new VocalithSwitch(rowWidget);
    switch_->setAccessibleName(text(switchAccessibleName));
    // `clicked` comes only from the user; the switch then shows what the model decided.
    QObject::connect(switch_, &QAbstractButton::clicked, this, [this](bool checked) {
        model_->setPostProcessingEnabled(checked);
        // Qt has already flipped the switch when `clicked` arrives, so if the model kept its old
        // value this puts it back. setChecked() does not emit `clicked`, so the handler does not
        // call itself.
        switch_->setChecked(model_->postProcessingEnabled.value());
    });
    row->addWidget(switch_);
    column->addWidget(rowWidget);

    auto* stripHolder = new QWidget(card);
    // The holder is what the animation resizes, since the strip inside has a fixed height and is
    // cut off by the holder while that is smaller.
    stripHolder_ = stripHolder;
    auto* inset = new QVBoxLayout(stripHolder);
    inset->setContentsMargins(5, 0, 5, 5);
    strip_ = new StatusStrip(stripHolder);
    strip_->setFixedHeight(34);
    stripFade_ = new QGraphicsOpacityEffect(strip_);
    strip_->setGraphicsEffect(stripFade_);
    stripReveal_ = new QVariantAnimation(this);
    stripReveal_->setDuration(stripMilliseconds);
    stripReveal_->setEasingCurve(easeInOut());
    // The holder's height opens from nothing, so the card grows and the space below gives way
    // in step; the strip fades in as it does.
    QObject::connect(stripReveal_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const double t = value.toDouble();
        // The holder's full height is the strip's 34 plus the bottom margin of 5, so 39; at t =
        // 0.5 the limit is 20.
        stripHolder_->setMaximumHeight(int(std::lround(t * stripHolder_->sizeHint().height())));
        stripFade_->setOpacity(t);
    });
    QObject::connect(stripReveal_, &QVariantAnimation::finished, this, [this] {
        // The holder is hidden only when closing has run to its end; hiding it earlier would cut
        // the transition short. A transition stopped midway does not come here.
        if (!stripShown_) stripHolder_->setVisible(false);
        stripHolder_->setMaximumHeight(QWIDGETSIZE_MAX);
        stripFade_->setOpacity(1.0);
        // An enabled effect has the strip drawn through an offscreen image, which is needless at
        // full opacity. showStrip() enables it again for the next transition.
        stripFade_->setEnabled(false);
    });
    inset->addWidget(strip_);
    auto* stripRow = new QHBoxLayout(strip_);
    stripRow->setContentsMargins(11, 0, 11, 0);
    stripRow->setSpacing(0);
    const QFont stripFont = VocalithTheme::systemFont(10, QFont::Medium);

    preparingRow_ = new QWidget(strip_);
    auto* preparing = new QHBoxLayout(preparingRow_);
    preparing->setContentsMargins(0, 0, 0, 0);
    preparing->setSpacing(8);
    preparing->addWidget(new Spinner(preparingRow_));
    auto* preparingLabel = new PlainLine(stripFont, PlainLine::Level::secondary, preparingRow_);
    preparingLabel->setText(text(preparingText));
    preparing->addWidget(preparingLabel, 1);
    // Equal digit cells and a fixed width keep the percentage and the label beside it still while
    // the number changes.
    percentage_ = new PlainLine(stripFont, PlainLine::Level::secondary, preparingRow_, Qt::AlignRight,
                                Qt::ElideNone, true);
    {
        // Room for "100%" with its digits in equal cells.
        const QFontMetricsF metrics(stripFont);
        double digit = 0;
        for (char c = '0'; c <= '9'; ++c) digit = std::max(digit, metrics.horizontalAdvance(QChar(c)));
        // If the widest digit is 6 and the "%" is 9, this gives 3 * 6 + 9 = 27, plus 2 to spare:
        // 29.
        percentage_->setFixedWidth(int(std::ceil(3 * digit + metrics.horizontalAdvance(QChar('%')))) + 2);
    }
    preparing->addWidget(percentage_);
    stripRow->addWidget(preparingRow_);

    errorRow_ = new QWidget(strip_);
    auto* failure = new QHBoxLayout(errorRow_);
    failure->setContentsMargins(0, 0, 0, 0);
    failure->setSpacing(6);
    failure->addWidget(
        new GlyphMark(Symbol::exclamationCircleFill, 10, QFont::Medium, QSize(12, 12), true, 0, errorRow_));
    error_ = new PlainLine(stripFont, PlainLine::Level::primary, errorRow_);
    failure->addWidget(error_, 1);
    stripRow->addWidget(errorRow_);

    column->addWidget(stripHolder);
    // Must agree with the initial `stripShown_`: showStrip() returns early when the state is
    // unchanged and would leave the holder as it was built.
    stripHolder->setVisible(false);
    return card;
}

// The label is handed back as a QLabel because PlainLine is known only in this source file. sync()
// casts it back with static_cast, so what is made here must stay a PlainLine.
QWidget* HomeView::buildMetric(QLabel*& value, std::string_view label, Symbol symbol) {
    auto* tile = new VocalithSurface(12, false, this);
    tile->setFixedHeight(82);
    tile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(tile);
    column->setContentsMargins(18, 0, 18, 0);
    column->setSpacing(3);
    column->addStretch();
    value = new PlainLine(VocalithTheme::systemFont(25, QFont::DemiBold, -0.35), PlainLine::Level::primary, tile,
                          Qt::AlignHCenter, Qt::ElideNone, true);
    column->addWidget(value);
    auto* caption = new QHBoxLayout;
    caption->setSpacing(5);
    caption->addStretch();
    caption->addWidget(new GlyphMark(symbol, 9.5, QFont::DemiBold, QSize(11, 11), false, 0, tile));
    const QFont captionFont = VocalithTheme::systemFont(10.5, QFont::Medium);
    auto* name = new PlainLine(captionFont, PlainLine::Level::secondary, tile);
    name->setText(text(label));
    // Fixed to the width of its text, which must therefore be set first; the stretches on both
    // sides then centre symbol and caption as one group.
    name->setFixedWidth(QFontMetrics(captionFont).horizontalAdvance(name->text()) + 2);
    caption->addWidget(name);
    caption->addStretch();
    column->addLayout(caption);
    column->addStretch();
    return tile;
}

QWidget* HomeView::buildUpdateSummary() {
    auto* summary = new QWidget(this);
    auto* column = new QVBoxLayout(summary);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    version_ = new PlainLine(VocalithTheme::systemFont(11.5, QFont::DemiBold), PlainLine::Level::primary, summary);
    column->addWidget(version_);
    column->addSpacing(4);
    // Eliding in the middle keeps both the start and the end of a long status readable.
    updateStatus_ = new PlainLine(VocalithTheme::systemFont(11), PlainLine::Level::secondary, summary,
                                  Qt::AlignLeft, Qt::ElideMiddle);
    column->addWidget(updateStatus_);
    column->addSpacing(12);
    updateButton_ = new QPushButton(summary);
    updateButton_->setFont(VocalithTheme::systemFont(11));
    updateButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The same call is made whatever title the button shows. Nothing is changed here; the new
    // status comes back through the updater's subscription and sync().
    QObject::connect(updateButton_, &QPushButton::clicked, this, [this] { updater_->checkForUpdates(nullptr); });
    column->addWidget(updateButton_, 0, Qt::AlignLeft);
    return summary;
}

// Copies everything on each call, whichever value changed, so it can be run at any time after
// construction and repeated without harm.
void HomeView::sync() {
    const bool preparing = model_->postProcessingIsPreparing.value();
    const auto& failure = model_->postProcessingError.value();
    switch_->setChecked(model_->postProcessingEnabled.value());
    showStrip(preparing || failure.has_value());
    preparingRow_->setVisible(preparing);
    // Preparing wins over an error: with both present, only the progress is shown.
    errorRow_->setVisible(!preparing && failure.has_value());
    percentage_->setText(
        QString::fromStdString(HomeViewModel::percentageText(model_->postProcessingProgress.value())));
    error_->setText(QString::fromStdString(failure.value_or(std::string())));

    // The default locale supplies the digit grouping. At the first sync the label is still empty,
    // so the figure appears without a roll.
    static_cast<PlainLine*>(words_)->setRollingText(QLocale().toString(qlonglong(statistics_.totalWords.value())));
    static_cast<PlainLine*>(duration_)->setRollingText(
        QString::fromStdString(statistics_.formattedRecordingDuration()));

    const AppUpdater::Status& status = updater_->status();
    version_->setText(text(versionPrefix) + QString::fromStdString(AppUpdater::versionDescription()));
    // The clock is read at each sync, so the description is as of the last one.
    updateStatus_->setText(QString::fromStdString(AppUpdater::statusDescription(status, now_())));
    // A button reads "&" as a mnemonic marker; a feed's version shows as written.
    updateButton_->setText(StatusItem::menuText(AppUpdater::menuTitle(status)));
    using Kind = AppUpdater::Status::Kind;
    // While a check or an installation is running, the button cannot ask for another.
    updateButton_->setEnabled(status.kind != Kind::installing && status.kind != Kind::checking);
    // Set after the call to showStrip() above, so that the first sync still finds it false and
    // skips the transition.
    synced_ = true;
    update();
}

// The usual ease-in-out curve, slow at both ends and symmetric, so half the time gives half the
// way. The spline has to end at (1, 1). PlainLine uses it for its roll as well.
QEasingCurve HomeView::easeInOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return curve;
}

void HomeView::showStrip(bool shown) {
    // sync() calls this for every change, progress included; without this check each report would
    // restart the transition.
    if (shown == stripShown_) return;
    stripShown_ = shown;
    // The window's first look shows the state as it is, without a transition.
    if (!synced_ || !isVisible()) {
        // A running transition may have left a height limit and a partial opacity. Stopping it
        // does not run the finished handler, so the lines below undo both.
        stripReveal_->stop();
        stripHolder_->setMaximumHeight(QWIDGETSIZE_MAX);
        stripFade_->setEnabled(false);
        stripHolder_->setVisible(shown);
        return;
    }
    // A turn in mid-transition goes back from where it is, in the share of the time left.
    const double from = stripReveal_->state() == QAbstractAnimation::Running
                            ? stripReveal_->currentValue().toDouble()
                            : (shown ? 0.0 : 1.0);
    const double to = shown ? 1.0 : 0.0;
    // Only now, after `from` has been worked out: once stopped, the animation no longer reports
    // Running and a reversal would jump to an end.
    stripReveal_->stop();
    stripFade_->setEnabled(true);
    stripReveal_->setStartValue(from);
    stripReveal_->setEndValue(to);
    // An opening turned back at 0.3 closes from 0.3 to 0 in 30% of the full time. The lower bound
    // of 1 ms covers a turn right at the start, where no distance is left.
    stripReveal_->setDuration(std::max(1, int(std::lround(stripMilliseconds * std::abs(to - from)))));
    if (shown) {
        // Limited before it becomes visible, so that the holder does not appear at full height
        // first. Closing needs no such step, as the holder is already visible.
        stripHolder_->setMaximumHeight(int(std::lround(from * stripHolder_->sizeHint().height())));
        stripHolder_->setVisible(true);
    }
    stripReveal_->start();
}

void HomeView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(rect(), VocalithTheme::canvas(palette()));
    // A widget cannot paint outside its own bounds, so the view draws the shadow for the icon. It
    // comes after the canvas, which would cover it, and lies beneath the icon because Qt paints
    // children after their parent.
    icon_->paintShadow(painter, *this, event->region());
}

}  // namespace murmurline
