// The .run's own decompressor: zstd frames from standard input to standard output, nothing else.
// It travels inside the .run's header (base64), so the .run needs no decompressor of the system's
// (xz and zstd are not on every desktop) and unpacks several times faster than xz would. Linked
// against libzstd statically and against the C library of the bundle's floor. Exit status 1 on
// damaged or cut input, with one line on standard error.
#include <stdio.h>
#include <stdlib.h>
#include <zstd.h>

int main(void)
{
    ZSTD_DStream* stream = ZSTD_createDStream();
    size_t inSize = ZSTD_DStreamInSize(), outSize = ZSTD_DStreamOutSize();
    char* in = malloc(inSize);
    char* out = malloc(outSize);
    if (!stream || !in || !out) {
        fputs("unzstd: out of memory\n", stderr);
        return 1;
    }
    // The window of zstd -19 and of --long up to 2^27: the archive was made by scripts/package.
    ZSTD_DCtx_setParameter(stream, ZSTD_d_windowLogMax, 27);
    size_t pending = 0;  // 0 when the last frame read has ended
    size_t got;
    while ((got = fread(in, 1, inSize, stdin)) > 0) {
        ZSTD_inBuffer input = {in, got, 0};
        while (input.pos < input.size) {
            ZSTD_outBuffer output = {out, outSize, 0};
            pending = ZSTD_decompressStream(stream, &output, &input);
            if (ZSTD_isError(pending)) {
                fprintf(stderr, "unzstd: %s\n", ZSTD_getErrorName(pending));
                return 1;
            }
            if (fwrite(out, 1, output.pos, stdout) != output.pos) {
                fputs("unzstd: cannot write\n", stderr);
                return 1;
            }
        }
    }
    if (ferror(stdin) || pending != 0) {
        fputs("unzstd: the input ends inside a frame\n", stderr);
        return 1;
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
