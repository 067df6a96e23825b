#pragma once

#include "App/Core/AppPreferences.h"
#include "App/Core/PostProcessingReadiness.h"
#include "Concurrency/Executor.h"
#include "Concurrency/Observable.h"
#include "Concurrency/SequenceChecker.h"
#include "Concurrency/Subscription.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace murmurline {

// The home window's post-processing state: the switch mirrors "postProcessingEnabled", the
// readiness tracker warms or unloads the language model, and a failed preparation turns the
// switch off with one fixed sentence. A main-thread object; create it with `create`, since
// its subscription and jobs hold it weakly.
class HomeViewModel final : public std::enable_shared_from_this<HomeViewModel> {
public:
    static constexpr std::string_view preparationFailedMessage =
        "Post-processing couldn’t be prepared. Turn it on to try again.";

    static std::shared_ptr<HomeViewModel> create(AppPreferences& preferences,
                                                 std::shared_ptr<PostProcessingReadiness> readiness,
                                                 Executor& mainLoop);

    HomeViewModel(const HomeViewModel&) = delete;
    HomeViewModel& operator=(const HomeViewModel&) = delete;

    Observable<bool> postProcessingEnabled;
    Observable<bool> postProcessingIsPreparing{false};
    Observable<double> postProcessingProgress{0.0};
    Observable<std::optional<std::string>> postProcessingError;

    // Re-reads the preference when the window is shown again.
    void refresh();
    // The switch's handler.
    void setPostProcessingEnabled(bool enabled);

    // The strip's percentage: the fraction × 100 truncated toward zero, then "%". A fraction
    // that is not a number shows the first visible step, as the progress records do.
    static std::string percentageText(double fraction);

private:
    HomeViewModel(AppPreferences& preferences, std::shared_ptr<PostProcessingReadiness> readiness,
                  Executor& mainLoop);

    void apply(const PostProcessingReadiness::State& state);
    void requestPreparation();

    AppPreferences& preferences_;
    std::shared_ptr<PostProcessingReadiness> readiness_;
    Executor& mainLoop_;
    Subscription readinessSubscription_;
    MURMURLINE_SEQUENCE_CHECKER(sequence_);
};

}  // namespace murmurline
