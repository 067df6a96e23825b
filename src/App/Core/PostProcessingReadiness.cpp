/*
 * Runs one model preparation at a time and turns its progress and outcome into an observable
 * state. The first prepare call spawns a job on the main executor and later calls wait for that
 * same job; unload abandons it and queues the model's release on the background executor. The job
 * waits for earlier work, calls the processor, and changes the object only while its operation
 * number is still the current one.
 */
#include "App/Core/PostProcessingReadiness.h"

#include "Concurrency/Cancellation.h"
#include "Concurrency/CancellationError.h"
#include "Models/MurmurlineError.h"

namespace murmurline {
namespace {

// The pointer must hold an exception, since rethrowing a null one is undefined; the caller tests
// for that first.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Refers to the processor alone, so an unload still runs after the readiness object is gone, but
// the processor has to outlive it.
Task<void> unloadModel(TranscriptPostProcessor& processor) {
    co_await processor.cancelPreparationAndUnload();
}

}  // namespace

std::shared_ptr<PostProcessingReadiness> PostProcessingReadiness::create(
    TranscriptPostProcessor& processor, PostProcessingModel model, Executor& mainExecutor,
    Executor& backgroundExecutor) {
    return std::shared_ptr<PostProcessingReadiness>(
        new PostProcessingReadiness(processor, model, mainExecutor, backgroundExecutor));
}

PostProcessingReadiness::PostProcessingReadiness(TranscriptPostProcessor& processor,
                                                 PostProcessingModel model,
                                                 Executor& mainExecutor,
                                                 Executor& backgroundExecutor)
    : processor_(processor),
      model_(model),
      mainExecutor_(mainExecutor),
      backgroundExecutor_(backgroundExecutor) {}

Task<bool> PostProcessingReadiness::prepare(JoinHandle<void> after) {
    if (state().kind == State::Kind::ready) co_return true;
    // Keep this object alive across the waits; the jobs themselves hold it weakly.
    const auto self = shared_from_this();
    // A caller that joins a running job has its own `after` ignored. No wait separates this test
    // from the assignment of task_, so two callers on the main thread cannot both start a job.
    if (!task_.isValid()) {
        const std::uint64_t operationID = nextOperationID_++;
        operationID_ = operationID;
        runningOperation_ = operationID;
        state_.set(State::preparing(0));
        task_ = spawn(mainExecutor_,
                      runPreparation(weak_from_this(), operationID, std::move(after), lastUnload_));
    }
    // A local copy, because unload and the finishing job both clear task_ during the wait.
    const JoinHandle<void> running = task_;
    try {
        co_await running;
    } catch (const std::exception&) {
        // The job reports through the state; a caller that stopped waiting reads it as well.
    }
    co_return self->state().kind == State::Kind::ready;
}

Task<void> PostProcessingReadiness::runPreparation(std::weak_ptr<PostProcessingReadiness> weak,
                                                   std::uint64_t operationID,
                                                   JoinHandle<void> after,
                                                   JoinHandle<void> unloadBefore) {
    // Only their ends matter, not their outcomes.
    if (after.isValid()) {
        try {
            co_await after;
        } catch (const std::exception&) {
        }
    }
    if (unloadBefore.isValid()) {
        try {
            co_await unloadBefore;
        } catch (const std::exception&) {
        }
    }

    std::exception_ptr failure;
    // An unload during the waits above cancels the job, and the processor is then never asked to
    // prepare.
    if (co_await isCancellationRequested()) {
        failure = std::make_exception_ptr(CancellationError());
    } else {
        TranscriptPostProcessor* processor = nullptr;
        PostProcessingModel model{};
        Executor* mainExecutor = nullptr;
        // The strong reference ends with this block, so the long preparation below does not keep
        // the object alive; the processor and the executor must therefore outlive the job.
        if (auto self = weak.lock()) {
            processor = &self->processor_;
            model = self->model_;
            mainExecutor = &self->mainExecutor_;
        } else {
            co_return;
        }
        auto progress = [weak, operationID, mainExecutor](const ModelPreparationUpdate& update) {
            // A full fraction is not published: only the return of the processor's prepare makes
            // the state ready.
            if (update.fractionCompleted() >= 1) return;
            const double fraction = update.fractionCompleted();
            mainExecutor->post([weak, operationID, fraction] {
                if (auto self = weak.lock()) self->applyProgress(operationID, fraction);
            });
        };
        try {
            co_await processor->prepare(model, std::move(progress));
        } catch (...) {
            failure = std::current_exception();
        }
    }

    auto self = weak.lock();
    // After an unload, task_ and the state may already belong to a newer preparation, so a stale
    // job leaves both untouched.
    if (!self || !self->isCurrent(operationID)) co_return;
    if (!failure)
        self->state_.set(State::ready());
    else if (isCancellation(failure))
        self->state_.set(State::notPrepared());
    else
        self->state_.set(State::failed(describeError(failure)));
    // With the handle cleared, a prepare call after a failure starts a new job instead of joining
    // the finished one.
    self->task_ = {};
    self->runningOperation_.reset();
}

void PostProcessingReadiness::applyProgress(std::uint64_t operationID, double fraction) {
    // operationID_ keeps its value after the job ends while runningOperation_ is emptied, so
    // progress posted late by a finished job stops here.
    if (!isCurrent(operationID) || runningOperation_ != operationID) return;
    if (state().kind != State::Kind::preparing) return;
    state_.set(State::preparing(fraction));
}

void PostProcessingReadiness::unload() {
    // The identifiers go first, so that the cancelled job finds itself stale whenever it resumes.
    operationID_.reset();
    runningOperation_.reset();
    task_.cancel();
    task_ = {};
    state_.set(State::notPrepared());
    // The handle is kept for the next preparation, which waits on it before it reaches the
    // processor.
    lastUnload_ = spawn(backgroundExecutor_, unloadModel(processor_));
}

}  // namespace murmurline
