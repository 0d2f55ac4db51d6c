/* The public header compiles as strict C99 with every warning an error. */
#include "quelbrin.h"

typedef uint16_t(QUELBRIN_CALL* chk_function)(int16_t);

const char* header_c_check(void) {
    chk_function chk = Quelbrin_Chk;
    (void)chk;
    return quelbrin_result_text(QUELBRIN_ERR_TRANSFER);
}
