/*
 * Streams a file through zstd in 128 KiB pieces, counting the compressed bytes and dropping them,
 * or prints the library version; failures return 1, wrong usage 2.
 */
#include "tool.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <zstd.h>

static int compressed_size(const wchar_t* path) {
    FILE* const in = _wfopen(path, L"rb");
    if (in == nullptr) {
        fwprintf(stderr, L"bench_tool: cannot open %ls\n", path);
        return 1;
    }
    // No level is set, so zstd's default of 3 applies, which the printed result names.
    ZSTD_CCtx* const context = ZSTD_createCCtx();
    static unsigned char input[1 << 17];
    static unsigned char output[1 << 17];
    unsigned long long read_total = 0;
    unsigned long long written_total = 0;
    size_t got = 0;
    do {
        got = fread(input, 1, sizeof input, in);
        read_total += got;
        ZSTD_inBuffer source = {input, got, 0};
        // A short read marks the last piece: a file of exactly 131072 bytes needs a second, empty
        // read to end the frame.
        const ZSTD_EndDirective mode = got < sizeof input ? ZSTD_e_end : ZSTD_e_continue;
        size_t left = 0;
        // The end mode repeats until zstd has 0 bytes left to flush; earlier pieces only need to
        // be consumed, since zstd may hold output back.
        do {
            ZSTD_outBuffer sink = {output, sizeof output, 0};
            left = ZSTD_compressStream2(context, &sink, &source, mode);
            if (ZSTD_isError(left)) {
                fprintf(stderr, "bench_tool: %s\n", ZSTD_getErrorName(left));
                return 1;
            }
            written_total += sink.pos;
        } while (mode == ZSTD_e_end ? left != 0 : source.pos < source.size);
    } while (got == sizeof input);
    ZSTD_freeCCtx(context);
    fclose(in);
    printf("%llu bytes, %llu compressed at level 3\n", read_total, written_total);
    return 0;
}

int tool_main(int argc, wchar_t** argv) {
    if (argc == 2 && wcscmp(argv[1], L"-V") == 0) {
        printf("bench_tool 1.0, zstd %s\n", ZSTD_versionString());
        return 0;
    }
    if (argc == 2) return compressed_size(argv[1]);
    fputs("usage: bench_tool -V | FILE\n", stderr);
    return 2;
}
