#include "Onboarding/OnboardingWindow.h"

#include <QCloseEvent>
#include <QEvent>
#include <QVBoxLayout>

namespace murmurline {

OnboardingWindow::OnboardingWindow(std::shared_ptr<OnboardingViewModel> model, SystemPermissions& permissions,
                                   Executor& mainLoop, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      model_(model) {
    setWindowTitle(QString::fromUtf8(title));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new OnboardingView(std::move(model), permissions, mainLoop, this);
    layout->addWidget(view_);
    setFixedSize(OnboardingView::width, OnboardingView::height);
}

void OnboardingWindow::setCloseHandler(std::function<void()> handler) { closeHandler_ = std::move(handler); }

// The window stays until the handler's quit has run: the coordinator closes it on the way out.
void OnboardingWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (closeHandler_) closeHandler_();
}

void OnboardingWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ActivationChange || !isActiveWindow()) return;
    if (auto model = model_.lock()) model->applicationDidBecomeActive();
}

}  // namespace murmurline
