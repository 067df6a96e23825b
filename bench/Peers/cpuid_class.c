// Preloaded into a peer, makes this processor look like one of a lower class, so that a
// program which picks its kernels from CPUID and has no instruction-set cap of its own (ONNX
// Runtime) runs the kernels it would run on that class, beside ours capped with
// MURMURLINE_MAX_ISA on the same machine.
//
//   LD_PRELOAD=cpuid_class.so MURMURLINE_PEER_CLASS=avx2|avxvnni|avx512bw|avx512vnni COMMAND
//
// Linux can make the CPUID instruction fault in a process (arch_prctl(ARCH_SET_CPUID, 0), on
// processors with CPUID faulting); the handler here runs the real instruction and clears the
// feature bits that the class lacks. The setting is per thread and inherited by new threads,
// so it is made before the program starts any. The program's own handler for SIGSEGV (node
// installs one) is kept aside rather than installed, and receives every other fault. A
// program that reads the features some other way (/proc/cpuinfo, or the caches glibc filled
// before this library was loaded) sees them all; ONNX Runtime's kernel choice reads CPUID.

#define _GNU_SOURCE
#include <asm/prctl.h>
#include <cpuid.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#define BIT(n) (1u << (n))

// The bits each class clears, by leaf 7's sub-leaves and registers.
struct Mask {
    uint32_t leaf7ebx, leaf7ecx, leaf7edx, leaf7s1eax, leaf7s1edx;
};

// Every AVX-512 extension, AMX and AVX10: what a processor without AVX-512 lacks.
static const struct Mask avx512All = {
    .leaf7ebx = BIT(16) | BIT(17) | BIT(21) | BIT(26) | BIT(27) | BIT(28) | BIT(30) | BIT(31),
    .leaf7ecx = BIT(1) | BIT(6) | BIT(11) | BIT(12) | BIT(14),
    .leaf7edx = BIT(2) | BIT(3) | BIT(8) | BIT(22) | BIT(23) | BIT(24) | BIT(25),
    .leaf7s1eax = BIT(5) | BIT(21),
    .leaf7s1edx = BIT(8) | BIT(19),
};

static struct Mask mask;
static int active;
// The handler the program asked for, which ours stands in front of.
static struct sigaction program;

typedef int (*Sigaction)(int, const struct sigaction*, struct sigaction*);

static Sigaction realSigaction(void) {
    static Sigaction real;
    if (real == NULL) real = (Sigaction)dlsym(RTLD_NEXT, "sigaction");
    return real;
}

// SIGSEGV stays ours once CPUID faults: what the program installs is kept for the faults that
// are not CPUID's, and what it reads back is its own.
int sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
    if (signal != SIGSEGV || !active) return realSigaction()(signal, action, old);
    if (old != NULL) *old = program;
    if (action != NULL) program = *action;
    return 0;
}

static long setCpuid(int enabled) { return syscall(SYS_arch_prctl, ARCH_SET_CPUID, enabled); }

static void onFault(int signal, siginfo_t* info, void* context) {
    ucontext_t* uc = context;
    greg_t* regs = uc->uc_mcontext.gregs;
    // A faulting CPUID raises a general protection fault, reported without an address; only
    // then is the instruction pointer known to be readable.
    const unsigned char* at = (const unsigned char*)regs[REG_RIP];
    if (info->si_code != SI_KERNEL || at[0] != 0x0f || at[1] != 0xa2) {
        // Not CPUID: the program's handler, or the default action, which returning from
        // here makes the fault repeat into.
        if (program.sa_flags & SA_SIGINFO) program.sa_sigaction(signal, info, context);
        else if (program.sa_handler != SIG_IGN && program.sa_handler != SIG_DFL) program.sa_handler(signal);
        else {
            active = 0;
            realSigaction()(signal, &program, NULL);
        }
        return;
    }
    const unsigned leaf = (unsigned)regs[REG_RAX], subleaf = (unsigned)regs[REG_RCX];
    unsigned a, b, c, d;
    setCpuid(1);
    __cpuid_count(leaf, subleaf, a, b, c, d);
    setCpuid(0);
    if (leaf == 7 && subleaf == 0) {
        b &= ~mask.leaf7ebx;
        c &= ~mask.leaf7ecx;
        d &= ~mask.leaf7edx;
    } else if (leaf == 7 && subleaf == 1) {
        a &= ~mask.leaf7s1eax;
        d &= ~mask.leaf7s1edx;
    }
    regs[REG_RAX] = a;
    regs[REG_RBX] = b;
    regs[REG_RCX] = c;
    regs[REG_RDX] = d;
    regs[REG_RIP] += 2;
}

__attribute__((constructor)) static void present(void) {
    const char* name = getenv("MURMURLINE_PEER_CLASS");
    if (name == NULL || *name == '\0') return;
    if (strcmp(name, "avx2") == 0) {
        mask = avx512All;
        mask.leaf7s1eax |= BIT(4) | BIT(23);  // AVX-VNNI, AVX-IFMA
        mask.leaf7s1edx |= BIT(4) | BIT(5);   // AVX-VNNI-INT8, AVX-NE-CONVERT
    } else if (strcmp(name, "avxvnni") == 0) {
        mask = avx512All;
    } else if (strcmp(name, "avx512bw") == 0) {
        // Skylake-SP: F, DQ, CD, BW and VL.
        mask = avx512All;
        mask.leaf7ebx &= ~(BIT(16) | BIT(17) | BIT(28) | BIT(30) | BIT(31));
    } else if (strcmp(name, "avx512vnni") == 0) {
        // Ice Lake-SP: the extensions up to VNNI, without BF16, FP16, AMX or AVX10.
        mask.leaf7edx = BIT(8) | BIT(22) | BIT(23) | BIT(24) | BIT(25);
        mask.leaf7s1eax = BIT(5) | BIT(21);
        mask.leaf7s1edx = BIT(8) | BIT(19);
    } else {
        fprintf(stderr, "cpuid_class: unknown class %s (avx2, avxvnni, avx512bw or avx512vnni)\n", name);
        _exit(2);
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (realSigaction()(SIGSEGV, &action, &program) != 0 || setCpuid(0) != 0) {
        fprintf(stderr, "cpuid_class: this processor or kernel cannot make CPUID fault\n");
        _exit(2);
    }
    active = 1;
}
