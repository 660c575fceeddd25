/* Runs two programs alternately in one working directory and reports, for
   each, the median wall time of a whole run (fork to reaped exit), the peak
   resident memory and the minor page faults of the child (from wait4's
   resource usage, which counts the child from fork to exit), then the ratios
   first / second: of the medians, and the median of the wall-time ratios of
   the pairs, each pair run back to back, which a load that comes and goes
   disturbs least. Standard output is a regular file in DIR, cut at every run,
   as in a modeller's script.
   Usage: e2e_bench ITERATIONS DIR PROGRAM_A PROGRAM_B */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int cmp_double(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double median(double* v, int n) {
    qsort(v, (size_t)n, sizeof *v, cmp_double);
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

/* Standard output of every run: one file, cut before each run outside the
   time measured. */
static int g_output = -1;

/* One run: wall seconds, peak resident kilobytes and minor faults of the child. */
static int run_once(const char* program, double* seconds, long* maxrss_kb, long* minor_faults) {
    if (ftruncate(g_output, 0) != 0 || lseek(g_output, 0, SEEK_SET) != 0) return -1;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (dup2(g_output, 1) != 1) _exit(126);
        execl(program, program, (char*)NULL);
        _exit(126);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) return -1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    *seconds = (double)(t1.tv_sec - t0.tv_sec) + 1e-9 * (double)(t1.tv_nsec - t0.tv_nsec);
    *maxrss_kb = ru.ru_maxrss;
    *minor_faults = ru.ru_minflt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s ITERATIONS DIR PROGRAM_A PROGRAM_B\n", argv[0]);
        return 2;
    }
    int n = atoi(argv[1]);
    if (n < 1 || chdir(argv[2]) != 0) {
        perror(argv[2]);
        return 2;
    }
    g_output = open("bench.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (g_output < 0) {
        perror("bench.out");
        return 2;
    }
    double* wall[2] = {calloc((size_t)n, sizeof(double)), calloc((size_t)n, sizeof(double))};
    double* rss[2] = {calloc((size_t)n, sizeof(double)), calloc((size_t)n, sizeof(double))};
    double* faults[2] = {calloc((size_t)n, sizeof(double)), calloc((size_t)n, sizeof(double))};
    double* pair = calloc((size_t)n, sizeof(double));
    if (!wall[0] || !wall[1] || !rss[0] || !rss[1] || !faults[0] || !faults[1] || !pair) return 2;
    for (int w = 0; w < 3; ++w) { /* warm the page cache and the binaries */
        double s;
        long kb, f;
        run_once(argv[3], &s, &kb, &f);
        run_once(argv[4], &s, &kb, &f);
    }
    for (int k = 0; k < n; ++k) {
        for (int p = 0; p < 2; ++p) {
            double s;
            long kb, f;
            int status = run_once(argv[3 + p], &s, &kb, &f);
            if (status != 0) {
                fprintf(stderr, "%s exited with %d\n", argv[3 + p], status);
                return 1;
            }
            wall[p][k] = s;
            rss[p][k] = (double)kb;
            faults[p][k] = (double)f;
        }
        pair[k] = wall[0][k] / wall[1][k];
    }
    double med_wall[2], med_rss[2], med_faults[2];
    for (int p = 0; p < 2; ++p) {
        med_wall[p] = median(wall[p], n);
        med_rss[p] = median(rss[p], n);
        med_faults[p] = median(faults[p], n);
        printf("%-28s median wall %8.1f us   peak RSS %6.0f KiB   minor faults %5.0f   (%d runs)\n", argv[3 + p],
               1e6 * med_wall[p], med_rss[p], med_faults[p], n);
    }
    printf("ratio wall %.3f (median of pairs %.3f)   peak RSS difference %+.0f KiB   minor faults difference %+.0f\n",
           med_wall[0] / med_wall[1], median(pair, n), med_rss[0] - med_rss[1], med_faults[0] - med_faults[1]);
    return 0;
}
