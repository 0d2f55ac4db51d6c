// The oracle's assertion: a broken promise ends the run like a crash, with its reason.
#ifndef QUELBRIN_FUZZ_CHECK_H
#define QUELBRIN_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                        \
    do {                                                                             \
        if (!(condition)) {                                                          \
            std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                            \
        }                                                                            \
    } while (0)

#endif
