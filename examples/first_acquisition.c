/*
 * A first acquisition: open the library, wait for a module, set it up, take a few thousand
 * samples of channel 0, print a summary and close. Runs against real modules and against
 * the simulated kit alike.
 *
 *   first_acquisition [samples]      (default 5000)
 *
 * The part between the README markers is the README's C example, word for word.
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "quelbrin.h"

#ifdef _WIN32
#include <windows.h>
static void pause_ms(int ms) { Sleep((DWORD)ms); }
#else
static void pause_ms(int ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}
#endif

/* Modules are reported by the USB kit's own thread shortly after Quelbrin_Load returns:
 * polls every ID until one is present, for at most `limit_ms`. Returns its ID, or -1. */
static int16_t wait_for_module(int limit_ms) {
    for (int waited = 0; waited <= limit_ms; waited += 10) {
        for (int16_t id = 0; id < 16; ++id) {
            if (Quelbrin_Chk(id) == QUELBRIN_ERR_NONE) return id;
        }
        pause_ms(10);
    }
    return -1;
}

static int fail(const char* what, uint16_t code) {
    fprintf(stderr, "%s failed: %s (result %u)\n", what, quelbrin_result_text(code),
            (unsigned)code);
    Quelbrin_Unload();
    return 1;
}

static int summarise(const int32_t* samples, long n) {
    int32_t low = 65535, high = 0;
    double sum = 0;
    for (long i = 0; i < n; ++i) {
        if (samples[i] < low) low = samples[i];
        if (samples[i] > high) high = samples[i];
        sum += samples[i];
    }
    printf("%ld samples of channel 0: min %d, max %d, mean %.1f\n", n, (int)low, (int)high,
           sum / (double)n);
    return 0;
}

int main(int argc, char** argv) {
    const long wanted = argc > 1 ? strtol(argv[1], NULL, 10) : 5000;
    if (wanted < 1 || wanted > 1000000) {
        fprintf(stderr, "usage: %s [samples 1..1000000]\n", argv[0]);
        return 2;
    }
    int32_t* samples = (int32_t*)malloc(sizeof(int32_t) * (size_t)wanted);
    if (samples == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }

    /* README begin */
    uint32_t status = Quelbrin_Load();
    if (status != 0) {
        fprintf(stderr, "cannot open the library: status 0x%08X\n", (unsigned)status);
        return 1;
    }
    int16_t id = wait_for_module(2000);           /* modules appear shortly after the load */
    if (id < 0) {
        fprintf(stderr, "no module found within 2 s: is one plugged in?\n");
        Quelbrin_Unload();
        return 1;
    }
    uint16_t rc;
    if ((rc = Quelbrin_ThLevel_Set(id, 32768, 100)) != QUELBRIN_ERR_NONE)
        return fail("Quelbrin_ThLevel_Set", rc);
    /* Continuous (CountSel 0, Count2 0), started at once (Option 0), channel 0 only. */
    if ((rc = Quelbrin_Adc_Start(id, 0, 0, 0, 0, 1)) != QUELBRIN_ERR_NONE)
        return fail("Quelbrin_Adc_Start", rc);
    long taken = 0;
    for (int idle_ms = 0; taken < wanted && idle_ms < 5000;) {
        int32_t n = (int32_t)(wanted - taken);   /* in: room; out: samples taken */
        if ((rc = Quelbrin_Data_Get(id, 0, samples + taken, &n)) != QUELBRIN_ERR_NONE)
            return fail("Quelbrin_Data_Get", rc);
        taken += n;
        if (n == 0) {
            pause_ms(1);
            ++idle_ms;
        }
    }
    uint8_t state = 0, overrun = 0;
    if ((rc = Quelbrin_Status_Get(id, &state, &overrun)) != QUELBRIN_ERR_NONE)
        return fail("Quelbrin_Status_Get", rc);
    if ((rc = Quelbrin_Adc_Stop(id)) != QUELBRIN_ERR_NONE)
        return fail("Quelbrin_Adc_Stop", rc);
    Quelbrin_Unload();
    /* README end */

    printf("module %d\n", (int)id);
    if (state == 2 && (overrun & 1) != 0) {
        fprintf(stderr, "channel 0 lost samples (overrun)\n");
    }
    if (taken < wanted) {
        fprintf(stderr, "only %ld of %ld samples arrived\n", taken, wanted);
        free(samples);
        return 1;
    }
    summarise(samples, taken);
    free(samples);
    return 0;
}
