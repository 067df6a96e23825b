#pragma once

#include <string>

namespace murmurline {

// The instruction-set extensions of the processor we run on, as far as the kernels care. Each
// flag is set only when both the processor and the operating system support it (the OS must
// save the wider registers). Kernels are compiled with function-level target attributes and
// chosen at run time from these flags, so one build runs on every x86-64 machine.
struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512vnni = false;  // 512-bit integer dot products (vpdpbusd on zmm)
    bool avxvnni = false;     // the VEX-encoded 256-bit form, on processors without AVX-512
    bool avx512bf16 = false;  // bf16 dot products into float sums (vdpbf16ps)
    // Tile registers with byte dot products (tdpbusd). Besides the processor and the saved
    // state, Linux lets a process use the tiles only once it has asked for them; detection
    // asks, for the whole process.
    bool amxInt8 = false;
    bool amxBf16 = false;  // the same tiles with bf16 pair products into float sums (tdpbf16ps)

    // The features of this machine, detected once, less whatever MURMURLINE_MAX_ISA takes
    // away: the cap names one of the classes of InstructionSet.h ("scalar", "avx2", "avxvnni"
    // (AVX2 with 256-bit VNNI), "avx512bw" (AVX-512 without VNNI) or "avx512vnni" (AVX-512 with
    // VNNI, without BF16 or tiles)) and leaves what a processor of that class has at most. The
    // cap lets tests and benchmarks run every kernel path below the machine's best, as a
    // processor of that class would; an unknown value caps nothing.
    static const CpuFeatures& detected();
    // The features left of `machine` under the named cap (the value of MURMURLINE_MAX_ISA).
    static CpuFeatures capped(CpuFeatures machine, const char* cap);
    // A short human-readable list, e.g. "avx2 fma f16c avx512f avx512bw avx512vnni".
    std::string description() const;
};

}  // namespace murmurline
