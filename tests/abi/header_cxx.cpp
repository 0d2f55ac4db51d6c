// The public header compiles as strict C++ with every warning an error.
#include "quelbrin.h"

const char* header_cxx_check() {
    // Callers compare against these numbers, compiled into their programs.
    static_assert(QUELBRIN_ERR_NONE == 0 && QUELBRIN_ERR_ID == 1 &&
                      QUELBRIN_ERR_NOT_LOADED == 2 && QUELBRIN_ERR_NO_DEVICE == 6 &&
                      QUELBRIN_ERR_PARAM == 8 && QUELBRIN_ERR_TRANSFER == 9 &&
                      QUELBRIN_ERR_THREAD == 99,
                  "result codes are stable");
    static_assert(QUELBRIN_MAX_MODULES == 16 && QUELBRIN_MAX_COUNT == 1048576 &&
                      QUELBRIN_RING_CAPACITY == 2097152,
                  "limits are part of the interface");
    uint16_t (QUELBRIN_CALL* chk)(int16_t) = Quelbrin_Chk;
    (void)chk;
    return quelbrin_result_text(QUELBRIN_ERR_NONE);
}
