/*
 * Shows the page of the model's current step and swaps pages with a slide and fade. A change of a
 * subscribed property posts a single refresh to the main loop, which compares the page's step with
 * the model's, replaces the page when they differ and then refreshes it. A replacement leaves a
 * picture of the old page fading behind the new one until finishTransition() clears both the
 * picture and the effect. Return and Escape are passed to the page's own actions.
 */
#include "Onboarding/OnboardingView.h"

#include "Onboarding/OnboardingDownloadPage.h"
#include "Onboarding/OnboardingOutputPage.h"
#include "Onboarding/OnboardingPermissionPage.h"
#include "Onboarding/OnboardingReadyPage.h"
#include "Onboarding/OnboardingStepIndicator.h"

#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QPainter>
#include <QVariantAnimation>

namespace murmurline {

using Step = OnboardingViewModel::Step;

// The page being removed, drawn from its last picture: it fades out while it shrinks a
// little about its centre.
class OnboardingView::RemovedPage final : public QWidget {
public:
    RemovedPage(QPixmap picture, QWidget* parent) : QWidget(parent), picture_(std::move(picture)) {
        // Clicks pass through the picture, so it cannot catch those meant for the live page during
        // the fade.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setProgress(double t) {
        progress_ = t;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setOpacity(1.0 - progress_);
        // Halfway through, 1 - 0.015 * 0.5 gives 0.9925; the end is 0.985.
        const double scale = 1.0 - (1.0 - removedScale) * progress_;
        // The painter applies these to the picture in reverse: its centre goes to the origin, is
        // scaled there and goes back, so the centre stays put.
        painter.translate(width() / 2.0, height() / 2.0);
        painter.scale(scale, scale);
        painter.translate(-width() / 2.0, -height() / 2.0);
        painter.drawPixmap(0, 0, picture_);
    }

private:
    QPixmap picture_;
    double progress_ = 0;
};

OnboardingView::OnboardingView(std::shared_ptr<OnboardingViewModel> model, SystemPermissions& permissions,
                               Executor& mainLoop, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      permissions_(permissions),
      mainLoop_(mainLoop),
      transition_(new QVariantAnimation(this)) {
    setFixedSize(width, height);
    setFocusPolicy(Qt::StrongFocus);
    indicator_ = new OnboardingStepIndicator(OnboardingViewModel::stepCount, this);
    indicator_->move((width - indicator_->width()) / 2, indicatorTop);
    // Set without a glide, so a view opened at a later step does not start with marks running from
    // the first.
    indicator_->setCurrent(static_cast<int>(model_->step.value()), false);
    // Child widgets are clipped to their parent, so a sliding page never draws over the header.
    pageArea_ = new QWidget(this);
    pageArea_->setGeometry(0, headerHeight, width, height - headerHeight);

    transition_->setDuration(transitionMilliseconds);
    transition_->setEasingCurve(QEasingCurve::InOutQuad);
    transition_->setStartValue(0.0);
    transition_->setEndValue(1.0);
    // The slot needs page_, which is set before replacePage() first starts the animation. Going
    // forward, with t at 0.25, the page stands at 660 * 0.75 = 495.
    connect(transition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const double t = value.toDouble();
        page_->move(static_cast<int>(entryEdge_ * width * (1.0 - t)), 0);
        if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(page_->graphicsEffect())) fade->setOpacity(t);
        if (removed_) removed_->setProgress(t);
    });
    connect(transition_, &QVariantAnimation::finished, this, [this] { finishTransition(); });

    page_ = makePage(model_->step.value());
    page_->setGeometry(0, 0, width, pageArea_->height());

    // The generic parameter lets one handler serve properties of different types; the value is
    // ignored because refresh() reads the model afresh.
    auto onChange = [this](const auto&) { scheduleRefresh(); };
    auto& m = *model_;
    subscriptions_.push_back(m.step.subscribe(onChange));
    subscriptions_.push_back(m.postProcessingEnabled.subscribe(onChange));
    subscriptions_.push_back(m.downloadState.subscribe(onChange));
    subscriptions_.push_back(m.transcriptionProgress.subscribe(onChange));
    subscriptions_.push_back(m.transcriptionStatus.subscribe(onChange));
    subscriptions_.push_back(m.postProcessingProgress.subscribe(onChange));
    subscriptions_.push_back(m.postProcessingStatus.subscribe(onChange));
    subscriptions_.push_back(m.transcriptionBytes.subscribe(onChange));
    subscriptions_.push_back(m.postProcessingBytes.subscribe(onChange));
    subscriptions_.push_back(m.microphoneGranted.subscribe(onChange));
    subscriptions_.push_back(m.microphoneLevel.subscribe(onChange));
    subscriptions_.push_back(m.accessibilityGranted.subscribe(onChange));
    subscriptions_.push_back(m.accessibilityRequestStarted.subscribe(onChange));
    subscriptions_.push_back(m.showAccessibilityTroubleshooting.subscribe(onChange));
    subscriptions_.push_back(m.showMicrophoneSettingsHelp.subscribe(onChange));
}

// Dropped before the members go: alive_ is declared after the subscriptions and would be destroyed
// first, while the shared model may live on and announce changes.
OnboardingView::~OnboardingView() { subscriptions_.clear(); }

QRect OnboardingView::pageArea() const { return pageArea_->geometry(); }
int OnboardingView::pageOffset() const { return page_->x(); }
bool OnboardingView::isTransitioning() const { return removed_ != nullptr; }

void OnboardingView::scheduleRefresh() {
    // Many properties change in one turn (a polling pass sets both grants): one redraw after.
    if (refreshPending_) return;
    refreshPending_ = true;
    // The queued call can outlast the view. alive_ dies with it, so the weak pointer is tested
    // before this is touched.
    mainLoop_.post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.lock()) return;
        // Cleared before the work, so that a change made during refresh() posts another pass.
        refreshPending_ = false;
        refresh();
    });
}

void OnboardingView::refresh() {
    const Step step = model_->step.value();
    indicator_->setCurrent(static_cast<int>(step));
    if (page_->step() != step) replacePage(step);
    page_->refresh();
}

// The new page gets pageArea_ as its parent. show() is needed because a child created after its
// parent became visible stays hidden.
OnboardingPage* OnboardingView::makePage(Step step) {
    OnboardingPage* page = nullptr;
    switch (step) {
        case Step::output:
            page = new OnboardingOutputPage(model_, pageArea_);
            break;
        case Step::download:
            page = new OnboardingDownloadPage(model_, pageArea_);
            break;
        case Step::microphone:
            page = new OnboardingPermissionPage(OnboardingPermissionPage::Kind::microphone, model_, permissions_,
                                                pageArea_);
            break;
        case Step::accessibility:
            page = new OnboardingPermissionPage(OnboardingPermissionPage::Kind::accessibility, model_,
                                                permissions_, pageArea_);
            break;
        case Step::ready:
            page = new OnboardingReadyPage(model_, permissions_, pageArea_);
            break;
    }
    page->show();
    return page;
}

void OnboardingView::replacePage(Step step) {
    // Ending a running transition first leaves page_ at rest and without its effect, so the
    // picture taken next shows it whole, and one removed page exists at a time.
    finishTransition();
    // The page is never updated into another step's page: the old one goes and a new one comes.
    removed_ = new RemovedPage(page_->grab(), pageArea_);
    removed_->setGeometry(page_->geometry());
    removed_->show();
    page_->hide();
    // The old page may be the sender of the click that led here.
    page_->deleteLater();

    entryEdge_ = model_->navigationDirection == OnboardingViewModel::NavigationDirection::forward ? 1 : -1;
    page_ = makePage(step);
    page_->setGeometry(entryEdge_ * width, 0, width, pageArea_->height());
    auto* fade = new QGraphicsOpacityEffect(page_);
    fade->setOpacity(0);
    page_->setGraphicsEffect(fade);
    page_->raise();
    // Takes the focus when the view's last focused widget is missing or hidden, so that Return and
    // Escape still reach keyPressEvent().
    if (hasFocus() || !focusWidget() || focusWidget()->isHidden()) setFocus();
    transition_->stop();
    transition_->start();
}

void OnboardingView::finishTransition() {
    indicator_->finishGlide();
    if (!removed_) return;
    transition_->stop();
    delete removed_;
    removed_ = nullptr;
    page_->move(0, 0);
    // Qt deletes the installed effect when it is replaced by null.
    page_->setGraphicsEffect(nullptr);
}

void OnboardingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
}

void OnboardingView::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        page_->actions().pressPrimary();
        return;
    }
    if (key == Qt::Key_Escape) {
        page_->actions().pressBack();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace murmurline
