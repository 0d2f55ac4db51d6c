/*
 * A first acquisition: open the library, find a module, set it up, take a few thousand
 * samples of channel 0, print a summary and close. Runs against real modules and against
 * the simulated kit alike.
 *
 *   first_acquisition [samples]      (default 5000)
 */
#include <stdio.h>
#include <stdlib.h>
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

static int fail(const char* what, uint16_t code) {
    fprintf(stderr, "%s failed with result code %u\n", what, (unsigned)code);
    Quelbrin_Unload();
    return 1;
}

int main(int argc, char** argv) {
    const long wanted = argc > 1 ? strtol(argv[1], NULL, 10) : 5000;
    if (wanted < 1 || wanted > 1000000) {
        fprintf(stderr, "usage: %s [samples 1..1000000]\n", argv[0]);
        return 2;
    }

    uint32_t status = Quelbrin_Load();
    if (status != 0) {
        fprintf(stderr, "cannot open the library: status 0x%08X\n", (unsigned)status);
        return 1;
    }

    /* Modules are reported by the USB kit's own thread shortly after the opening. */
    int16_t id = -1;
    for (int tries = 0; tries < 100 && id < 0; ++tries) {
        for (int16_t candidate = 0; candidate < 16 && id < 0; ++candidate) {
            if (Quelbrin_Chk(candidate) == QUELBRIN_ERR_NONE) id = candidate;
        }
        if (id < 0) pause_ms(10);
    }
    if (id < 0) {
        fprintf(stderr, "no module found\n");
        Quelbrin_Unload();
        return 1;
    }
    printf("module %d\n", id);

    uint16_t rc;
    if ((rc = Quelbrin_InputType(id, 0, 0)) != QUELBRIN_ERR_NONE) return fail("Quelbrin_InputType", rc);
    if ((rc = Quelbrin_ThLevel_Set(id, 32768, 100)) != QUELBRIN_ERR_NONE) return fail("Quelbrin_ThLevel_Set", rc);
    uint8_t dio = 0;
    if ((rc = Quelbrin_Dio_Read(id, &dio)) != QUELBRIN_ERR_NONE) return fail("Quelbrin_Dio_Read", rc);
    printf("digital input 0x%02X\n", dio);

    /* Continuous acquisition of channel 0 only (CountSel 0, Count2 0, ChannelMode 1). */
    if ((rc = Quelbrin_Adc_Start(id, 0, 0, 0, 0, 1)) != QUELBRIN_ERR_NONE) return fail("Quelbrin_Adc_Start", rc);

    int32_t* samples = malloc(sizeof(int32_t) * (size_t)wanted);
    if (samples == NULL) return fail("malloc", 0);
    long taken = 0;
    for (int idle = 0; taken < wanted && idle < 5000; ++idle) {
        int32_t room = (int32_t)(wanted - taken);
        if ((rc = Quelbrin_Data_Get(id, 0, samples + taken, &room)) != QUELBRIN_ERR_NONE) {
            free(samples);
            return fail("Quelbrin_Data_Get", rc);
        }
        taken += room;
        if (room == 0) pause_ms(1);
    }
    uint8_t state = 0, overrun = 0;
    rc = Quelbrin_Status_Get(id, &state, &overrun);
    Quelbrin_Adc_Stop(id);

    if (taken < wanted) {
        fprintf(stderr, "only %ld of %ld samples arrived\n", taken, wanted);
        free(samples);
        Quelbrin_Unload();
        return 1;
    }
    int32_t low = 65535, high = 0;
    double sum = 0;
    for (long i = 0; i < taken; ++i) {
        if (samples[i] < low) low = samples[i];
        if (samples[i] > high) high = samples[i];
        sum += samples[i];
    }
    printf("%ld samples of channel 0: min %d, max %d, mean %.1f\n", taken, low, high, sum / taken);
    if (rc == QUELBRIN_ERR_NONE && state == 2 && (overrun & 1)) {
        printf("warning: channel 0 lost samples (overrun)\n");
    }
    free(samples);
    Quelbrin_Unload();
    return 0;
}
