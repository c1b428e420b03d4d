/* The few POSIX calls the shared test support uses, for the test programs of the
 * Windows build only (never the library): anonymous pages with a guard page, a
 * private temporary directory and the environment. */
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <direct.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <windows.h>

#define PROT_NONE 0
#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_PRIVATE 2
#define MAP_ANONYMOUS 0x20
#define MAP_FAILED ((void *)-1)
#define _SC_PAGESIZE 30

static inline long sysconf(int) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return (long)info.dwPageSize;
}

static inline void *mmap(void *, size_t length, int, int, int, long) {
    void *p = VirtualAlloc(NULL, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    return p != NULL ? p : MAP_FAILED;
}

static inline int mprotect(void *address, size_t length, int prot) {
    DWORD old;
    return VirtualProtect(address, length, prot == PROT_NONE ? PAGE_NOACCESS : PAGE_READWRITE, &old)
               ? 0
               : -1;
}

static inline int munmap(void *address, size_t) {
    return VirtualFree(address, 0, MEM_RELEASE) ? 0 : -1;
}

/* "/tmp/NAME-XXXXXX": made in the system's temporary directory. */
static inline char *mkdtemp(char *tmpl) {
    static char made[MAX_PATH];
    char dir[MAX_PATH];
    const char *name = strrchr(tmpl, '/');
    name = name != NULL ? name + 1 : tmpl;
    DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n >= sizeof dir) return NULL;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        snprintf(made, sizeof made, "%s%.*s%06lu", dir, (int)(strlen(name) - 6), name,
                 (unsigned long)((GetCurrentProcessId() * 7919u + GetTickCount() + attempt) %
                                 1000000u));
        if (CreateDirectoryA(made, NULL)) return made;
    }
    return NULL;
}

static inline int setenv(const char *name, const char *value, int) {
    return _putenv_s(name, value);
}
static inline int unsetenv(const char *name) { return _putenv_s(name, ""); }
