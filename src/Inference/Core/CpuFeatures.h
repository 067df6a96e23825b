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

    // The features of this machine, detected once.
    static const CpuFeatures& detected();
    // A short human-readable list, e.g. "avx2 fma f16c avx512f avx512bw avx512vnni".
    std::string description() const;
};

}  // namespace murmurline
