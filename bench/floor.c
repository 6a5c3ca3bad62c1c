/* floor.c - the page-cache floor of a run: one memchr pass over the data file
 * plus writing a file as large as the record results, published as poarates
 * publishes its outputs: written under a temporary name with its room
 * reserved block by block, synced to the disk, renamed, and the directory
 * synced.
 * Usage: floor DATA_FILE OUTPUT_FILE BYTES_TO_WRITE */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double Now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: floor DATA_FILE OUTPUT_FILE BYTES_TO_WRITE\n");
        return 2;
    }
    enum { kBlock = 1 << 20 };
    static char buffer[kBlock];
    const double start = Now();
    FILE* in = fopen(argv[1], "rb");
    if (!in) return 1;
    long long lines = 0;
    size_t got;
    while ((got = fread(buffer, 1, kBlock, in)) > 0) {
        const char* p = buffer;
        const char* end = buffer + got;
        while ((p = memchr(p, '\n', (size_t)(end - p))) != NULL) {
            ++lines;
            ++p;
        }
    }
    fclose(in);
    const double scanned = Now();
    char temporary[4096];
    if (snprintf(temporary, sizeof temporary, "%s.tmp", argv[2]) >= (int)sizeof temporary) return 1;
    FILE* out = fopen(temporary, "wb");
    if (!out) return 1;
    long long left = atoll(argv[3]);
    memset(buffer, '0', kBlock);
    /* Writeback is started as poarates' text files start it: every 2 MiB,
     * and once a file is past 32 MiB every sixteenth of what came before,
     * up to every 8 MiB. */
    const long long firstStep = 2ll << 20;
    const long long longestStep = 8ll << 20;
    long long handed = 0;
    long long writebackFrom = 0;
    /* Room on the disk is reserved for each block just before it is
     * written, as poarates' text files do for their large hand-overs. */
    while (left > 0) {
        const size_t n = left < kBlock ? (size_t)left : kBlock;
        fallocate(fileno(out), FALLOC_FL_KEEP_SIZE, handed, (off_t)n);
        if (fwrite(buffer, 1, n, out) != n) return 1;
        left -= (long long)n;
        handed += (long long)n;
        long long step = writebackFrom / 16;
        if (step < firstStep) step = firstStep;
        if (step > longestStep) step = longestStep;
        if (handed - writebackFrom >= step) {
            if (fflush(out) != 0) return 1;
            sync_file_range(fileno(out), writebackFrom, handed - writebackFrom, SYNC_FILE_RANGE_WRITE);
            writebackFrom = handed;
        }
    }
    if (fflush(out) != 0 || fsync(fileno(out)) != 0 || fclose(out) != 0) return 1;
    if (rename(temporary, argv[2]) != 0) return 1;
    char directory[4096];
    snprintf(directory, sizeof directory, "%s", argv[2]);
    const int directoryFd = open(dirname(directory), O_RDONLY | O_DIRECTORY);
    if (directoryFd >= 0) {
        fsync(directoryFd);
        close(directoryFd);
    }
    const double written = Now();
    printf("scan %.3f s (%lld lines)  write %.3f s  floor %.3f s\n", scanned - start, lines, written - scanned,
           written - start);
    return 0;
}
