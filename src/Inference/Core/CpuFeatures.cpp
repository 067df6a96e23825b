#include "Inference/Core/CpuFeatures.h"

namespace murmurline {

namespace {

CpuFeatures detect() {
    CpuFeatures features;
#if defined(__x86_64__) || defined(__i386__)
    // The compiler's cpu-model tables check the XSAVE state the OS enabled, not only CPUID.
    __builtin_cpu_init();
    features.avx2 = __builtin_cpu_supports("avx2");
    features.fma = __builtin_cpu_supports("fma");
    features.f16c = __builtin_cpu_supports("f16c");
    features.avx512f = __builtin_cpu_supports("avx512f");
    features.avx512bw = __builtin_cpu_supports("avx512bw");
    features.avx512vnni = __builtin_cpu_supports("avx512vnni");
    features.avxvnni = __builtin_cpu_supports("avxvnni");
#endif
    return features;
}

}  // namespace

const CpuFeatures& CpuFeatures::detected() {
    static const CpuFeatures features = detect();
    return features;
}

std::string CpuFeatures::description() const {
    std::string text;
    const auto add = [&text](bool present, const char* name) {
        if (!present) return;
        if (!text.empty()) text += ' ';
        text += name;
    };
    add(avx2, "avx2");
    add(fma, "fma");
    add(f16c, "f16c");
    add(avx512f, "avx512f");
    add(avx512bw, "avx512bw");
    add(avx512vnni, "avx512vnni");
    add(avxvnni, "avxvnni");
    return text.empty() ? std::string("none") : text;
}

}  // namespace murmurline
