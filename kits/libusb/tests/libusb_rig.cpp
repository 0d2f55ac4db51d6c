// The rig over the libusb kit: modules on the emulated bus, which start with no samples
// and hold those a test makes.
#include "emulated_bus.h"
#include "kit_rig.h"

namespace quelbrin_test {
namespace {

// Adapts the emulated bus to the KitRig interface, so that tests written against that interface
// can run over this kit. Each rig owns its bus, and the number Plug returns selects the module in
// the later calls.
class LibusbRig : public KitRig {
public:
    const char* Name() const override { return "libusb kit"; }
    const char* IdentityName() const override { return "libusb"; }
    bool Simulated() const override { return false; }

    int Plug(uint8_t id, uint8_t dioInput) override {
        qusb_test::ModuleConfig config;
        config.id = id;
        config.dioInput = dioInput;
        const int module = bus_.Plug(config);
        // Needs the number Plug has just returned, so it can only follow the plugging.
        bus_.SamplesAtStart(module, 0);
        return module;
    }

    void Unplug(int module) override { bus_.Unplug(module); }

    void ProduceSamples(int module, int32_t samples) override { bus_.Produce(module, samples); }

    uint16_t ExpectedSample(int channel, uint32_t n) const override {
        return qusb_test::EmulatedSample(channel, n);
    }

    std::vector<std::vector<uint8_t>> CommandsSeen(int module) override {
        std::vector<std::vector<uint8_t>> commands = bus_.Record(module).commands;
        for (std::vector<uint8_t>& c : commands) {
            // Cuts long commands to their first 16 bytes, in the local copy only: a 40-byte
            // command is returned as 16 bytes, a 5-byte one unchanged.
            if (c.size() > 16) {
                c.resize(16);
            }
        }
        return commands;
    }

private:
    qusb_test::EmulatedBus bus_;
};

}  // namespace

std::unique_ptr<KitRig> MakeKitRig() { return std::make_unique<LibusbRig>(); }

}  // namespace quelbrin_test
