/* Opens the library, waits for the modules the kit reports and lists their IDs. */
#include <stdio.h>
#include <time.h>

#include "quelbrin.h"

#ifdef _WIN32
#include <windows.h>
static void pause_ms(int ms) { Sleep((DWORD)ms); }
#else
static void pause_ms(int ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}
#endif

int main(void) {
    uint32_t status = Quelbrin_Load();
    if (status != 0) {
        fprintf(stderr, "cannot open the library: kit status 0x%08X\n", (unsigned)status);
        return 1;
    }
    /* Modules arrive from the kit's own thread just after the opening. */
    pause_ms(200);
    int found = 0;
    for (int id = 0; id < 16; ++id) {
        if (Quelbrin_Chk((int16_t)id) == QUELBRIN_ERR_NONE) {
            printf("%d\n", id);
            ++found;
        }
    }
    Quelbrin_Unload();
    if (found == 0) {
        fprintf(stderr, "no module present\n");
    }
    return 0;
}
