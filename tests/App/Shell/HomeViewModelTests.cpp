/*
 * Exercises the model behind the post-processing switch against real readiness and preference
 * objects, with executors that run only when a test says so. A test seeds the preference, scripts
 * how the next load ends, creates the model and then drains the queues. Stopping between those
 * steps shows what happens at once and what waits for the loop. Writes to the store and changes of
 * the switch are counted, so a test can also prove that nothing happened.
 */
#include "App/Shell/HomeViewModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Support/InMemoryDefaultsStore.h"
#include "Support/PostProcessorHarness.h"

namespace murmurline {
namespace {

using State = PostProcessingReadiness::State;

// Counts the changes that reach the store, so a test can tell a no-op from a write.
class CountingDefaultsStore final : public DefaultsStore {
public:
    std::optional<Value> value(std::string_view key) const override { return store.value(key); }
    bool setValue(std::string_view key, Value value) override {
        ++writes;
        return store.setValue(key, std::move(value));
    }
    bool removeValue(std::string_view key) override {
        ++writes;
        return store.removeValue(key);
    }
    // Public so that a test can seed a value through it directly, without raising the count of
    // writes.
    InMemoryDefaultsStore store;
    int writes = 0;
};

class HomeViewModelTest : public ::testing::Test {
protected:
    HomeViewModelTest()
        : readiness_(PostProcessingReadiness::create(*h.processor, PostProcessingModel::qwen3_0_6b,
                                                     h.loop, background_)) {}

    void settle() {
        // The sum calls all three executors in every pass, where || would stop at the first that
        // had work. Work done on one may queue more on another, so the loop ends only after a pass
        // in which none ran anything.
        while (h.loop.runUntilIdle() + h.loads.runUntilIdle() + background_.runUntilIdle() > 0) {
        }
    }
    void storeEnabled(bool enabled) {
        defaults_.store.setValue(AppPreferences::postProcessingEnabledKey, enabled);
    }
    std::shared_ptr<HomeViewModel> makeModel() {
        auto model = HomeViewModel::create(preferences_, readiness_, h.loop);
        // Subscribed after creation, so flips_ counts only changes that follow the model's first
        // reading of the preference.
        switchFlips_ = model->postProcessingEnabled.subscribe([this](const bool&) { ++flips_; });
        return model;
    }
    bool storedEnabled() const { return preferences_.postProcessingEnabled(); }
    static std::exception_ptr loadFailure() {
        return std::make_exception_ptr(std::runtime_error("The weights are damaged."));
    }

    PostProcessorHarness h;
    ManualExecutor background_;
    CountingDefaultsStore defaults_;
    AppPreferences preferences_{defaults_};
    // Declared after the harness and background_, because the constructor builds it from both and
    // members are initialized in order of declaration.
    std::shared_ptr<PostProcessingReadiness> readiness_;
    Subscription switchFlips_;
    int flips_ = 0;
};

TEST_F(HomeViewModelTest, OpeningWithTheSwitchOnPreparesOnceAndEndsReady) {
    storeEnabled(true);
    h.runtime.scriptLoad({{0.5}, nullptr, nullptr, false});
    auto model = makeModel();
    EXPECT_TRUE(model->postProcessingEnabled.value());

    std::vector<double> progress;
    std::vector<bool> preparing;
    auto a = model->postProcessingProgress.subscribe([&](const double& p) { progress.push_back(p); });
    auto b = model->postProcessingIsPreparing.subscribe([&](const bool& p) { preparing.push_back(p); });
    settle();

    EXPECT_EQ(h.runtime.loads().size(), 1u);
    ASSERT_FALSE(progress.empty());
    // is_sorted accepts equal neighbours, so progress may repeat a value but must not go back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::find(preparing.begin(), preparing.end(), true) != preparing.end());
    EXPECT_FALSE(model->postProcessingIsPreparing.value());
    EXPECT_FALSE(model->postProcessingError.value());
    // The queued re-delivery of the state after construction neither prepares again nor
    // touches the switch.
    EXPECT_EQ(flips_, 0);
    // The seeding went to the inner store and is not counted; a single write here would come from
    // the model.
    EXPECT_EQ(defaults_.writes, 0);
}

TEST_F(HomeViewModelTest, AFailedPreparationTurnsTheSwitchOffOnlyWhileItIsOn) {
    storeEnabled(true);
    h.runtime.scriptLoad({{}, loadFailure(), nullptr, false});
    auto model = makeModel();
    settle();
    EXPECT_FALSE(model->postProcessingEnabled.value());
    EXPECT_FALSE(storedEnabled());
    EXPECT_EQ(model->postProcessingError.value(), std::string(HomeViewModel::preparationFailedMessage));
    EXPECT_FALSE(model->postProcessingIsPreparing.value());
    EXPECT_EQ(flips_, 1);

    // Turning it on again clears the message at once and retries.
    h.runtime.scriptLoad({{}, nullptr, nullptr, false});
    model->setPostProcessingEnabled(true);
    // No executor has run since the switch was set, so the message must be cleared within the call
    // itself.
    EXPECT_FALSE(model->postProcessingError.value());
    settle();
    EXPECT_TRUE(model->postProcessingEnabled.value());
    EXPECT_TRUE(storedEnabled());
    EXPECT_EQ(readiness_->state(), State::ready());
}

TEST_F(HomeViewModelTest, AFailureWhileTheSwitchIsOffChangesNothing) {
    auto model = makeModel();
    settle();
    const int writesBefore = defaults_.writes;
    h.runtime.scriptLoad({{}, loadFailure(), nullptr, false});
    // Starts the preparation on the readiness object, bypassing the model, which hears of the
    // failure only as an observer.
    spawn(h.loop, readiness_->prepare());
    settle();
    ASSERT_EQ(readiness_->state().kind, State::Kind::failed);
    EXPECT_FALSE(model->postProcessingEnabled.value());
    EXPECT_FALSE(model->postProcessingError.value());
    EXPECT_EQ(defaults_.writes, writesBefore);
    EXPECT_EQ(flips_, 0);
}

TEST_F(HomeViewModelTest, SwitchingOffWhilePreparingUnloads) {
    auto model = makeModel();
    settle();
    h.runtime.scriptLoad({{0.5}, nullptr, nullptr, true});
    model->setPostProcessingEnabled(true);
    // Only the main loop runs here. The load stays queued on h.loads, which keeps the preparation
    // under way while the switch is turned off.
    h.loop.runUntilIdle();
    EXPECT_TRUE(model->postProcessingIsPreparing.value());
    model->setPostProcessingEnabled(false);
    settle();
    EXPECT_FALSE(storedEnabled());
    EXPECT_FALSE(model->postProcessingIsPreparing.value());
    EXPECT_EQ(model->postProcessingProgress.value(), 0.0);
    EXPECT_EQ(readiness_->state(), State::notPrepared());
}

TEST_F(HomeViewModelTest, SettingTheCurrentValueDoesNothing) {
    auto model = makeModel();
    settle();
    model->setPostProcessingEnabled(false);
    settle();
    EXPECT_EQ(defaults_.writes, 0);
    EXPECT_TRUE(h.runtime.loads().empty());
    EXPECT_EQ(flips_, 0);
}

TEST_F(HomeViewModelTest, RefreshFollowsThePreference) {
    storeEnabled(true);
    h.runtime.scriptLoad({{}, loadFailure(), nullptr, false});
    auto model = makeModel();
    settle();
    ASSERT_TRUE(model->postProcessingError.value());

    // Off: the message stays and nothing is prepared.
    const auto loadsBefore = h.runtime.loads().size();
    // The failure has already turned the stored preference off, so this refresh finds nothing to
    // start.
    model->refresh();
    settle();
    EXPECT_TRUE(model->postProcessingError.value());
    EXPECT_EQ(h.runtime.loads().size(), loadsBefore);

    // Turned on elsewhere (the setup flow): the message clears and a preparation starts.
    storeEnabled(true);
    model->refresh();
    EXPECT_FALSE(model->postProcessingError.value());
    settle();
    EXPECT_EQ(h.runtime.loads().size(), loadsBefore + 1);
    EXPECT_EQ(readiness_->state(), State::ready());
}

// 0.999 gives 99.9 and shows as 99%, so 100% is not shown before the end. The 2% stands only for
// NaN and the infinities: a true zero stays 0%, and 1e300, being finite, is capped at 100%.
TEST(HomeViewModelPercentage, TruncatesTowardZeroAndShowsUnreadableFractionsAsTheFirstStep) {
    const struct {
        double fraction;
        const char* text;
    } cases[] = {
        {0.0, "0%"},
        {0.3, "30%"},
        {0.999, "99%"},
        {1.0, "100%"},
        {std::numeric_limits<double>::quiet_NaN(), "2%"},
        {std::numeric_limits<double>::infinity(), "2%"},
        {-std::numeric_limits<double>::infinity(), "2%"},
        {1e300, "100%"},
    };
    for (const auto& c : cases) EXPECT_EQ(HomeViewModel::percentageText(c.fraction), c.text) << c.fraction;
}

}  // namespace
}  // namespace murmurline
