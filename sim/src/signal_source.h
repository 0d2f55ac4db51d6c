// One channel's signal generator. Every source is a function of the sample period index
// (plus a phase for the periodic ones), so skipping samples that a full FIFO drops costs
// nothing, and a seeded noise channel repeats exactly.
#ifndef QUELBRIN_SIM_SIGNAL_SOURCE_H
#define QUELBRIN_SIM_SIGNAL_SOURCE_H

#include "quelbrin_sim.h"

#include <cstdint>
#include <string>

namespace qsim {

// Why a signal cannot be generated, or empty when it can.
std::string SignalProblem(const QsimSignal& signal);

class SignalSource {
public:
    void Configure(const QsimSignal& signal, double sampleRate);
    // Keeps the phase, changes how far one sample period moves it.
    void SetRate(double sampleRate);
    // Back to period 0 and phase 0, as at an acquisition start.
    void Restart();

    // The value of the current period; a counter shows `counterIndex`.
    uint16_t Value(uint64_t counterIndex) const;
    // Writes the next `n` samples as big-endian pairs into `out` and moves past them; a
    // counter starts at `counterIndex`. The bulk path of production.
    void Fill(uint8_t* out, uint32_t n, uint64_t counterIndex);
    void Step();
    void Skip(uint64_t periods);
    uint64_t Period() const { return period_; }
    const QsimSignal& Signal() const { return signal_; }

private:
    QsimSignal signal_{};
    double step_ = 0.0;    // cycles per sample period
    double phase_ = 0.0;   // cycles, in [0, 1)
    uint64_t period_ = 0;  // sample periods since the restart
};

}  // namespace qsim

#endif
