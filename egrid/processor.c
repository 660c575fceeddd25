/* Whether this processor and system run AVX2, as the C library found at its
   start-up: the answer is read, not asked of the processor again. Each
   question (cpuid) is costly under a hypervisor, and the compiler's own
   detection asks many of them in a constructor of every program that uses it
   (bench/README.md has the figures). In C, whose _Bool the C library's header
   needs. */
#if defined(__x86_64__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define QUELBRANDT_FEATURES_OF_THE_C_LIBRARY 1
#endif
#endif

int quelbrandt_egrid_runs_avx2(void);

int quelbrandt_egrid_runs_avx2(void) {
#if defined(QUELBRANDT_FEATURES_OF_THE_C_LIBRARY)
    return CPU_FEATURE_ACTIVE(AVX2);
#elif defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return 0;
#endif
}
