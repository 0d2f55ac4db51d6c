// The public header compiles as strict C++ with every warning an error.
#include "quelbrin.h"

const char* header_cxx_check() {
    static_assert(QUELBRIN_ERR_THREAD == 99, "result codes are fixed");
    uint16_t (QUELBRIN_CALL* chk)(int16_t) = Quelbrin_Chk;
    (void)chk;
    return quelbrin_result_text(QUELBRIN_ERR_NONE);
}
