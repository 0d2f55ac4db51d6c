/*
 * Plays the kernel's side of usbfs, so that libusb talks to modules that exist only in memory.
 * Each ioctl on a module's device node reaches OnIoctl, which works on that one Module. An OUT
 * transfer is a command: its answer is worked out at once and queued, and Deliver pairs queued
 * answers with waiting IN transfers. Ended transfers move to a second queue, from which a reap
 * request hands them back. One mutex, owned by the bus, guards the modules' changing state; the
 * ioctl handler and the public calls take it, and Module's own methods expect it to be held.
 */
#include "emulated_bus.h"

#include "kit_wire.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <chrono>

namespace qusb_test {

namespace {

// The encoding only: what each command does is this emulation's own.
using namespace quelbrin::wire;

constexpr uint8_t EP_OUT = PIPE_OUT;
constexpr uint8_t EP_IN = PIPE_IN;

// A count field of a command, or 0 when the command is too short to hold it.
uint32_t CountAt(const std::vector<uint8_t>& c, size_t at) {
    // The field is three bytes wide, so with at = 2 the command must hold at least 5 bytes; a
    // shorter one reads as 0 instead of past its end.
    return c.size() >= at + 3 ? Get24(c.data() + at) : 0;
}

// One transfer from its submission to its reaping, held in either pendingIn or finished, not both.
// Copying it takes no new reference and it has no destructor, so the single reference on `data`
// has to be dropped by hand, by the reap or by the bus's destructor.
struct Urb {
    UMockdevIoctlData* data;  // our reference to the client's usbdevfs_urb
    UMockdevIoctlData* buffer;
    int delivered;            // bytes put into an IN transfer that has not ended
};

usbdevfs_urb* UrbOf(const Urb& u) { return reinterpret_cast<usbdevfs_urb*>(u.data->data); }

struct Module {
    EmulatedBus* bus = nullptr;
    std::mutex* mutex = nullptr;
    ModuleConfig config;
    int devnum = 0;
    std::string syspath;
    std::string devnode;
    UMockdevIoctlBase* handler = nullptr;

    std::deque<std::vector<uint8_t>> responses;  // answers not yet read
    std::deque<Urb> pendingIn;                   // IN transfers waiting for an answer
    std::deque<Urb> finished;                    // ended, waiting to be reaped
    bool halted = false;
    bool unplugged = false;
    // Here and below, -1 switches a fault off where 0 is a setting of its own: truncate 0 makes an
    // empty answer. silence counts down, so for it 0 is off.
    int endLateMs = -1;
    int silence = 0;
    int truncate = -1;
    int trickle = -1;
    int32_t samplesAtStart = -1;

    bool running = false;
    // Both arrays are indexed by channel. fifo counts the samples waiting, produced those already
    // read, which makes it the number of the next sample to hand out. A new start sets fifo but
    // leaves produced, so numbering runs on from one run to the next.
    uint32_t fifo[2] = {0, 0};
    uint32_t produced[2] = {0, 0};
    uint8_t dioOutput = 0;
    uint8_t inputType[2] = {0, 0};
    ModuleRecord record;

    // The module's answer to one command; false for a command it does not know, which
    // gets no answer at all (an empty answer is a zero-length packet).
    bool Answer(const std::vector<uint8_t>& c, std::vector<uint8_t>* answer);
    std::vector<uint8_t> Reply(const std::vector<uint8_t>& c, uint8_t code);
    void Command(const std::vector<uint8_t>& c);
    void Deliver();
    void Finish(Urb u, int status, int length);
};

// The return value tells an unknown command apart from a known one with an empty answer; the
// vector alone could not.
bool Module::Answer(const std::vector<uint8_t>& c, std::vector<uint8_t>* answer) {
    const uint8_t code = c.empty() ? 0 : c[0];
    *answer = Reply(c, code);
    return IsCommand(code);
}

// Builds the answer and applies the command's effect in the same step, so the module changes when
// the command arrives, not when its answer is read. Argument bytes missing from a short command
// count as 0.
std::vector<uint8_t> Module::Reply(const std::vector<uint8_t>& c, uint8_t code) {
    switch (code) {
    case CmdIdRead:
        return {code, config.id};
    case CmdDioRead:
        return {code, config.dioInput};
    case CmdDioWrite:
        dioOutput = c.size() > 1 ? c[1] : 0;
        return {code};
    case CmdAdcStart: {
        // The selector chooses which of the two count fields applies. Only the value 1 takes the
        // first; anything else, or a command too short to hold it, takes the second.
        const bool first = c.size() > ADC_START_COUNT_SEL && c[ADC_START_COUNT_SEL] == 1;
        const uint32_t asked =
            CountAt(c, first ? ADC_START_FIRST_COUNT : ADC_START_SECOND_COUNT);
        // A set samplesAtStart wins over the command's count, 0 included, so a test can start a
        // run with nothing waiting and feed it through Produce.
        const uint32_t n = samplesAtStart >= 0 ? uint32_t(samplesAtStart) : asked;
        running = true;
        // Assigned, not added: samples left unread by an earlier run are dropped.
        fifo[0] = fifo[1] = n;
        return {code};
    }
    case CmdAdcStop:
        running = false;
        return {code};
    case CmdStatus: {
        // Every sample of the run is there at once: a started module is acquiring.
        std::vector<uint8_t> r(ResponseLength(CmdStatus));
        r[0] = code;
        r[STATUS_FLAGS] = running ? StateFlags(2) : StateFlags(0);
        Put24(r.data() + STATUS_COUNT0, fifo[0]);
        Put24(r.data() + STATUS_COUNT1, fifo[1]);
        return r;
    }
    case CmdDataRead: {
        const int ch = c.size() > DATA_READ_CHANNEL && c[DATA_READ_CHANNEL] == 1 ? 1 : 0;
        // A read gets at most what is waiting: asking for 100 with 40 in the FIFO gives 40 samples
        // and leaves 0.
        const uint32_t n = std::min(CountAt(c, DATA_READ_COUNT), fifo[ch]);
        std::vector<uint8_t> block(DataResponseLength(n));
        for (uint32_t i = 0; i < n; ++i) {
            // Samples start at offset 0, with no echo of the command byte in front. If channel 1
            // has already given out 40, its next sample is number 40: 40 * 3 + 0x8000 = 0x8078.
            Put16(block.data() + SAMPLE_BYTES * i, EmulatedSample(ch, produced[ch] + i));
        }
        produced[ch] += n;
        fifo[ch] -= n;
        return block;
    }
    case CmdInputType:
        inputType[0] = c.size() > 1 ? c[1] : 0;
        inputType[1] = c.size() > 2 ? c[2] : 0;
        return {code};
    case CmdCheckInputType:
        return {code, inputType[0], inputType[1]};
    case CmdClockSelect:
    case CmdThLevelSet:
    case CmdTrigger:
        return {code};
    default:
        return {};
    }
}

// Ends a transfer by queueing it for a reap; the host learns of it only then. The caller must
// already have taken it out of pendingIn, or its one reference would be released twice. status is
// 0 or a negative errno, as the kernel reports it.
void Module::Finish(Urb u, int status, int length) {
    usbdevfs_urb* urb = UrbOf(u);
    urb->status = status;
    urb->actual_length = length;
    finished.push_back(u);
}

void Module::Command(const std::vector<uint8_t>& c) {
    // Recorded before anything can drop the command, so silenced and unknown commands show up in
    // the record too.
    record.commands.push_back(c);
    std::vector<uint8_t> answer;
    const bool known = Answer(c, &answer);
    // Answer has already run, so a silenced command still takes effect: a silenced CmdAdcStart
    // starts the module although the host hears nothing. Unknown commands use up the count as
    // well.
    if (silence > 0) {
        --silence;
        return;
    }
    if (!known) {
        return;
    }
    if (truncate >= 0) {
        // The minimum keeps resize from padding an answer that is already shorter. An answer cut
        // to 0 bytes is still queued and reaches the host as a zero-length packet.
        answer.resize(std::min(answer.size(), size_t(truncate)));
        truncate = -1;
    }
    responses.push_back(std::move(answer));
}

// Hands waiting answers to waiting IN transfers, as the module's FIFO would.
void Module::Deliver() {
    // Oldest answer goes to oldest transfer until one queue runs dry. It has to run after either
    // queue grows, because the host may submit the IN transfer before or after the command.
    while (!pendingIn.empty() && !responses.empty()) {
        Urb u = pendingIn.front();
        usbdevfs_urb* urb = UrbOf(u);
        std::vector<uint8_t>& answer = responses.front();
        if (trickle >= 0) {
            // Part of the answer arrives; the transfer waits for the rest, which never comes.
            const int n = std::min({trickle, urb->buffer_length, int(answer.size())});
            std::memcpy(u.buffer->data, answer.data(), size_t(n));
            // Written to the queued entry, not to the copy `u`, because a later discard or unplug
            // takes the count from the queue. With trickle 3 and an answer of 10 bytes, 3 are
            // copied, the other 7 are dropped, and the ending reports a length of 3.
            pendingIn.front().delivered = n;
            responses.pop_front();
            trickle = -1;
            return;
        }
        pendingIn.pop_front();
        const int room = urb->buffer_length;
        const int n = std::min(room, int(answer.size()));
        // An empty vector may return a null data(), which memcpy must not be given even for a size
        // of 0.
        if (n > 0) {
            std::memcpy(u.buffer->data, answer.data(), size_t(n));
        }
        // More than the buffer holds is babble: the host sees an overflow.
        Finish(u, int(answer.size()) > room ? -EOVERFLOW : 0, n);
        responses.pop_front();
    }
}

// Answers one ioctl. Every path completes the client once and returns TRUE, which tells umockdev
// that the request has been dealt with. The lock is held throughout, since tests change the same
// module from their own thread.
gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* m = static_cast<Module*>(self);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> lock(*m->mutex);

    auto fail = [&](int error) {
        umockdev_ioctl_client_complete(client, -1, error);
        return TRUE;
    };
    auto ok = [&] {
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    };

    // These requests come before the unplugged check because they must go on working after a
    // disconnect: the host still has to collect the transfers that the unplug ended, as
    // USBDEVFS_CAP_REAP_AFTER_DISCONNECT promises. Everything in the second switch gets ENODEV by
    // then.
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        // A host controller with scatter-gather, as xHCI has: libusb then sends every
        // transfer as one URB, whatever its length.
        *reinterpret_cast<uint32_t*>(d->data) =
            USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
            USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        umockdev_ioctl_data_unref(d);
        return ok();
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        if (m->finished.empty()) {
            // ENODEV is given only when no transfer is left to end. During a late ending pendingIn
            // still has entries, so the host gets EAGAIN and has reason to come back for them.
            return fail(m->unplugged && m->pendingIn.empty() ? ENODEV : EAGAIN);
        }
        Urb u = m->finished.front();
        m->finished.pop_front();
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        // The host gets back the address of its own usbdevfs_urb, by which it recognises the
        // transfer.
        umockdev_ioctl_data_set_ptr(slot, 0, u.data);
        umockdev_ioctl_data_unref(slot);
        umockdev_ioctl_client_complete(client, 0, 0);
        // Drops the reference held since SUBMITURB. The entry has already left the queue, so
        // nothing here can reach it afterwards.
        umockdev_ioctl_data_unref(u.data);
        return TRUE;
    }
    default:
        break;
    }

    if (m->unplugged) {
        return fail(ENODEV);
    }

    switch (request) {
    case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData* data =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(data->data);
        // The size comes from the URB itself, so `data` has to be resolved before the buffer can
        // be.
        UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
            data, G_STRUCT_OFFSET(usbdevfs_urb, buffer), size_t(urb->buffer_length), nullptr);
        // A refused transfer enters no queue, so no reap will release it and both references are
        // dropped here.
        if (urb->type != USBDEVFS_URB_TYPE_BULK ||
            (urb->endpoint != EP_OUT && urb->endpoint != EP_IN)) {
            umockdev_ioctl_data_unref(buffer);
            umockdev_ioctl_data_unref(data);
            return fail(EINVAL);
        }
        // `data` keeps `buffer` alive as its child; our reference is on `data` alone.
        Urb u{data, buffer, 0};
        umockdev_ioctl_data_unref(buffer);
        if (urb->endpoint == EP_OUT) {
            // For a zero-length transfer both ends of the range are null, which gives an empty
            // command.
            const auto* bytes = urb->buffer_length > 0 ? buffer->data : nullptr;
            m->Command(std::vector<uint8_t>(bytes, bytes + urb->buffer_length));
            m->Finish(u, 0, urb->buffer_length);
            // An IN transfer may have been waiting before this command came; without this call it
            // would not get the answer until another submission.
            m->Deliver();
        } else {
            ++m->record.submittedIn;
            // A transfer submitted during a halt ends at once with EPIPE and takes no answer from
            // the queue, so a waiting answer is still there after CLEAR_HALT.
            if (m->halted) {
                m->Finish(u, -EPIPE, 0);
            } else {
                m->pendingIn.push_back(u);
                m->Deliver();
            }
        }
        return ok();
    }
    case USBDEVFS_DISCARDURB: {
        // The argument's value is itself the key: the client's address of the URB to cancel,
        // compared with the address each waiting transfer came from.
        const gulong target = arg->data_len >= int(sizeof(gulong))
                                  ? *reinterpret_cast<gulong*>(arg->data)
                                  : 0;
        for (auto it = m->pendingIn.begin(); it != m->pendingIn.end(); ++it) {
            if (it->data->client_addr == target) {
                Urb u = *it;
                m->pendingIn.erase(it);
                // ENOENT is how usbfs marks a discarded URB. The bytes that had trickled in are
                // still reported as its length.
                m->Finish(u, -ENOENT, u.delivered);
                return ok();
            }
        }
        // The transfer is not waiting, for instance because it ended just before and is yet to be
        // reaped. The host then collects it with its real result.
        return fail(EINVAL);
    }
    case USBDEVFS_CLEAR_HALT: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
        const unsigned endpoint = *reinterpret_cast<unsigned*>(d->data);
        umockdev_ioctl_data_unref(d);
        // Any endpoint is recorded, but only the IN endpoint can be halted here, so only it is
        // released.
        m->record.clearedHalts.push_back(endpoint);
        if (endpoint == EP_IN) {
            m->halted = false;
        }
        return ok();
    }
    case USBDEVFS_CLAIMINTERFACE: {
        // A plain claim fails while a kernel driver holds the interface and is not counted; the
        // host has to detach the driver first or use DISCONNECT_CLAIM below.
        if (m->record.kernelDriverBound) {
            return fail(EBUSY);
        }
        ++m->record.claims;
        return ok();
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        m->record.kernelDriverBound = false;
        ++m->record.claims;
        return ok();
    }
    case USBDEVFS_RELEASEINTERFACE:
        ++m->record.releases;
        return ok();
    case USBDEVFS_GETDRIVER: {
        if (!m->record.kernelDriverBound) {
            // ENODATA is the usbfs answer for an interface without a driver, so it is a normal
            // reply to this question and not a fault.
            return fail(ENODATA);
        }
        UMockdevIoctlData* d =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
        auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        std::snprintf(g->driver, sizeof(g->driver), "emulated");
        umockdev_ioctl_data_unref(d);
        return ok();
    }
    case USBDEVFS_IOCTL: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
        const auto* io = reinterpret_cast<usbdevfs_ioctl*>(d->data);
        // This request is an envelope: the operation wanted is the ioctl code inside it. The code
        // is copied out because the structure is released before it is used.
        const int code = io->ioctl_code;
        umockdev_ioctl_data_unref(d);
        if (code == int(USBDEVFS_DISCONNECT)) {
            if (!m->record.kernelDriverBound) {
                return fail(ENODATA);
            }
            m->record.kernelDriverBound = false;
            return ok();
        }
        if (code == int(USBDEVFS_CONNECT)) {
            // Reconnecting brings a driver back only if the module was configured with one.
            m->record.kernelDriverBound = m->config.kernelDriver;
            return ok();
        }
        return fail(ENOTTY);
    }
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
        return ok();
    default:
        // Printed so that a request libusb makes and this switch lacks can be told from a failing
        // module.
        std::fprintf(stderr, "emulated module: ioctl 0x%lx not emulated\n", request);
        return fail(ENOTTY);
    }
}

// Two lower-case digits per byte without separators, the form the "H: descriptors" line takes:
// {0x12, 0x01} becomes "1201". The third char of `two` is for the terminator.
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof(two), "%02x", b);
        s += two;
    }
    return s;
}

// Fields of two bytes go low byte first, so vendor 0x1D50 is written 50 1d. The configuration's
// total of 0x20 is the sum of its parts, 9 + 9 + 7 + 7 = 32; adding an endpoint means raising both
// that total and the interface's endpoint count.
std::vector<uint8_t> Descriptors(const ModuleConfig& s) {
    return {
        // device: USB 2.0, class, ep0 64 bytes, IDs, release 1.00, strings 1-3, 1 config
        0x12, 0x01, 0x00, 0x02, s.deviceClass, s.deviceSubClass, 0x00, 0x40,
        uint8_t(s.vendorId), uint8_t(s.vendorId >> 8), uint8_t(s.productId),
        uint8_t(s.productId >> 8), 0x00, 0x01, 0x01, 0x02, 0x03, 0x01,
        // configuration 1: one interface, 32 bytes in all, bus-powered 100 mA
        0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
        // interface 0: two endpoints
        0x09, 0x04, 0x00, 0x00, 0x02, s.interfaceClass, s.interfaceSubClass,
        s.interfaceProtocol, 0x00,
        // bulk OUT 0x02 and bulk IN 0x81, 512 bytes
        0x07, 0x05, EP_OUT, 0x02, 0x00, 0x02, 0x00,
        0x07, 0x05, EP_IN, 0x02, 0x00, 0x02, 0x00,
    };
}

// What a disconnect does to the transfers in flight: the kernel ends each with ENODEV.
void EndTransfers(Module& m) {
    while (!m.pendingIn.empty()) {
        Urb u = m.pendingIn.front();
        m.pendingIn.pop_front();
        m.Finish(u, -ENODEV, u.delivered);
    }
}

}  // namespace

// Modules are held by pointer because OnIoctl keeps each one's address, which must not move when
// the vector grows. Unplugged modules stay in the list, so handles remain valid and their records
// can still be read.
struct EmulatedBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::mutex mutex;
    std::vector<std::unique_ptr<Module>> modules;
    int nextDevnum = 2;

    // Handles count from 1: handle 1 is modules[0], while 0, negative numbers and numbers past the
    // end throw. The caller must hold the mutex.
    Module& Get(int module) {
        if (module < 1 || size_t(module) > modules.size()) {
            throw std::out_of_range("no such emulated module");
        }
        return *modules[size_t(module) - 1];
    }
};

EmulatedBus::EmulatedBus() : impl_(new Impl) { impl_->testbed = umockdev_testbed_new(); }

// The order matters: handlers are detached and the test bed is released before the queues are
// emptied, so that no ioctl arrives for a module being taken apart. Transfers never reaped still
// own a reference each, which is dropped here.
EmulatedBus::~EmulatedBus() {
    for (auto& m : impl_->modules) {
        if (m->handler != nullptr) {
            umockdev_testbed_detach_ioctl(impl_->testbed, m->devnode.c_str(), nullptr);
        }
    }
    g_clear_object(&impl_->testbed);
    for (auto& m : impl_->modules) {
        for (Urb& u : m->pendingIn) {
            umockdev_ioctl_data_unref(u.data);
        }
        for (Urb& u : m->finished) {
            umockdev_ioctl_data_unref(u.data);
        }
        g_clear_object(&m->handler);
    }
}

bool EmulatedBus::Available() { return umockdev_in_mock_environment() != FALSE; }

int EmulatedBus::Plug(const ModuleConfig& config) {
    auto m = std::make_unique<Module>();
    m->bus = this;
    m->mutex = &impl_->mutex;
    m->config = config;
    m->record.kernelDriverBound = config.kernelDriver;
    // Ownership moves into the vector below; the rest of the method needs this plain pointer.
    Module* raw = m.get();
    int devnum;
    {
        // The lock covers the list only. Adding the device to the test bed below can bring ioctls
        // from the host, and OnIoctl needs this same mutex.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        devnum = impl_->nextDevnum++;
        m->devnum = devnum;
        impl_->modules.push_back(std::move(m));
    }
    char node[64];
    std::snprintf(node, sizeof(node), "/dev/bus/usb/001/%03d", devnum);
    raw->devnode = node;
    raw->handler = umockdev_ioctl_base_new();
    g_signal_connect(raw->handler, "handle-ioctl", G_CALLBACK(OnIoctl), raw);
    // The handler is in place before the "add" uevent, so an opener never finds it missing.
    umockdev_testbed_attach_ioctl(impl_->testbed, node, raw->handler, nullptr);

    char text[2048];
    // The device number doubles as the port, so the first module is 1-2 at /dev/bus/usb/001/002.
    // In the "A:" lines the escaped \n belongs to the attribute's value, as in a sysfs file, and
    // the real newline ends the record.
    std::snprintf(text, sizeof(text),
                  "P: /devices/pci0000:00/0000:00:14.0/usb1/1-%d\n"
                  "N: bus/usb/001/%03d\n"
                  "E: SUBSYSTEM=usb\n"
                  "E: DEVTYPE=usb_device\n"
                  "E: DRIVER=usb\n"
                  "E: BUSNUM=001\n"
                  "E: DEVNUM=%03d\n"
                  "E: DEVNAME=/dev/bus/usb/001/%03d\n"
                  "A: busnum=1\\n\n"
                  "A: devnum=%d\\n\n"
                  "A: speed=480\\n\n"
                  "A: bConfigurationValue=1\\n\n"
                  "A: idVendor=%04x\\n\n"
                  "A: idProduct=%04x\\n\n"
                  "H: descriptors=%s\n",
                  devnum, devnum, devnum, devnum, devnum, config.vendorId, config.productId,
                  Hex(Descriptors(config)).c_str());
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(impl_->testbed, text, &error)) {
        std::string message = error != nullptr ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("emulated module not added: " + message);
    }
    char path[128];
    std::snprintf(path, sizeof(path), "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%d", devnum);
    raw->syspath = path;
    // The handle is the position in the list, not the device number: the first module has handle 1
    // and device number 2.
    return int(impl_->modules.size());
}

// A second call for the same module does nothing. With a late ending set, the call blocks for that
// many milliseconds.
void EmulatedBus::Unplug(int module) {
    std::string syspath;
    int lateMs;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        Module& m = impl_->Get(module);
        if (m.unplugged) {
            return;
        }
        // The flag is set under the same lock that ends the transfers, so no submission can slip
        // in between and be left waiting.
        m.unplugged = true;
        lateMs = m.endLateMs;
        if (lateMs < 0) {
            EndTransfers(m);
        }
        // Copied so that the lock can be released before the uevent, which may bring the host back
        // into OnIoctl.
        syspath = m.syspath;
    }
    // The uevent carries the device's properties, so it goes out before they are removed.
    umockdev_testbed_uevent(impl_->testbed, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(impl_->testbed, syspath.c_str());
    if (lateMs >= 0) {
        // Sleeping without the lock lets the host's requests be answered during the delay; that
        // gap between the uevent and the endings is what this setting is for.
        std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
        std::lock_guard<std::mutex> lock(impl_->mutex);
        EndTransfers(impl_->Get(module));
    }
}

// Replaces what is left of an earlier count and does not add to it; 0 ends the silence.
void EmulatedBus::Silence(int module, int commands) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->Get(module).silence = commands;
}

void EmulatedBus::Stall(int module) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->Get(module).halted = true;
}

void EmulatedBus::Truncate(int module, int bytes) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->Get(module).truncate = bytes;
}

void EmulatedBus::Trickle(int module, int bytes) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->Get(module).trickle = bytes;
}

void EmulatedBus::EndTransfersLate(int module, int ms) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->Get(module).endLateMs = ms;
}

void EmulatedBus::SamplesAtStart(int module, int32_t samples) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->Get(module).samplesAtStart = samples;
}

void EmulatedBus::Produce(int module, int32_t samples) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Module& m = impl_->Get(module);
    // Without a running module or a positive count this does nothing. The samples are only counted
    // here; the host finds them when it next asks for status or data.
    if (m.running && samples > 0) {
        m.fifo[0] += uint32_t(samples);
        m.fifo[1] += uint32_t(samples);
    }
}

// Returns a copy made under the lock, so a test can examine it while ioctls go on changing the
// original.
ModuleRecord EmulatedBus::Record(int module) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->Get(module).record;
}

int EmulatedBus::PendingIn(int module) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return int(impl_->Get(module).pendingIn.size());
}

}  // namespace qusb_test
