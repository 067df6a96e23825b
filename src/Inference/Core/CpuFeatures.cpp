#include "Inference/Core/CpuFeatures.h"

#include "Inference/Core/InstructionSet.h"

#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#if defined(__linux__) && defined(__x86_64__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace murmurline {

namespace {

#if defined(__x86_64__)
// Whether the OS saves the tile state and this process may use it: Linux keeps the tile data
// out of a process's saved state until the process asks (ARCH_REQ_XCOMP_PERM for
// XTILEDATA), and a process that touches the tiles without asking is killed. The permission
// then holds for every thread of the process.
bool tileStateGranted() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || (c & (1u << 27)) == 0) return false;  // OSXSAVE
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    constexpr unsigned tileState = (1u << 17) | (1u << 18);  // XTILECFG and XTILEDATA
    if ((low & tileState) != tileState) return false;
#if defined(__linux__)
    constexpr long requestPermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
    constexpr long tileData = 18;               // XFEATURE_XTILEDATA
    return syscall(SYS_arch_prctl, requestPermission, tileData) == 0;
#else
    return false;
#endif
}
#endif

CpuFeatures detect() {
    CpuFeatures features;
#if defined(__x86_64__) || defined(__i386__)
    // The compiler's cpu-model tables check the XSAVE state the OS enabled, not only CPUID.
    __builtin_cpu_init();
    features.avx2 = __builtin_cpu_supports("avx2");
    features.fma = __builtin_cpu_supports("fma");
#if defined(__clang__)
    // Clang's tables (of the version Debian ships, used for the fuzz build) lack "f16c" and
    // "avxvnni"; CPUID gives them. Both need the AVX state, which "avx2" already checked.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    features.f16c = features.avx2 && __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 29)) != 0;
    features.avxvnni = features.avx2 && __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) && (eax & (1u << 4)) != 0;
#else
    features.f16c = __builtin_cpu_supports("f16c");
    features.avxvnni = __builtin_cpu_supports("avxvnni");
#endif
    features.avx512f = __builtin_cpu_supports("avx512f");
    features.avx512bw = __builtin_cpu_supports("avx512bw");
    features.avx512vnni = __builtin_cpu_supports("avx512vnni");
    // Neither compiler's tables of these versions know BF16; it needs the AVX-512 state.
    {
        unsigned a = 0, b = 0, c = 0, d = 0;
        features.avx512bf16 = features.avx512f && __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 5)) != 0;
    }
#endif
#if defined(__x86_64__)
    // The tile kernels finish their sums and pack their operands with AVX-512, so only
    // processors that have it count.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (features.avx512bw && features.avx512vnni && __get_cpuid_count(7, 0, &a, &b, &c, &d) &&
        (d & (1u << 24)) != 0) {
        const bool bytes = (d & (1u << 25)) != 0, halves = (d & (1u << 22)) != 0 && features.avx512bf16;
        if ((bytes || halves) && tileStateGranted()) {
            features.amxInt8 = bytes;
            features.amxBf16 = halves;
        }
    }
#endif
    return features;
}

}  // namespace

CpuFeatures CpuFeatures::capped(CpuFeatures machine, const char* cap) {
    if (cap == nullptr) return machine;
    const auto named = instructionSetForCap(cap);
    if (!named) return machine;
    // What a processor of the named class has at most; the machine may still lack some of it.
    const CpuFeatures limit = mostOf(*named);
    machine.avx2 = machine.avx2 && limit.avx2;
    machine.fma = machine.fma && limit.fma;
    machine.f16c = machine.f16c && limit.f16c;
    machine.avx512f = machine.avx512f && limit.avx512f;
    machine.avx512bw = machine.avx512bw && limit.avx512bw;
    machine.avx512vnni = machine.avx512vnni && limit.avx512vnni;
    machine.avxvnni = machine.avxvnni && limit.avxvnni;
    machine.avx512bf16 = machine.avx512bf16 && limit.avx512bf16;
    machine.amxInt8 = machine.amxInt8 && limit.amxInt8;
    machine.amxBf16 = machine.amxBf16 && limit.amxBf16;
    return machine;
}

const CpuFeatures& CpuFeatures::detected() {
    static const CpuFeatures features = capped(detect(), std::getenv("MURMURLINE_MAX_ISA"));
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
    add(avx512bf16, "avx512bf16");
    add(amxInt8, "amx-int8");
    add(amxBf16, "amx-bf16");
    return text.empty() ? std::string("none") : text;
}

}  // namespace murmurline
