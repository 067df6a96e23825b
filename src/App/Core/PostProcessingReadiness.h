#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Concurrency/Executor.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/Observable.h"
#include "Concurrency/Task.h"
#include "Models/PostProcessingModel.h"
#include "Transcription/TranscriptPostProcessor.h"

namespace murmurline {

// The interface's view of the polishing model: warms it through the post-processor and
// publishes whether it is not prepared, preparing, ready or failed. Whether a dictation is
// polished does not depend on it. A main-thread object; create it with `create`, since its
// jobs hold it weakly.
//
// Stale progress and results are dropped by the preparation's identifier, and a preparation
// that has finished takes no further progress. Unloads and preparations reach the
// post-processor in the order they were asked: a preparation begins only after the unload
// before it has been carried out.
class PostProcessingReadiness : public std::enable_shared_from_this<PostProcessingReadiness> {
public:
    struct State {
        enum class Kind { preparing, failed, notPrepared, ready };
        Kind kind = Kind::notPrepared;
        double fractionCompleted = 0;  // preparing only
        std::string message;           // failed only

        static State preparing(double fraction) { return {Kind::preparing, fraction, {}}; }
        static State failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }
        static State notPrepared() { return {}; }
        static State ready() { return {Kind::ready, 0, {}}; }

        friend bool operator==(const State&, const State&) = default;
    };

    // `mainExecutor` runs this object's jobs; `backgroundExecutor` runs the unloads, which
    // nothing waits for.
    static std::shared_ptr<PostProcessingReadiness> create(TranscriptPostProcessor& processor,
                                                           PostProcessingModel model,
                                                           Executor& mainExecutor,
                                                           Executor& backgroundExecutor);

    // Runs or joins the one preparation, which begins once `after` (when valid) has finished.
    // True when the model is ready at the end. Never fails.
    Task<bool> prepare(JoinHandle<void> after = {});

    // Stops following any preparation, shows `notPrepared` and has the model unloaded.
    void unload();

    const State& state() const { return state_.value(); }
    Observable<State>& stateObservable() { return state_; }

private:
    PostProcessingReadiness(TranscriptPostProcessor& processor, PostProcessingModel model,
                            Executor& mainExecutor, Executor& backgroundExecutor);

    static Task<void> runPreparation(std::weak_ptr<PostProcessingReadiness> weak,
                                     std::uint64_t operationID, JoinHandle<void> after,
                                     JoinHandle<void> unloadBefore);
    void applyProgress(std::uint64_t operationID, double fraction);
    bool isCurrent(std::uint64_t operationID) const { return operationID_ == operationID; }

    TranscriptPostProcessor& processor_;
    PostProcessingModel model_;
    Executor& mainExecutor_;
    Executor& backgroundExecutor_;
    Observable<State> state_{State::notPrepared()};
    JoinHandle<void> task_;
    std::optional<std::uint64_t> operationID_;
    // The preparation still running, if any; progress for any other is stale.
    std::optional<std::uint64_t> runningOperation_;
    JoinHandle<void> lastUnload_;
    std::uint64_t nextOperationID_ = 1;
};

}  // namespace murmurline
