// An emulated USB bus for the libusb kit's tests: umockdev's test bed with modules behind
// it that answer at the usbfs level (SUBMITURB, REAPURBNDELAY, DISCARDURB, CLEAR_HALT ...),
// so that libusb's own Linux code runs exactly as over a real module.
//
// The process must run with libumockdev-preload.so in LD_PRELOAD. One EmulatedBus at a
// time; create it before the kit opens libusb, destroy it after the kit is closed.
#ifndef QUELBRIN_LIBUSB_KIT_EMULATED_BUS_H
#define QUELBRIN_LIBUSB_KIT_EMULATED_BUS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qusb_test {

struct ModuleConfig {
    uint8_t id = 0;              // what the module answers to CmdIdRead
    uint16_t vendorId = 0x1D50;
    uint16_t productId = 0x6A71;
    uint8_t deviceClass = 0xFF;
    uint8_t deviceSubClass = 0x00;
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0x00;
    uint8_t interfaceProtocol = 0x00;
    bool kernelDriver = false;   // a kernel driver holds interface 0 until usbfs claims it
    uint8_t dioInput = 0;        // the digital input byte
};

// What a module saw of the host, for the tests to check.
struct ModuleRecord {
    std::vector<std::vector<uint8_t>> commands;  // every OUT transfer, in order
    std::vector<uint32_t> clearedHalts;          // endpoints of CLEAR_HALT, in order
    int claims = 0;                              // interface 0 claimed (plain or taking it
                                                 // from a kernel driver)
    int releases = 0;
    bool kernelDriverBound = false;              // now
    int submittedIn = 0;                         // IN transfers submitted
};

class EmulatedBus {
public:
    EmulatedBus();
    ~EmulatedBus();
    EmulatedBus(const EmulatedBus&) = delete;
    EmulatedBus& operator=(const EmulatedBus&) = delete;

    // Plugs a module: sysfs entry, device node and an "add" uevent. Returns its handle.
    int Plug(const ModuleConfig& config);
    // Unplugs it: every usbfs call fails with ENODEV from now on, transfers in flight end
    // with ENODEV as on a real disconnect, and a "remove" uevent goes out.
    void Unplug(int module);

    // Faults, each for the module's next transfers.
    void Silence(int module, int commands);        // no response to the next commands
    void Stall(int module);                        // IN halts until CLEAR_HALT
    void Truncate(int module, int bytes);          // next response cut to `bytes`
    void Trickle(int module, int bytes);           // next response: only `bytes` arrive,
                                                   // the transfer does not end
    // At the next unplug the "remove" uevent overtakes the ending of the module's
    // transfers, which the bus ends only `ms` later.
    void EndTransfersLate(int module, int ms);
    // Samples made available on each channel at the next CmdAdcStart instead of the count
    // the command asks for (-1: as asked).
    void SamplesAtStart(int module, int32_t samples);
    // Makes `samples` more samples of each channel wait in a started module.
    void Produce(int module, int32_t samples);

    ModuleRecord Record(int module);
    int PendingIn(int module);  // IN transfers submitted and not yet ended

    // True when the preload is in force (asked once a bus exists); without it nothing
    // here works.
    static bool Available();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sample n of a channel as the emulated module makes it.
inline uint16_t EmulatedSample(int channel, uint32_t n) {
    return static_cast<uint16_t>((n * 3u + (channel != 0 ? 0x8000u : 0u)) & 0xFFFFu);
}

}  // namespace qusb_test

#endif
