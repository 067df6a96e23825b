/*
 * Keeps the post-processing switch, its saved preference and the readiness tracker in step.
 * Requests go out to the tracker through prepare and unload; results come back as states on the
 * main loop, where apply turns them into the observables a view reads. A failure travels the other
 * way too, switching the observable and the preference off.
 */
#include "App/Shell/HomeViewModel.h"

#include "Concurrency/JoinHandle.h"

#include <algorithm>
#include <cmath>

namespace murmurline {

namespace {

// The first step a progress display shows for a fraction it cannot read.
constexpr double firstVisibleFraction = 0.02;

}  // namespace

std::shared_ptr<HomeViewModel> HomeViewModel::create(
    AppPreferences& preferences, std::shared_ptr<PostProcessingReadiness> readiness,
    Executor& mainLoop) {
    std::shared_ptr<HomeViewModel> model(
        new HomeViewModel(preferences, std::move(readiness), mainLoop));
    // The current state is applied before the switch is read below: if the tracker has already
    // failed, this turns the switch off and no preparation is requested. Subscribing has to wait
    // until a shared_ptr owns the model, since weak_from_this yields nothing inside the
    // constructor.
    model->apply(model->readiness_->state());
    model->readinessSubscription_ = model->readiness_->stateObservable().subscribeQueued(
        mainLoop, [weak = model->weak_from_this()](const PostProcessingReadiness::State& state) {
            if (auto self = weak.lock()) self->apply(state);
        });
    if (model->postProcessingEnabled.value()) model->requestPreparation();
    return model;
}

HomeViewModel::HomeViewModel(AppPreferences& preferences,
                             std::shared_ptr<PostProcessingReadiness> readiness, Executor& mainLoop)
    : postProcessingEnabled(preferences.postProcessingEnabled()),
      preferences_(preferences),
      readiness_(std::move(readiness)),
      mainLoop_(mainLoop) {}

void HomeViewModel::refresh() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    postProcessingEnabled.set(preferences_.postProcessingEnabled());
    // With the switch off, an earlier failure message stays, so it can still be read when the
    // window is shown again.
    if (!postProcessingEnabled.value()) return;
    postProcessingError.set(std::nullopt);
    requestPreparation();
}

void HomeViewModel::setPostProcessingEnabled(bool enabled) {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    // A repeated value stops here, without writing the preference, clearing the error or reaching
    // the tracker.
    if (enabled == postProcessingEnabled.value()) return;
    postProcessingEnabled.set(enabled);
    preferences_.setPostProcessingEnabled(enabled);
    postProcessingError.set(std::nullopt);
    if (enabled)
        requestPreparation();
    else
        readiness_->unload();
}

void HomeViewModel::apply(const PostProcessingReadiness::State& state) {
    using Kind = PostProcessingReadiness::State::Kind;
    switch (state.kind) {
        case Kind::preparing:
            postProcessingIsPreparing.set(true);
            postProcessingProgress.set(state.fractionCompleted);
            postProcessingError.set(std::nullopt);
            return;
        case Kind::ready:
            postProcessingIsPreparing.set(false);
            postProcessingProgress.set(1.0);
            postProcessingError.set(std::nullopt);
            return;
        case Kind::notPrepared:
            postProcessingIsPreparing.set(false);
            postProcessingProgress.set(0.0);
            // The error is left alone here, so a failure's message outlives a later return to this
            // state.
            return;
        case Kind::failed:
            postProcessingIsPreparing.set(false);
            postProcessingProgress.set(0.0);
            // A failure that arrives after the user has switched off shows no message. One that
            // arrives while on sets the message and turns both switch and preference off, so a
            // second failure changes neither.
            if (postProcessingEnabled.value()) {
                postProcessingError.set(std::string(preparationFailedMessage));
                postProcessingEnabled.set(false);
                preferences_.setPostProcessingEnabled(false);
            }
            return;
    }
}

void HomeViewModel::requestPreparation() {
    // The tracker joins a preparation already running, so repeated requests load once; the
    // outcome reaches this model through the tracker's state.
    spawn(mainLoop_, [](std::shared_ptr<PostProcessingReadiness> readiness) -> Task<void> {
        // The tracker is passed as an argument, which the coroutine keeps in its own frame; a
        // capture would die with the temporary lambda while the task was still suspended.
        co_await readiness->prepare();
    }(readiness_));
}

std::string HomeViewModel::percentageText(double fraction) {
    // This must precede the clamp, which lets NaN through to an undefined integer conversion. NaN
    // and infinities give "2%", 0.999 gives "99%" and 1.7 gives "100%".
    if (!std::isfinite(fraction)) fraction = firstVisibleFraction;
    const double percent = std::clamp(fraction, 0.0, 1.0) * 100.0;
    return std::to_string(static_cast<long>(std::trunc(percent))) + "%";
}

}  // namespace murmurline
