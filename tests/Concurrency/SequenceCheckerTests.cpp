#include "Concurrency/SequenceChecker.h"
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
