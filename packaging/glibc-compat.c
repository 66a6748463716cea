/* Linked into the wheel's module only, which must load on glibc 2.28.

   The module is linked against glibc 2.31's libraries, so each glibc symbol
   it references carries the version it has there. A handful come out newer
   than 2.28, because the static libraries linked in (libstdc++, LLVM's
   support library) were compiled against newer headers, or because 2.29
   gave a few maths functions new default versions. Every definition here is
   hidden: it satisfies references from inside the module and is seen by
   nothing else in the process. scripts/check-symbols.py fails the link when
   a reference newer than 2.28 remains. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#define HIDDEN __attribute__((visibility("hidden")))

/* exp, exp2, log, log2 and pow: glibc 2.29 gave the routines it had just
   rewritten new default versions without the SVID error handling, and kept
   the old versions as wrappers around the very same routines. References
   here are bound to the old versions; everything else in the module reaches
   them through these. The results are the same bits but for one case: the
   SVID handling answers an invalid operation (log(-1), pow(-2, 0.5)) with a
   positive NaN, where the new routines give the processor's default NaN,
   which is negative on x86. Recomputing that NaN as they do, from an
   operation that is invalid, keeps the wheel's NaNs those of a build linked
   against glibc 2.29 or later. Kernels compiled at run time look their maths
   functions up in the process, not through these. */
#define OLD_VERSION_1(name)                                                  \
    double old_##name(double);                                               \
    __asm__(".symver old_" #name "," #name "@GLIBC_2.2.5");                  \
    HIDDEN double name(double x) {                                           \
        double r = old_##name(x);                                            \
        return r != r && x == x ? (x - x) / (x - x) : r;                     \
    }

OLD_VERSION_1(exp)
OLD_VERSION_1(exp2)
OLD_VERSION_1(log)
OLD_VERSION_1(log2)

double old_pow(double, double);
__asm__(".symver old_pow,pow@GLIBC_2.2.5");
HIDDEN double pow(double x, double y) {
    double r = old_pow(x, y);
    if (r != r && x == x && y == y) {
        volatile double zero = 0.0;  /* divided at run time, not folded */
        return zero / zero;
    }
    return r;
}

/* glibc 2.32 tells libstdc++ when the process has one thread, so that it can
   skip atomic instructions on reference counts. Zero claims more than one
   thread at all times: always atomic, always correct. */
HIDDEN char __libc_single_threaded = 0;

/* glibc 2.33: mallinfo with fields that do not overflow past 2 GiB. LLVM
   reads it only to report memory use; the older call's counts are widened
   (and, on a heap past 2 GiB, wrong in the same way as on 2.28). */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
HIDDEN struct mallinfo2 mallinfo2(void) {
    struct mallinfo old = mallinfo();
    struct mallinfo2 info = {
        .arena = (size_t)(unsigned)old.arena,
        .ordblks = (size_t)(unsigned)old.ordblks,
        .smblks = (size_t)(unsigned)old.smblks,
        .hblks = (size_t)(unsigned)old.hblks,
        .hblkhd = (size_t)(unsigned)old.hblkhd,
        .usmblks = (size_t)(unsigned)old.usmblks,
        .fsmblks = (size_t)(unsigned)old.fsmblks,
        .uordblks = (size_t)(unsigned)old.uordblks,
        .fordblks = (size_t)(unsigned)old.fordblks,
        .keepcost = (size_t)(unsigned)old.keepcost,
    };
    return info;
}
#pragma GCC diagnostic pop

/* glibc 2.36: arc4random, which cannot fail. getrandom (2.25) blocks only
   until the kernel's pool is first seeded; a kernel without the system call
   is served from /dev/urandom. */
HIDDEN uint32_t arc4random(void) {
    uint32_t value;
    unsigned char* out = (unsigned char*)&value;
    size_t got = 0;
    while (got < sizeof value) {
        ssize_t n = getrandom(out + got, sizeof value - got, 0);
        if (n > 0) {
            got += (size_t)n;
        } else if (n < 0 && errno == ENOSYS) {
            int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            if (fd < 0) abort();
            while (got < sizeof value) {
                ssize_t m = read(fd, out + got, sizeof value - got);
                if (m > 0) got += (size_t)m;
                else if (m == 0 || errno != EINTR) abort();
            }
            close(fd);
        } else if (n < 0 && errno != EINTR) {
            abort();
        }
    }
    return value;
}
