/*
 * Drives the readiness state of the language model through preparing, unloading and failing, with
 * no real threads. A harness supplies the main loop, the load executor, a scripted model runtime
 * and the post-processor, and the fixture adds a background executor for unloads. Work moves only
 * when a test runs one of these executors, so the tests choose which side gets ahead in a race.
 * States arrive through a subscription and are compared as a whole sequence, which also catches
 * extra or late reports.
 */
#include "App/Core/PostProcessingReadiness.h"

#include <gtest/gtest.h>

#include "Support/PostProcessorHarness.h"

namespace murmurline {

using State = PostProcessingReadiness::State;

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in murmurline,
// the namespace around State; inside the unnamed namespace it would not be found and failures
// would print raw bytes.
void PrintTo(const State& state, std::ostream* stream) {
    auto& out = *stream;
    switch (state.kind) {
    case State::Kind::preparing: out << "preparing(" << state.fractionCompleted << ")"; return;
    case State::Kind::failed: out << "failed(" << state.message << ")"; return;
    case State::Kind::notPrepared: out << "notPrepared"; return;
    case State::Kind::ready: out << "ready"; return;
    }
}

namespace {

constexpr auto qwen = PostProcessingModel::qwen3_0_6b;

// The member order matters: the harness and the background executor must exist before the
// readiness object is created from them. The subscription is declared last and so destroyed first,
// before the states_ vector that its callback writes to.
class PostProcessingReadinessTest : public ::testing::Test {
protected:
    PostProcessingReadinessTest()
        : readiness_(PostProcessingReadiness::create(*h.processor, qwen, h.loop, background_)),
          subscription_(readiness_->stateObservable().subscribe(
              [this](const State& state) { states_.push_back(state); })) {}

    void settle() {
        // Work on one executor can queue work on another, so the rounds go on until one runs
        // nothing at all. The sum calls all three in every round, where a short-circuiting ||
        // would skip some.
        while (h.loop.runUntilIdle() + h.loads.runUntilIdle() + background_.runUntilIdle() > 0) {
        }
    }
    JoinHandle<bool> prepare(JoinHandle<void> after = {}) {
        return spawn(h.loop, readiness_->prepare(std::move(after)));
    }
    // Whether the post-processor holds the model: a loaded model answers only "Ready".
    bool processorHoldsModel() {
        std::vector<ModelPreparationUpdate> updates;
        // The question is itself a preparation and loads the model if it is not held, so ask it at
        // the end of a test: it can change what it measures.
        const auto loadsBefore = h.runtime.loads().size();
        h.run(h.processor->prepare(qwen, h.recorder(updates)));
        settle();
        return h.runtime.loads().size() == loadsBefore &&
               updates == std::vector<ModelPreparationUpdate>{{1.0, "Ready"}};
    }

    PostProcessorHarness h;
    ManualExecutor background_;
    std::shared_ptr<PostProcessingReadiness> readiness_;
    std::vector<State> states_;
    Subscription subscription_;
};

TEST_F(PostProcessingReadinessTest, ShowsEveryFractionBelowOneThenReady) {
    h.runtime.scriptLoad({{0.5, 1.0}, nullptr, nullptr, false});
    auto first = prepare();
    auto second = prepare();
    settle();
    EXPECT_TRUE(first.result());
    EXPECT_TRUE(second.result());
    EXPECT_EQ(h.runtime.loads().size(), 1u);
    // The load reports 0.5 and 1.0, which appear scaled by 0.97 as 0.485 and 0.97. The finished
    // preparation then shows as ready, not as a fraction of one.
    EXPECT_EQ(states_, (std::vector<State>{State::preparing(0), State::preparing(0.01),
                                           State::preparing(0.485), State::preparing(0.97),
                                           State::ready()}));

    // Ready stays ready without asking the model service.
    states_.clear();
    auto again = prepare();
    settle();
    EXPECT_TRUE(again.result());
    EXPECT_TRUE(states_.empty());
    EXPECT_EQ(h.runtime.loads().size(), 1u);
}

TEST_F(PostProcessingReadinessTest, ProgressArrivingAfterThePreparationFinishedIsDropped) {
    auto preparing = prepare();
    settle();
    ASSERT_TRUE(preparing.result());
    h.runtime.lastLoadProgress()(0.5);
    settle();
    EXPECT_EQ(readiness_->state(), State::ready());
}

TEST_F(PostProcessingReadinessTest, UnloadDuringAPreparationIgnoresEverythingItReportsLater) {
    h.runtime.scriptLoad({{0.5}, nullptr, nullptr, true});
    auto preparing = prepare();
    // Only the main loop runs here. The load executor has not had its turn, so the unload meets a
    // preparation still under way.
    h.loop.runUntilIdle();
    readiness_->unload();
    EXPECT_EQ(readiness_->state(), State::notPrepared());
    // Clearing after the unload's own change means that anything found in states_ later came from
    // the abandoned preparation.
    states_.clear();
    settle();
    EXPECT_FALSE(preparing.result());
    h.runtime.lastLoadProgress()(0.7);
    settle();
    EXPECT_TRUE(states_.empty());
    EXPECT_EQ(readiness_->state(), State::notPrepared());
    EXPECT_FALSE(processorHoldsModel());
}

TEST_F(PostProcessingReadinessTest, OutcomesOfThePreparation) {
    const struct {
        const char* name;
        std::exception_ptr loadError;
        bool unloadedElsewhere;
        State expected;
    } cases[] = {
        {"success", nullptr, false, State::ready()},
        {"failure", std::make_exception_ptr(std::runtime_error("The weights are damaged.")), false,
         State::failed("The model could not be loaded: Qwen3 0.6B could not be prepared. The "
                       "weights are damaged.")},
        {"cancelled by the setup flow's unload", nullptr, true, State::notPrepared()},
    };
    for (const auto& c : cases) {
        // Brings both the processor and the readiness object back to unloaded, since the case
        // before may have left the model loaded and the next script would then never be used.
        h.run(h.processor->cancelPreparationAndUnload());
        readiness_->unload();
        settle();
        h.runtime.scriptLoad({{}, c.loadError, nullptr, false});
        auto preparing = prepare();
        h.loop.runUntilIdle();
        // Started but not yet run to its end, so the cancellation overlaps the preparation that
        // the loop has just begun.
        if (c.unloadedElsewhere) h.start(h.processor->cancelPreparationAndUnload());
        settle();
        EXPECT_EQ(readiness_->state(), c.expected) << c.name;
        EXPECT_EQ(preparing.result(), c.expected == State::ready()) << c.name;
    }
}

TEST_F(PostProcessingReadinessTest, APreparationAfterAnUnloadFindsTheModelUnloadedFirst) {
    ASSERT_TRUE(h.run(readiness_->prepare()));
    readiness_->unload();
    auto preparing = prepare();
    // The main loop runs ahead of the background executor that carries the unload.
    h.loop.runUntilIdle();
    // The loads also run before the background executor. A preparation that did not wait for the
    // unload would find the old model still held, and the count below would stay at 1 instead of
    // 2.
    h.loads.runUntilIdle();
    h.loop.runUntilIdle();
    settle();
    EXPECT_TRUE(preparing.result());
    EXPECT_EQ(readiness_->state(), State::ready());
    EXPECT_EQ(h.runtime.loads().size(), 2u);
    EXPECT_TRUE(processorHoldsModel());
}

TEST_F(PostProcessingReadinessTest, BeginsOnlyAfterItsPredecessor) {
    ManualExecutor gate;
    auto predecessor = spawn(gate, [](ManualExecutor&) -> Task<void> { co_return; }(gate));
    auto preparing = prepare(predecessor);
    settle();
    EXPECT_TRUE(h.runtime.loads().empty());
    // Waiting already shows as preparing(0), although no load has been asked for yet.
    EXPECT_EQ(readiness_->state(), State::preparing(0));
    gate.runUntilIdle();
    settle();
    EXPECT_TRUE(preparing.result());
    EXPECT_EQ(h.runtime.loads().size(), 1u);
}

}  // namespace
}  // namespace murmurline

namespace murmurline {
namespace {

TEST_F(PostProcessingReadinessTest, APredecessorThatFailsStillLetsThePreparationRun) {
    // The speech model's warm-up goes first; its failure is its own, not the language model's.
    auto failing = spawn(h.loop, []() -> Task<void> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine.
        // Without it the exception would leave the call itself instead of being kept in the task.
        throw std::runtime_error("The speech model could not be loaded.");
        co_return;
    }());
    auto preparing = prepare(failing);
    settle();
    EXPECT_TRUE(preparing.result());
    EXPECT_EQ(readiness_->state(), State::ready());
    EXPECT_EQ(h.runtime.loads().size(), 1u);
}

}  // namespace
}  // namespace murmurline
