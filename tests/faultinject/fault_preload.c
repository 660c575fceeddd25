/* Test-only allocation failure, loaded with LD_PRELOAD into the dynamically
 * linked quelbrandt: the n-th call of malloc made from main on returns NULL
 * with ENOMEM.
 *
 *   QUELBRANDT_FAIL_MALLOC=N   N counts from 1
 *
 * A failed allocation is the one fault that no system call shows (the C
 * library serves small requests from memory it already holds), so it is made
 * here; every other fault is made on the unchanged binary's system calls.
 * Counting begins with main, so that the loader's and the C library's
 * start-up allocations do not count. A statically linked program takes no
 * preloaded library. Without the variable the library changes nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

static long g_nth;  /* 0: nothing fails */
static long g_seen; /* calls of malloc since main began */
static int g_in_main;

static void refuse_setting(void) {
    static const char msg[] = "fault_preload: QUELBRANDT_FAIL_MALLOC must be a count from 1\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(126);
}

__attribute__((constructor)) static void configure(void) {
    const char* setting = getenv("QUELBRANDT_FAIL_MALLOC");
    if (setting == NULL || *setting == '\0') return;
    char* end = NULL;
    g_nth = strtol(setting, &end, 10);
    if (*end != '\0' || g_nth <= 0) refuse_setting();
}

extern void* __libc_malloc(size_t size);

void* malloc(size_t size) {
    if (g_in_main && g_nth > 0 && ++g_seen == g_nth) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

static int (*program_main)(int, char**, char**);

static int counted_main(int argc, char** argv, char** envp) {
    g_in_main = 1;
    return program_main(argc, argv, envp);
}

int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
    int (*real_start)(int (*)(int, char**, char**), int, char**, void (*)(void), void (*)(void), void (*)(void), void*);
    *(void**)&real_start = dlsym(RTLD_NEXT, "__libc_start_main");
    if (real_start == NULL) {
        static const char msg[] = "fault_preload: the C library's start-up entry is missing\n";
        (void)!write(2, msg, sizeof msg - 1);
        _exit(126);
    }
    program_main = main;
    return real_start(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}
