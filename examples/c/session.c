/*
 * A terminal session from C: connect, download an article file, check that it
 * arrived, save the terminal's directory, read the terminal's clock, disconnect.
 *
 *   kanvel-example-c [TERMINAL]        (default T1; ARTIKEL.DAT in the current directory)
 *
 * Exit status 0 when every call answered "00", else 1.
 */
#include <stdio.h>
#include <string.h>

#include "kanvel.h"

static int failed = 0;

/* Prints the outcome of one call; rc is the 2-byte return-code field. */
static int check(const char *call, const char rc[2]) {
    if (rc[0] == '0' && rc[1] == '0') {
        printf("%-9s 00\n", call);
        return 1;
    }
    printf("%-9s %.2s  failed\n", call, rc);
    failed = 1;
    return 0;
}

static void show_directory(const char *path) {
    unsigned char dir[1792];
    size_t n, entry;
    FILE *f = fopen(path, "rb");
    if (f == NULL) {
        printf("directory: cannot read %s\n", path);
        failed = 1;
        return;
    }
    n = fread(dir, 1, sizeof dir, f);
    fclose(f);
    /* 16-byte entries after the header entry: name (8 bytes), size in units of 256
     * bytes at offset 12 (4 digits); a blank first byte ends the list. */
    printf("directory:\n");
    for (entry = 16; entry + 16 <= n && dir[entry] != ' '; entry += 16)
        printf("  %.8s  %.4s x 256 bytes\n", (const char *)dir + entry,
               (const char *)dir + entry + 12);
}

int main(int argc, char **argv) {
    const char *terminal = argc > 1 ? argv[1] : "T1";
    char rc[2];
    char date_time[12], format, radio;
    uint32_t exists = 0, size = 0;

    APALC00B(terminal, "  ", rc);
    if (!check("APALC00B", rc)) return 1;

    /* The host path is a C string; the terminal file name an 8-byte field. */
    APDNLOAD(terminal, "ARTIKEL.DAT", "ARTIKEL ", "1", rc);
    check("APDNLOAD", rc);

    APQRYFIL(terminal, "ARTIKEL ", &exists, &size, rc);
    if (check("APQRYFIL", rc)) {
        long host_size = -1;
        FILE *f = fopen("ARTIKEL.DAT", "rb");
        if (f != NULL && fseek(f, 0, SEEK_END) == 0) host_size = ftell(f);
        if (f != NULL) fclose(f);
        printf("ARTIKEL: %s, %u bytes (host file %ld bytes)\n", exists == 1 ? "present" : "missing",
               (unsigned)size, host_size);
        /* The terminal counts in units of 256 bytes. */
        if (exists != 1 || host_size < 0 || (long)size < host_size || (long)size >= host_size + 256)
            failed = 1;
    }

    APDIR00B(terminal, "directory.bin", rc);
    if (check("APDIR00B", rc)) show_directory("directory.bin");

    APRTVCLK(terminal, date_time, &format, &radio, rc);
    if (check("APRTVCLK", rc))
        printf("clock: %.2s.%.2s.%.2s %.2s:%.2s:%.2s  format %c  radio clock %c\n", date_time + 4,
               date_time + 2, date_time, date_time + 6, date_time + 8, date_time + 10, format,
               radio);

    /* Disconnect whatever happened before. */
    APDLC00B(terminal, "  ", rc);
    check("APDLC00B", rc);
    return failed;
}
