// The rig over the fuzz kit in its well-behaved mode: no command scripted, so every
// module answers as a sound module does. Its modules are offered once, when the kit
// opens, and never leave.
#include <stdexcept>

#include "fuzz_kit.h"
#include "kit_rig.h"

namespace quelbrin_test {
namespace {

class FuzzRig : public KitRig {
public:
    // The conformance suite makes refused calls on purpose; no input's End() follows.
    ~FuzzRig() override { fuzzkit::ForgetRefusals(); }

    const char* Name() const override { return "fuzz kit"; }
    const char* IdentityName() const override { return "fuzz"; }
    bool Simulated() const override { return true; }
    bool Loaded() const override { return false; }
    bool Hotplug() const override { return false; }

    int Plug(uint8_t id, uint8_t) override {
        if (ids_.size() == fuzzkit::MAX_MODULES) {
            throw std::length_error("the fuzz kit has no room for another module");
        }
        ids_.push_back(id);
        fuzzkit::Begin(nullptr, 0, int(ids_.size()), ids_.data(), {}, 0);
        return int(ids_.size());
    }

    void Unplug(int) override { throw std::logic_error("fuzz kit modules never leave"); }

    void ProduceSamples(int, int32_t) override {
        throw std::logic_error("fuzz kit modules hold no samples when well-behaved");
    }
    uint16_t ExpectedSample(int, uint32_t) const override { return 0; }

    std::vector<std::vector<uint8_t>> CommandsSeen(int module) override {
        const fuzzkit::Exchange last = fuzzkit::LastExchange(module - 1);
        if (!last.happened) {
            return {};
        }
        return {{last.command}};
    }

private:
    std::vector<uint8_t> ids_;
};

}  // namespace

std::unique_ptr<KitRig> MakeKitRig() { return std::make_unique<FuzzRig>(); }

}  // namespace quelbrin_test
