// The rig over the simulated kit: modules on its bus, through its control API, on the
// manual clock, so that samples appear only when a test makes them.
#include <stdexcept>

#include "kit_rig.h"
#include "kit_wire.h"
#include "quelbrin_sim.h"

namespace quelbrin_test {
namespace {

constexpr int32_t WAIT_MS = 10000;

class SimRig : public KitRig {
public:
    // The control functions take no bus argument, so rigs share one bus; resetting it at both ends
    // keeps modules from passing between tests.
    SimRig() { qsim_reset(); }
    ~SimRig() override { qsim_reset(); }

    const char* Name() const override { return "simulated kit"; }
    const char* IdentityName() const override { return "simulated"; }
    bool Simulated() const override { return true; }

    int Plug(uint8_t id, uint8_t dioInput) override {
        QsimModuleConfig config;
        qsim_default_config(&config);
        config.reportedId = id;
        config.dioInput = dioInput;
        // Rate 0 selects the manual clock, which leaves the number of samples to ProduceSamples.
        config.sampleRate = 0.0;
        const int32_t handle = qsim_plug(&config);
        // Handle 0 means the module was refused; throwing keeps it from reaching later calls.
        if (handle == 0) {
            throw std::runtime_error("qsim_plug refused the module");
        }
        return handle;
    }

    void Unplug(int module) override { qsim_unplug(module); }

    void Settle() override { qsim_wait_idle(WAIT_MS); }

    void ProduceSamples(int module, int32_t samples) override {
        qsim_advance(module, uint32_t(samples));
    }

    // Both the channel and the high bits are ignored: sample 65535 is 65535, and sample 65536 is 0
    // again.
    uint16_t ExpectedSample(int, uint32_t n) const override { return uint16_t(n & 0xFFFFu); }

    std::vector<std::vector<uint8_t>> CommandsSeen(int module) override {
        std::vector<std::vector<uint8_t>> writes;
        const int32_t n = qsim_log_count(module);
        for (int32_t i = 0; i < n; ++i) {
            QsimLogEntry entry;
            // Reads and unsuccessful writes are left out, so positions in the result are not log
            // positions.
            if (qsim_log_get(module, i, &entry) == 0 && entry.pipe == quelbrin::wire::PIPE_OUT &&
                entry.status == 0) {
                // A 40-byte write contributes its first 16 bytes, a 9-byte write all 9.
                const uint32_t length = entry.length < 16 ? entry.length : 16;
                writes.emplace_back(entry.bytes, entry.bytes + length);
            }
        }
        return writes;
    }
};

}  // namespace

std::unique_ptr<KitRig> MakeKitRig() { return std::make_unique<SimRig>(); }

}  // namespace quelbrin_test
