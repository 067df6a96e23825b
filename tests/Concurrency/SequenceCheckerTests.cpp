#include "Concurrency/SequenceChecker.h"
#include "Concurrency/CallAndWait.h"
#include "Concurrency/Strand.h"
#include "Concurrency/ThreadPool.h"
#include "Support/OffSequenceCalls.h"

#include <gtest/gtest.h>

namespace murmurline {
namespace {

TEST(SequenceChecker, BindsToTheThreadOfItsFirstCheckUntilDetached) {
    SequenceChecker checker;
    bool onOther = true;
    OffSequenceCalls::onAnotherThread([&] { onOther = checker.calledOnValidSequence(); });
    EXPECT_TRUE(onOther) << "the first check binds, wherever it runs";
    EXPECT_FALSE(checker.calledOnValidSequence()) << "bound to the other thread";

    checker.detach();
    EXPECT_TRUE(checker.calledOnValidSequence());
    EXPECT_TRUE(checker.calledOnValidSequence());
    OffSequenceCalls::onAnotherThread([&] { onOther = checker.calledOnValidSequence(); });
    EXPECT_FALSE(onOther);
}

TEST(SequenceChecker, BoundInAStrandsJobHoldsOnTheStrandWhicheverThreadRunsIt) {
    ThreadPool pool(4);
    Strand strand(pool);
    SequenceChecker checker;
    ASSERT_TRUE(callAndWait(strand, [&] { return checker.calledOnValidSequence(); }));
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(callAndWait(strand, [&] { return checker.calledOnValidSequence(); })) << "job " << i;
    EXPECT_FALSE(callAndWait(pool, [&] { return checker.calledOnValidSequence(); }))
        << "the pool outside the strand";
    EXPECT_FALSE(checker.calledOnValidSequence()) << "the test's thread";
}

TEST(SequenceChecker, BoundToAThreadHoldsForAStrandsJobOnThatThread) {
    ThreadPool pool(1);
    Strand strand(pool);
    SequenceChecker checker;
    ASSERT_TRUE(callAndWait(pool, [&] { return checker.calledOnValidSequence(); }));
    EXPECT_TRUE(callAndWait(strand, [&] { return checker.calledOnValidSequence(); }));
    EXPECT_FALSE(checker.calledOnValidSequence());
}

TEST(SequenceChecker, TheMacroReportsACallFromAnotherThreadWithItsPlace) {
    if (!OffSequenceCalls::checked) GTEST_SKIP() << "this build compiles the checks out";
    OffSequenceCalls calls;
    MURMURLINE_SEQUENCE_CHECKER(sequence);
    const auto check = [&] { MURMURLINE_CHECK_SEQUENCE(sequence); };
    check();
    check();
    EXPECT_TRUE(calls.places().empty());
    OffSequenceCalls::onAnotherThread(check);
    ASSERT_EQ(calls.places().size(), 1u);
    EXPECT_NE(calls.places().front().find("SequenceCheckerTests.cpp:"), std::string::npos);
}

}  // namespace
}  // namespace murmurline
