/*
 * Runs a table of cases against the library, loaded at run time: on Linux
 * libkanvel.so, on Windows KANVEL.dll (by name, and every export by ordinal too).
 * The same program is built for both; each case prints one line of what it got
 * (code, bytes, records), so the outputs of the two builds can be compared line by
 * line, and checks the expected code.
 *
 *   kanvel_cases LIBRARY CASES-FILE [EXPORTS-TABLE]
 *   kanvel_cases --hold-mutex NAME MS release|abandon READY-FILE     (Windows)
 *   kanvel_cases --hold-file PATH MS none|read|reader READY-FILE      (Windows)
 *
 * A case line: ID VERB ARGS... EXPECTED-CODE, blank-separated; "-" is an empty
 * argument; '#' starts a comment line. The last line printed is
 * "N passed, N failed"; the exit status is 0 only when nothing failed.
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
typedef HMODULE Library;
#else
#include <dlfcn.h>
#include <time.h>
typedef void *Library;
#endif

typedef int (*ApConnect)(const char *, const char *, char *);
typedef int (*ApDownload)(const char *, const char *, const char *, const char *, char *);
typedef int (*ApOut)(const char *, const char *, char *);
typedef int (*ApSetClock)(const char *, const char *, const char *, char *);
typedef int (*ApClock)(const char *, char *, char *, char *, char *);
typedef int (*ApTerminal)(const char *, char *);
typedef int (*ApStatus)(const char *, const char *, const char *, char *, char *);
typedef int (*OneTerminal)(const char *);
typedef int (*OneFile)(const char *, const char *);
typedef int (*OneDownload)(const char *, const char *, const char *, int);
typedef int (*OneQueryFile)(const char *, const char *, uint32_t *, uint32_t *);
typedef int (*OneTyp)(const char *, char *);
typedef char *(*QueryVersion)(char *, int);
typedef int (*Purge)(void);
typedef int (*QueryLastError)(char *, int);
typedef int (*FillLastError)(char *, char *);
typedef int (*DisplayLog)(const char *, const char *, const char *, const char *, const char *, int,
                          int, const char *);

static Library library;
static int passed, failed;

static void *symbol(const char *name) {
#ifdef _WIN32
    return (void *)GetProcAddress(library, name);
#else
    return dlsym(library, name);
#endif
}

/* A call the library must have: a missing one ends the run. */
static void *need(const char *name) {
    void *p = symbol(name);
    if (p == NULL) {
        printf("missing export %s\n", name);
        exit(2);
    }
    return p;
}

static int64_t now_ms(void) {
#ifdef _WIN32
    return (int64_t)GetTickCount64();
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
#endif
}

static void sleep_ms(int ms) {
#ifdef _WIN32
    Sleep((DWORD)ms);
#else
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
#endif
}

/* FNV-1a over a file's bytes; -1 size when it cannot be read. */
static uint32_t file_hash(const char *path, long *size) {
    uint32_t h = 2166136261u;
    FILE *f = fopen(path, "rb");
    int c;
    *size = -1;
    if (f == NULL) return 0;
    *size = 0;
    while ((c = fgetc(f)) != EOF) {
        h = (h ^ (uint32_t)(unsigned char)c) * 16777619u;
        ++*size;
    }
    fclose(f);
    return h;
}

static int rc_value(const char rc[2]) {
    if (rc[0] < '0' || rc[0] > '9' || rc[1] < '0' || rc[1] > '9') return -1;
    return (rc[0] - '0') * 10 + (rc[1] - '0');
}

/* A clock read shows its seconds in its call record ("Datum/Zeit=YYMMDDhhmmss"):
 * they may tick between two runs. */
static void blank_seconds(char *line) {
    char *p = strstr(line, "Datum/Zeit=");
    if (p != NULL && strlen(p) >= 23) p[21] = p[22] = '?';
}

/* Report rows with the date and time columns blanked: they differ between runs. */
static uint32_t report_hash(const char *path, int *rows) {
    char line[512];
    uint32_t h = 2166136261u;
    FILE *f = fopen(path, "rb");
    *rows = -1;
    if (f == NULL) return 0;
    *rows = 0;
    while (fgets(line, sizeof line, f) != NULL) {
        size_t n = strlen(line), i;
        if (*rows > 0 && n > 30) memset(line + 11, ' ', 20);
        blank_seconds(line);
        for (i = 0; i < n; ++i) h = (h ^ (uint32_t)(unsigned char)line[i]) * 16777619u;
        ++*rows;
    }
    fclose(f);
    return h;
}

/* The log's records with their timestamps (the first field) and a clock's seconds
 * left out. */
static uint32_t log_hash(const char *path, int *records) {
    char line[2100];
    uint32_t h = 2166136261u;
    FILE *f = fopen(path, "rb");
    *records = -1;
    if (f == NULL) return 0;
    *records = 0;
    while (fgets(line, sizeof line, f) != NULL) {
        const char *p = strchr(line, ';');
        blank_seconds(line);
        for (p = p != NULL ? p : line; *p; ++p) h = (h ^ (uint32_t)(unsigned char)*p) * 16777619u;
        ++*records;
    }
    fclose(f);
    return h;
}

/* The number of log records whose function field (the third) is `function`, -1
 * when the log cannot be read. */
static int log_records(const char *path, const char *function) {
    char line[2100];
    int count = 0;
    size_t flen = strlen(function);
    FILE *f = fopen(path, "rb");
    if (f == NULL) return -1;
    while (fgets(line, sizeof line, f) != NULL) {
        char *a = strchr(line, ';');
        char *b = a != NULL ? strchr(a + 1, ';') : NULL;
        if (b != NULL && strncmp(b + 1, function, flen) == 0 && b[1 + flen] == ';') ++count;
    }
    fclose(f);
    return count;
}

static const char *arg(char **argv, int argc, int i) {
    if (i >= argc) return "";
    return strcmp(argv[i], "-") == 0 ? "" : argv[i];
}

/* Runs one case; `detail` receives what the case got besides its code. */
static int run(char **a, int n, char *detail, size_t room) {
    const char *verb = a[0];
    char rc[3] = {0, 0, 0};
    detail[0] = 0;
    if (strcmp(verb, "connect") == 0) {
        ((ApConnect)need("APALC00B"))(arg(a, n, 1), "  ", rc);
        return rc_value(rc);
    }
    if (strcmp(verb, "disconnect") == 0) {
        ((ApConnect)need("APDLC00B"))(arg(a, n, 1), "  ", rc);
        return rc_value(rc);
    }
    if (strcmp(verb, "download") == 0 || strcmp(verb, "upload") == 0) {
        int up = verb[0] == 'u';
        char name[9];
        snprintf(name, sizeof name, "%-8s", arg(a, n, 3));
        ((ApDownload)need(up ? "APUPLOAD" : "APDNLOAD"))(arg(a, n, 1), arg(a, n, 2), name,
                                                         arg(a, n, 4), rc);
        if (up) {
            long size;
            uint32_t h = file_hash(arg(a, n, 2), &size);
            snprintf(detail, room, "size=%ld hash=%08x", size, (unsigned)h);
        }
        return rc_value(rc);
    }
    if (strcmp(verb, "dir") == 0) {
        long size;
        uint32_t h;
        ((ApOut)need("APDIR00B"))(arg(a, n, 1), arg(a, n, 2), rc);
        h = file_hash(arg(a, n, 2), &size);
        snprintf(detail, room, "size=%ld hash=%08x", size, (unsigned)h);
        return rc_value(rc);
    }
    if (strcmp(verb, "setclock") == 0) {
        ((ApSetClock)need("APSCL00B"))(arg(a, n, 1), arg(a, n, 2), arg(a, n, 3), rc);
        return rc_value(rc);
    }
    if (strcmp(verb, "clock") == 0) {
        char when[13] = {0}, format = '?', radio = '?';
        ((ApClock)need("APRTVCLK"))(arg(a, n, 1), when, &format, &radio, rc);
        /* Down to the minute: the terminal's clock runs on while the case runs. */
        snprintf(detail, room, "clock=%.10s format=%c radio=%c", when, format, radio);
        return rc_value(rc);
    }
    if (strcmp(verb, "start") == 0) {
        ((ApTerminal)need("APSTR00B"))(arg(a, n, 1), rc);
        return rc_value(rc);
    }
    if (strcmp(verb, "status") == 0) {
        char status[6] = {0};
        ((ApStatus)need("APSTS00B"))(arg(a, n, 1), "  ", "  ", status, rc);
        snprintf(detail, room, "status=%.5s", status);
        return rc_value(rc);
    }
    if (strcmp(verb, "oneshot-start") == 0)
        return ((OneTerminal)need("KanvelStartProgram"))(arg(a, n, 1));
    if (strcmp(verb, "oneshot-delete") == 0) {
        char name[9];
        snprintf(name, sizeof name, "%-8s", arg(a, n, 2));
        return ((OneFile)need("KanvelDelete"))(arg(a, n, 1), name);
    }
    if (strcmp(verb, "oneshot-download") == 0)
        return ((OneDownload)need("KanvelDownload"))(arg(a, n, 1), arg(a, n, 2), arg(a, n, 3),
                                                     atoi(arg(a, n, 4)));
    if (strcmp(verb, "oneshot-query") == 0) {
        uint32_t exists = 9, size = 9;
        char name[9];
        int code;
        snprintf(name, sizeof name, "%-8s", arg(a, n, 2));
        code = ((OneQueryFile)need("KanvelQueryFile"))(arg(a, n, 1), name, &exists, &size);
        snprintf(detail, room, "exists=%u size=%u", (unsigned)exists, (unsigned)size);
        return code;
    }
    if (strcmp(verb, "oneshot-typ") == 0) {
        char typ[11] = {0};
        int code = ((OneTyp)need("KanvelQueryTyp"))(arg(a, n, 1), typ);
        snprintf(detail, room, "typ=%.10s", typ);
        return code;
    }
    if (strcmp(verb, "version") == 0) {
        char buffer[64];
        int size = atoi(arg(a, n, 1));
        ((QueryVersion)need("KanvelQueryVersion"))(buffer, size);
        snprintf(detail, room, "text=[%s]", buffer);
        return 0;
    }
    if (strcmp(verb, "report") == 0) {
        int rows, code;
        uint32_t h;
        code = ((DisplayLog)need("KanvelDisplayLog"))(arg(a, n, 2), arg(a, n, 1), "", "",
                                                      arg(a, n, 3), 0, 0, arg(a, n, 4));
        /* A refused report leaves its output as it was (the log itself, for one). */
        if (code == 0) {
            h = report_hash(arg(a, n, 1), &rows);
            snprintf(detail, room, "rows=%d hash=%08x", rows, (unsigned)h);
        }
        return code;
    }
    if (strcmp(verb, "records") == 0) return log_records(arg(a, n, 1), arg(a, n, 2));
    if (strcmp(verb, "log") == 0) {
        int records;
        uint32_t h = log_hash(arg(a, n, 1), &records);
        snprintf(detail, room, "records=%d hash=%08x", records, (unsigned)h);
        return records >= 0 ? 0 : 1;
    }
    if (strcmp(verb, "same") == 0) {
        long s1, s2;
        uint32_t h1 = file_hash(arg(a, n, 1), &s1), h2 = file_hash(arg(a, n, 2), &s2);
        snprintf(detail, room, "size=%ld hash=%08x", s1, (unsigned)h1);
        return (s1 >= 0 && s1 == s2 && h1 == h2) ? 0 : 99;
    }
    if (strcmp(verb, "exists") == 0) {
        FILE *f = fopen(arg(a, n, 1), "rb");
        if (f != NULL) fclose(f);
        return f != NULL ? 0 : 1;
    }
    if (strcmp(verb, "purge") == 0) return ((Purge)need("KanvelPurge"))() != 0 ? 0 : 1;
    /* The explanation of the last case's failure, in the C form; the COBOL form must
     * hold the same code and text, blank-padded to 256 bytes (99 when it does not). */
    if (strcmp(verb, "explain") == 0) {
        char text[200], rc[2], field[256];
        size_t len, i;
        int code = ((QueryLastError)need("KanvelQueryLastError"))(text, sizeof text);
        int filled = ((FillLastError)need("KanvelFillLastError"))(rc, field);
        snprintf(detail, room, "text=[%s]", text);
        len = strlen(text);
        if (filled != code || rc_value(rc) != code || memcmp(field, text, len) != 0) return 99;
        for (i = len; i < sizeof field; ++i)
            if (field[i] != ' ') return 99;
        return code;
    }
    /* timed MIN-MS MAX-MS VERB ARGS...: the inner case's code, 98 when it took less
     * than MIN-MS or more than MAX-MS. */
    if (strcmp(verb, "timed") == 0 && n > 3) {
        int64_t start = now_ms(), took;
        int code = run(a + 3, n - 3, detail, room);
        took = now_ms() - start;
        if (took < atoi(a[1]) || took > atoi(a[2])) {
            snprintf(detail, room, "code %02d after %ld ms", code, (long)took);
            return 98;
        }
        return code;
    }
    if (strcmp(verb, "sleep") == 0) {
        sleep_ms(atoi(arg(a, n, 1)));
        return 0;
    }
#ifdef _WIN32
    /* keep-mutex NAME: holds a handle (not the mutex) until the program ends, so the
     * mutex outlives the processes that use it and can be left abandoned. */
    if (strcmp(verb, "keep-mutex") == 0)
        return CreateMutexA(NULL, FALSE, arg(a, n, 1)) != NULL ? 0 : 1;
    /* spawn --hold-... ARGS: starts this program as a second process that takes a
     * named mutex or opens a file without sharing, and waits until it holds it. */
    if (strcmp(verb, "spawn") == 0 && n > 1) {
        char self[MAX_PATH], command[1024], ready[64];
        STARTUPINFOA si;
        PROCESS_INFORMATION pi;
        int i, waited;
        size_t len;
        snprintf(ready, sizeof ready, "ready-%lu-%ld", (unsigned long)GetCurrentProcessId(),
                 (long)now_ms());
        GetModuleFileNameA(NULL, self, sizeof self);
        len = (size_t)snprintf(command, sizeof command, "\"%s\"", self);
        for (i = 1; i < n && len < sizeof command; ++i)
            len += (size_t)snprintf(command + len, sizeof command - len, " %s", a[i]);
        snprintf(command + len, sizeof command - len, " %s", ready);
        memset(&si, 0, sizeof si);
        si.cb = sizeof si;
        if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return 97;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        for (waited = 0; waited < 10000; waited += 10) {
            FILE *f = fopen(ready, "rb");
            if (f != NULL) {
                fclose(f);
                remove(ready);
                return 0;
            }
            sleep_ms(10);
        }
        return 96;
    }
#endif
    snprintf(detail, room, "unknown verb");
    return -2;
}

#ifdef _WIN32
static void signal_ready(const char *path) {
    FILE *f = fopen(path, "wb");
    if (f != NULL) fclose(f);
}

/* The second process of the lock and sharing cases. */
static int hold(int argc, char **argv) {
    if (strcmp(argv[1], "--hold-mutex") == 0 && argc == 6) {
        HANDLE m = CreateMutexA(NULL, FALSE, argv[2]);
        if (m == NULL || WaitForSingleObject(m, 10000) != WAIT_OBJECT_0) return 3;
        signal_ready(argv[5]);
        Sleep((DWORD)atoi(argv[3]));
        /* Ending without a release leaves the mutex abandoned. */
        if (strcmp(argv[4], "release") == 0) ReleaseMutex(m);
        return 0;
    }
    /* Open for writing, sharing nothing or letting others read (a writer at work); or,
     * as "reader", for reading only, letting others read, write and rename it (a
     * program that shows the log). */
    if (strcmp(argv[1], "--hold-file") == 0 && argc == 6) {
        int reader = strcmp(argv[4], "reader") == 0;
        DWORD share = reader ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                      : strcmp(argv[4], "read") == 0 ? FILE_SHARE_READ
                                                     : 0;
        HANDLE h = CreateFileA(argv[2], reader ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, share,
                               NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (h == INVALID_HANDLE_VALUE) return 3;
        signal_ready(argv[5]);
        Sleep((DWORD)atoi(argv[3]));
        CloseHandle(h);
        return 0;
    }
    return 2;
}

/* Every export of the table by name and by its ordinal gives the same function;
 * nothing sits at the ordinal after the last. */
static void check_ordinals(const char *table) {
    char line[512], kind[16], name[64];
    int ordinal, count = 0, bad = 0, highest = 0;
    FILE *f = fopen(table, "rb");
    if (f == NULL) {
        printf("exports: cannot read %s\n", table);
        ++failed;
        return;
    }
    while (fgets(line, sizeof line, f) != NULL) {
        if (sscanf(line, "KANVEL_%15[A-Z_](%63[A-Za-z0-9], %d", kind, name, &ordinal) != 3 ||
            strcmp(kind, "UNEXPORTED") == 0)
            continue;
        FARPROC by_name = GetProcAddress(library, name);
        FARPROC by_ordinal = GetProcAddress(library, MAKEINTRESOURCEA(ordinal));
        ++count;
        if (ordinal > highest) highest = ordinal;
        if (by_name == NULL || by_name != by_ordinal) {
            printf("exports: %s at ordinal %d: by name %p, by ordinal %p\n", name, ordinal,
                   (void *)by_name, (void *)by_ordinal);
            ++bad;
        }
    }
    fclose(f);
    if (GetProcAddress(library, MAKEINTRESOURCEA(highest + 1)) != NULL) {
        printf("exports: something at ordinal %d\n", highest + 1);
        ++bad;
    }
    /* The table's ordinals run 1, 2, 3, ... without gaps (the library's build holds
     * it to that), so the count is the highest. */
    if (count == 0 || count != highest) {
        printf("exports: %d names, the highest ordinal %d\n", count, highest);
        ++bad;
    }
    printf("exports: %d names at their ordinals, none at %d: %s\n", count, highest + 1,
           bad == 0 ? "ok" : "FAILED");
    if (bad == 0) ++passed;
    else ++failed;
}
#endif

int main(int argc, char **argv) {
    char line[1024];
    FILE *cases;
#ifdef _WIN32
    if (argc > 1 && strncmp(argv[1], "--hold-", 7) == 0) return hold(argc, argv);
#endif
    if (argc < 3) {
        fprintf(stderr, "usage: kanvel_cases LIBRARY CASES-FILE [EXPORTS-TABLE]\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
#ifdef _WIN32
    library = LoadLibraryA(argv[1]);
#else
    library = dlopen(argv[1], RTLD_NOW);
#endif
    if (library == NULL) {
        printf("cannot load %s\n", argv[1]);
        return 2;
    }
#ifdef _WIN32
    if (argc > 3) check_ordinals(argv[3]);
#endif
    cases = fopen(argv[2], "rb");
    if (cases == NULL) {
        printf("cannot read %s\n", argv[2]);
        return 2;
    }
    while (fgets(line, sizeof line, cases) != NULL) {
        char *words[32], detail[256];
        int n = 0, expected, got;
        char *p = strtok(line, " \t\r\n");
        while (p != NULL && n < 32) {
            words[n++] = p;
            p = strtok(NULL, " \t\r\n");
        }
        if (n == 0 || words[0][0] == '#') continue;
        if (n < 3) {
            printf("%s: malformed case\n", words[0]);
            ++failed;
            continue;
        }
        expected = atoi(words[n - 1]);
        got = run(words + 1, n - 2, detail, sizeof detail);
        printf("%-24s %02d %s%s\n", words[0], got, detail, got == expected ? "" : "  FAILED");
        if (got == expected) ++passed;
        else {
            printf("%-24s expected %02d\n", words[0], expected);
            ++failed;
        }
    }
    fclose(cases);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
