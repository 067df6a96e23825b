#include <gtest/gtest.h>

#include <string>

#include "Inference/Core/CpuFeatures.h"
#include "Inference/Core/InstructionSet.h"

namespace murmurline {
namespace {

CpuFeatures everything() {
    CpuFeatures all;
    all.avx2 = all.fma = all.f16c = all.avx512f = all.avx512bw = all.avx512vnni = all.avxvnni = all.avx512bf16 =
        all.amxInt8 = all.amxBf16 = true;
    return all;
}

InstructionSet latestRun(const CpuFeatures& features) {
    InstructionSet latest = InstructionSet::scalar;
    for (const InstructionSet set : everyInstructionSet)
        if (runs(features, set)) latest = set;
    return latest;
}

// A cap stands for a processor of its class: on a machine that has everything, the capped
// features run that class and no later one, so every engine takes that class's kernels.
TEST(InstructionSet, EachCapLeavesItsClassAsTheLatestThatRuns) {
    for (const InstructionSet set : everyInstructionSet) {
        const auto cap = instructionSetCapName(set);
        if (!cap) continue;
        EXPECT_EQ(instructionSetForCap(*cap), set) << *cap;
        EXPECT_EQ(latestRun(CpuFeatures::capped(everything(), std::string(*cap).c_str())), set) << *cap;
    }
    EXPECT_EQ(latestRun(everything()), InstructionSet::amxInt8);
    EXPECT_FALSE(instructionSetForCap("pentium"));
    EXPECT_FALSE(instructionSetForCap("avx-vnni")) << "the shown name is no cap";
}

// A class runs only where every instruction its kernels use is there.
TEST(InstructionSet, AClassNeedsEveryFeatureItsKernelsUse) {
    struct Case {
        const char* without;
        bool CpuFeatures::*feature;
        InstructionSet latest;
    };
    const Case cases[] = {
        {"fma", &CpuFeatures::fma, InstructionSet::scalar},
        {"f16c", &CpuFeatures::f16c, InstructionSet::scalar},
        {"avx512bw", &CpuFeatures::avx512bw, InstructionSet::avxVnni},
        {"avx512vnni", &CpuFeatures::avx512vnni, InstructionSet::avx512Bw},
        {"amx-int8", &CpuFeatures::amxInt8, InstructionSet::avx512Vnni},
    };
    for (const auto& c : cases) {
        CpuFeatures features = everything();
        features.*c.feature = false;
        EXPECT_EQ(latestRun(features), c.latest) << "without " << c.without;
    }
    CpuFeatures noVnni = everything();
    noVnni.avxvnni = false;
    EXPECT_FALSE(runs(noVnni, InstructionSet::avxVnni));
    EXPECT_TRUE(runs(noVnni, InstructionSet::amxInt8)) << "the classes are no chain";
}

}  // namespace
}  // namespace murmurline
