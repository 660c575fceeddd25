/* Test-only fault injection, loaded with LD_PRELOAD into the dynamically
 * linked quelbrandt: makes one chosen call fail on its n-th use with a chosen
 * error number.
 *
 *   QUELBRANDT_FAULT=CALL:ERRNO:N[:FILE]   CALL is read, write, lseek, close,
 *                                          ftruncate or malloc
 *   QUELBRANDT_FAULT_TALLY=PATH            at a normal exit, write "CALL FILE
 *                                          COUNT" lines for every file
 *
 * What it reaches. glibc's streams reach read, write, lseek and close through
 * calls inside the C library that no preloaded library can interpose, so every
 * stream the program opens with fopen is opened here instead, on a descriptor
 * of the same file with the same access, and handed back as a stream of
 * fopencookie whose read, write, seek and close functions make those system
 * calls. glibc's own stream code (buffering, error and end-of-file flags) sits
 * on top unchanged, with its default buffer size; an injected failure returns
 * -1 with the chosen errno exactly where the system call would have, so the
 * stream reports it the way it reports a real one. fileno gives the real
 * descriptor of such a stream, so fstat and ftruncate act on the file.
 * ftruncate and malloc are interposed directly; malloc counts from the start
 * of main, so that the loader's and the C library's start-up allocations do
 * not count. With FILE given, only the streams opened under exactly that name
 * are counted. Not reached: the standard streams, the direct write of a
 * failure report to descriptor 2, and a statically linked program.
 * Without QUELBRANDT_FAULT and QUELBRANDT_FAULT_TALLY the library changes
 * nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum call { CALL_READ, CALL_WRITE, CALL_LSEEK, CALL_CLOSE, CALL_FTRUNCATE, CALL_MALLOC, CALL_COUNT, CALL_NONE = -1 };
static const char *const call_names[CALL_COUNT] = {"read", "write", "lseek", "close", "ftruncate", "malloc"};

enum { MAX_FILES = 8, MAX_NAME = 512 };

static struct {
    int active; /* streams are rebuilt and calls counted */
    enum call call;
    int error;
    long nth;
    long seen;
    char file[MAX_NAME]; /* empty: every file */
    const char *tally;
    int in_main;
} g = {0, CALL_NONE, 0, 0, 0, "", NULL, 0};

/* Files by name, for the filter and the tally; index 0 holds what has no name. */
static char file_names[MAX_FILES][MAX_NAME];
static long tally[MAX_FILES][CALL_COUNT];
static int file_count = 1;

struct stream {
    int used;
    int fd;
    int file;
    FILE *fp;
};
static struct stream streams[MAX_FILES];

static int file_index(const char *name) {
    for (int k = 1; k < file_count; ++k) {
        if (strcmp(file_names[k], name) == 0) return k;
    }
    if (file_count == MAX_FILES || strlen(name) >= MAX_NAME) return 0;
    strcpy(file_names[file_count], name);
    return file_count++;
}

/* Counts one use of `call` on `file`; true when this use is the one to fail. */
static int strikes(enum call call, int file) {
    tally[file][call] += 1;
    if (call != g.call) return 0;
    if (g.file[0] != '\0' && (file == 0 || strcmp(file_names[file], g.file) != 0)) return 0;
    if (++g.seen != g.nth) return 0;
    errno = g.error;
    return 1;
}

static void *next_symbol(const char *name) {
    void *p = dlsym(RTLD_NEXT, name);
    if (p == NULL) {
        static const char msg[] = "fault_preload: a symbol of the C library is missing\n";
        (void)!write(2, msg, sizeof msg - 1);
        _exit(126);
    }
    return p;
}

__attribute__((constructor)) static void configure(void) {
    g.tally = getenv("QUELBRANDT_FAULT_TALLY");
    const char *setting = getenv("QUELBRANDT_FAULT");
    if (setting != NULL && *setting != '\0') {
        const char *colon = strchr(setting, ':');
        size_t len = colon != NULL ? (size_t)(colon - setting) : strlen(setting);
        for (int k = 0; k < CALL_COUNT; ++k) {
            if (strlen(call_names[k]) == len && strncmp(setting, call_names[k], len) == 0) g.call = (enum call)k;
        }
        char *end = NULL;
        g.error = colon != NULL ? (int)strtol(colon + 1, &end, 10) : 0;
        g.nth = end != NULL && *end == ':' ? strtol(end + 1, &end, 10) : 0;
        if (end != NULL && *end == ':' && strlen(end + 1) < MAX_NAME) strcpy(g.file, end + 1);
        if (g.call == CALL_NONE || g.error <= 0 || g.nth <= 0) {
            static const char msg[] = "fault_preload: QUELBRANDT_FAULT must read CALL:ERRNO:N[:FILE]\n";
            (void)!write(2, msg, sizeof msg - 1);
            _exit(126);
        }
    }
    g.active = g.call != CALL_NONE || (g.tally != NULL && *g.tally != '\0');
}

__attribute__((destructor)) static void write_tally(void) {
    if (g.tally == NULL || *g.tally == '\0') return;
    int fd = open(g.tally, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    char line[MAX_NAME + 64];
    for (int f = 1; f < file_count; ++f) {
        for (int c = 0; c < CALL_COUNT; ++c) {
            int n = snprintf(line, sizeof line, "%s %s %ld\n", call_names[c], file_names[f], tally[f][c]);
            if (n > 0) (void)!write(fd, line, (size_t)n);
        }
    }
    close(fd);
}

/* --- the streams -------------------------------------------------------- */

static ssize_t stream_read(void *cookie, char *buf, size_t size) {
    struct stream *s = cookie;
    if (strikes(CALL_READ, s->file)) return -1;
    return read(s->fd, buf, size);
}

/* Writes until every byte is out, as glibc's file streams do. A stream of
 * fopencookie takes any count short of `size` for an error and must never be
 * handed a negative one (it would count it as bytes written). */
static ssize_t stream_write(void *cookie, const char *buf, size_t size) {
    struct stream *s = cookie;
    size_t done = 0;
    while (done < size) {
        if (strikes(CALL_WRITE, s->file)) break;
        ssize_t n = write(s->fd, buf + done, size - done);
        if (n < 0) break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

static int stream_seek(void *cookie, off64_t *position, int whence) {
    struct stream *s = cookie;
    if (strikes(CALL_LSEEK, s->file)) return -1;
    off_t at = lseek(s->fd, (off_t)*position, whence);
    if (at < 0) return -1;
    *position = at;
    return 0;
}

/* The descriptor is released either way, as close(2) does on a failure. */
static int stream_close(void *cookie) {
    struct stream *s = cookie;
    const int refused = strikes(CALL_CLOSE, s->file);
    const int saved = errno;
    const int status = close(s->fd);
    s->used = 0;
    if (refused) {
        errno = saved;
        return -1;
    }
    return status;
}

static FILE *open_stream(const char *name, const char *mode) {
    FILE *(*real_fopen)(const char *, const char *);
    *(void **)&real_fopen = next_symbol("fopen");
    int flags;
    const int update = strchr(mode, '+') != NULL;
    switch (mode[0]) {
        case 'r': flags = update ? O_RDWR : O_RDONLY; break;
        case 'w': flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
        case 'a': flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
        default: return real_fopen(name, mode);
    }
    if (!g.active) return real_fopen(name, mode);
    const int file = file_index(name);
    if (g.tally == NULL && g.file[0] != '\0' && (file == 0 || strcmp(file_names[file], g.file) != 0))
        return real_fopen(name, mode);

    struct stream *s = NULL;
    for (int k = 0; k < MAX_FILES && s == NULL; ++k) {
        if (!streams[k].used) s = &streams[k];
    }
    if (s == NULL) return real_fopen(name, mode);
    const int fd = open(name, flags, 0666);
    if (fd < 0) return NULL;
    s->used = 1;
    s->fd = fd;
    s->file = file;
    const cookie_io_functions_t io = {stream_read, stream_write, stream_seek, stream_close};
    s->fp = fopencookie(s, mode, io);
    if (s->fp == NULL) {
        const int saved = errno;
        close(fd);
        s->used = 0;
        errno = saved;
    }
    return s->fp;
}

FILE *fopen(const char *name, const char *mode) { return open_stream(name, mode); }
FILE *fopen64(const char *name, const char *mode) { return open_stream(name, mode); }

int fileno(FILE *fp) {
    for (int k = 0; k < MAX_FILES; ++k) {
        if (streams[k].used && streams[k].fp == fp) return streams[k].fd;
    }
    int (*real_fileno)(FILE *);
    *(void **)&real_fileno = next_symbol("fileno");
    return real_fileno(fp);
}

/* --- direct calls ------------------------------------------------------- */

int ftruncate(int fd, off_t length) {
    int file = 0;
    for (int k = 0; k < MAX_FILES; ++k) {
        if (streams[k].used && streams[k].fd == fd) file = streams[k].file;
    }
    if (g.active && strikes(CALL_FTRUNCATE, file)) return -1;
    int (*real_ftruncate)(int, off_t);
    *(void **)&real_ftruncate = next_symbol("ftruncate");
    return real_ftruncate(fd, length);
}

extern void *__libc_malloc(size_t size);

void *malloc(size_t size) {
    if (g.in_main && g.call == CALL_MALLOC && strikes(CALL_MALLOC, 0)) return NULL;
    return __libc_malloc(size);
}

/* Counting of malloc begins with main. */
static int (*program_main)(int, char **, char **);

static int counted_main(int argc, char **argv, char **envp) {
    g.in_main = 1;
    return program_main(argc, argv, envp);
}

int __libc_start_main(int (*main)(int, char **, char **), int argc, char **argv, void (*init)(void),
                      void (*fini)(void), void (*rtld_fini)(void), void *stack_end) {
    int (*real_start)(int (*)(int, char **, char **), int, char **, void (*)(void), void (*)(void),
                      void (*)(void), void *);
    *(void **)&real_start = next_symbol("__libc_start_main");
    program_main = main;
    return real_start(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}
