#include "Inference/Core/InstructionSet.h"

namespace murmurline {

namespace {

struct Names {
    InstructionSet set;
    std::string_view name;
    std::string_view cap;  // empty where MURMURLINE_MAX_ISA has no name for it
};

constexpr Names names[] = {
    {InstructionSet::scalar, "scalar", "scalar"},
    {InstructionSet::avx2, "avx2", "avx2"},
    {InstructionSet::avxVnni, "avx-vnni", "avxvnni"},
    {InstructionSet::avx512Bw, "avx512bw", "avx512bw"},
    {InstructionSet::avx512Vnni, "avx512-vnni", "avx512vnni"},
    {InstructionSet::amxInt8, "amx-int8", ""},
};

}  // namespace

std::string_view instructionSetName(InstructionSet set) noexcept {
    for (const auto& entry : names)
        if (entry.set == set) return entry.name;
    return "unknown";
}

std::optional<std::string_view> instructionSetCapName(InstructionSet set) noexcept {
    for (const auto& entry : names)
        if (entry.set == set && !entry.cap.empty()) return entry.cap;
    return std::nullopt;
}

std::optional<InstructionSet> instructionSetForCap(std::string_view cap) noexcept {
    for (const auto& entry : names)
        if (!entry.cap.empty() && entry.cap == cap) return entry.set;
    return std::nullopt;
}

CpuFeatures mostOf(InstructionSet set) noexcept {
    CpuFeatures most;
    switch (set) {
    case InstructionSet::scalar: break;
    case InstructionSet::avx2: most.avx2 = most.fma = most.f16c = true; break;
    case InstructionSet::avxVnni: most.avx2 = most.fma = most.f16c = most.avxvnni = true; break;
    case InstructionSet::avx512Bw: most.avx2 = most.fma = most.f16c = most.avx512f = most.avx512bw = true; break;
    case InstructionSet::avx512Vnni:
        most.avx2 = most.fma = most.f16c = most.avx512f = most.avx512bw = most.avx512vnni = true;
        most.avxvnni = true;
        break;
    case InstructionSet::amxInt8:
        most.avx2 = most.fma = most.f16c = most.avx512f = most.avx512bw = most.avx512vnni = true;
        most.avxvnni = most.avx512bf16 = most.amxInt8 = most.amxBf16 = true;
        break;
    }
    return most;
}

bool runs(const CpuFeatures& cpu, InstructionSet set) noexcept {
    const bool avx2 = cpu.avx2 && cpu.fma && cpu.f16c;
    const bool avx512 = avx2 && cpu.avx512f && cpu.avx512bw;
    switch (set) {
    case InstructionSet::scalar: return true;
    case InstructionSet::avx2: return avx2;
    case InstructionSet::avxVnni: return avx2 && cpu.avxvnni;
    case InstructionSet::avx512Bw: return avx512;
    case InstructionSet::avx512Vnni: return avx512 && cpu.avx512vnni;
    case InstructionSet::amxInt8: return avx512 && cpu.avx512vnni && cpu.amxInt8;
    }
    return false;
}

bool runs(InstructionSet set) noexcept { return runs(CpuFeatures::detected(), set); }

InstructionSet bestInstructionSet() noexcept {
    static const InstructionSet best = [] {
        InstructionSet found = InstructionSet::scalar;
        for (const InstructionSet set : everyInstructionSet)
            if (runs(set)) found = set;
        return found;
    }();
    return best;
}

std::vector<InstructionSet> runnableInstructionSets(InstructionSet last) {
    std::vector<InstructionSet> sets;
    for (const InstructionSet set : everyInstructionSet)
        if (static_cast<int>(set) <= static_cast<int>(last) && runs(set)) sets.push_back(set);
    return sets;
}

int bestVectorBits() noexcept { return vectorBits(bestInstructionSet()); }

}  // namespace murmurline
