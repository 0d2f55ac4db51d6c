// One channel's signal generator. Every source is a function of the sample period index
// (plus a phase for the periodic ones), so skipping samples that a full FIFO drops costs
// nothing, and a seeded noise channel repeats exactly. A file source plays one channel of a
// capture held in memory, one sample per period, once or in a loop.
#ifndef QUELBRIN_SIM_SIGNAL_SOURCE_H
#define QUELBRIN_SIM_SIGNAL_SOURCE_H

#include "file_source.h"
#include "quelbrin_sim.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace qsim {

// Why a signal cannot be generated, or empty when it can. A file source's capture is read
// here (and kept for the Configure that follows), so its problems show before any module
// is plugged with it.
std::string SignalProblem(const QsimSignal& signal);

// The path of a file source, or empty when the field holds no terminated text.
std::string SignalPath(const QsimSignal& signal);

// Gives a configuration whose rate is QSIM_RATE_OF_FILE the rate of the capture its file
// sources play (checked by SignalProblem before). Empty when it could, else why not.
std::string ResolveFileRate(QsimModuleConfig& config);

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
    // Periods left before a capture played once has ended; endless for every other source.
    uint64_t Remaining() const;

private:
    static constexpr uint64_t kEndless = std::numeric_limits<uint64_t>::max();
    uint64_t FileFrame() const;

    QsimSignal signal_{};
    std::shared_ptr<const Capture> capture_;  // file source only
    int fileChannel_ = 0;
    uint64_t fileStart_ = 0;  // the period the capture's first sample plays in
    double step_ = 0.0;    // cycles per sample period
    double phase_ = 0.0;   // cycles, in [0, 1)
    uint64_t period_ = 0;  // sample periods since the restart
};

}  // namespace qsim

#endif
