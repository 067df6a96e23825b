#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "Inference/Core/CpuFeatures.h"

namespace murmurline {

// The processor classes both engines build kernels for, in the order of their introduction.
// Each class is what its processors have in common, so that a kernel built for the class runs
// on every one of them: plain AVX2 with FMA and F16C (Haswell to Zen 3), AVX2 with the
// VEX-encoded 256-bit byte dot products (Alder Lake), AVX-512 with byte and word lanes
// (Skylake-SP), AVX-512 with byte dot products (Ice Lake, Zen 4) and AVX-512 VNNI with int8
// tiles (Sapphire Rapids). The classes are no chain: a processor of the AVX-512 classes need
// not have AVX-VNNI.
enum class InstructionSet { scalar, avx2, avxVnni, avx512Bw, avx512Vnni, amxInt8 };

inline constexpr InstructionSet everyInstructionSet[] = {
    InstructionSet::scalar,   InstructionSet::avx2,       InstructionSet::avxVnni,
    InstructionSet::avx512Bw, InstructionSet::avx512Vnni, InstructionSet::amxInt8,
};

// The name benchmarks and messages show, e.g. "avx512-vnni".
std::string_view instructionSetName(InstructionSet set) noexcept;
// The class's name as MURMURLINE_MAX_ISA spells it ("scalar", "avx2", "avxvnni", "avx512bw",
// "avx512vnni"); the tile class has none, since no cap is needed to reach the best class.
std::optional<std::string_view> instructionSetCapName(InstructionSet set) noexcept;
// The class a MURMURLINE_MAX_ISA value names, if any.
std::optional<InstructionSet> instructionSetForCap(std::string_view cap) noexcept;

// The features a processor of the class has at most, which MURMURLINE_MAX_ISA leaves of a
// machine's (the AVX-512 VNNI class keeps AVX-VNNI, which every such processor since Ice Lake
// has; the tile class keeps everything).
CpuFeatures mostOf(InstructionSet set) noexcept;

// The widest float vectors of the class in bits: 0 for scalar, 256 or 512.
constexpr int vectorBits(InstructionSet set) noexcept {
    switch (set) {
    case InstructionSet::scalar: return 0;
    case InstructionSet::avx2:
    case InstructionSet::avxVnni: return 256;
    case InstructionSet::avx512Bw:
    case InstructionSet::avx512Vnni:
    case InstructionSet::amxInt8: return 512;
    }
    return 0;
}

// Whether a processor with `features` runs every instruction of the class.
bool runs(const CpuFeatures& features, InstructionSet set) noexcept;
// Whether this processor runs the class, under MURMURLINE_MAX_ISA (CpuFeatures::detected()).
bool runs(InstructionSet set) noexcept;
// The latest class this processor runs, under the cap.
InstructionSet bestInstructionSet() noexcept;
// The classes this processor runs up to and including `last`, scalar first.
std::vector<InstructionSet> runnableInstructionSets(InstructionSet last = InstructionSet::amxInt8);

// The widest vectors this processor runs in bits (0, 256 or 512), for kernels that need no
// more than float arithmetic at that width.
int bestVectorBits() noexcept;

}  // namespace murmurline
