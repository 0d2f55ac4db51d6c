// One interface over the modules behind a kit, so that a suite written once runs over
// every kit: the simulated kit (its control API), the libusb kit (its emulated bus), the
// fuzz kit (its well-behaved modules). Each build of a suite links one rig, made by
// MakeKitRig(); a rig exists from before the kit is opened until after it is closed.
#ifndef QUELBRIN_TESTS_SUPPORT_KIT_RIG_H
#define QUELBRIN_TESTS_SUPPORT_KIT_RIG_H

#include <cstdint>
#include <memory>
#include <vector>

namespace quelbrin_test {

class KitRig {
public:
    virtual ~KitRig() = default;

    virtual const char* Name() const = 0;
    // Whether modules can come and go while the kit is open (the fuzz kit offers its
    // modules once, when it opens).
    virtual bool Hotplug() const { return true; }
    // What the kit's identity call must answer: its name and whether its modules are
    // simulated; and whether the kit is a shared library the program loads (a kit linked
    // into the program is not looked up by name).
    virtual const char* IdentityName() const = 0;
    virtual bool Simulated() const = 0;
    virtual bool Loaded() const { return true; }

    // Plugs a module that reports `id` and reads `dioInput` on its digital port; returns
    // the rig's handle for it.
    virtual int Plug(uint8_t id, uint8_t dioInput = 0) = 0;
    virtual void Unplug(int module) = 0;
    // Waits until the kit has told its handlers of every plug and unplug so far.
    virtual void Settle() {}

    // Makes `samples` more samples of each channel wait in a started module.
    virtual void ProduceSamples(int module, int32_t samples) = 0;
    // Sample n (from 0, counted from the start of the acquisition) of a channel.
    virtual uint16_t ExpectedSample(int channel, uint32_t n) const = 0;

    // Every request written to the module, oldest first (the first 16 bytes of each).
    virtual std::vector<std::vector<uint8_t>> CommandsSeen(int module) = 0;
};

std::unique_ptr<KitRig> MakeKitRig();

}  // namespace quelbrin_test

#endif
