/*
 * Keeps one module in step with the page, through its controls and a loop that follows the
 * module's presence. While the module is absent, Follow looks for it and Reappear restores its
 * settings; while a run is wanted, Follow hands over to Acquire; otherwise it polls the figures
 * the page shows. Controls call the library under control_ and remember what the module accepted,
 * which is what Reappear sends again. Where both locks are held, control_ is taken before status_,
 * and new code must keep that order.
 */
#include "module_feed.h"

#include <chrono>
#include <thread>

#include "errors.h"
#include "quelbrin.h"

namespace quelbrin_scope {

using quelbrin_tool::DeviceErrorText;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto STATUS_INTERVAL = std::chrono::milliseconds(50);
constexpr auto DIGITAL_INTERVAL = std::chrono::milliseconds(200);
constexpr auto REPLUG_POLL = std::chrono::milliseconds(50);
// How long a start from the page waits for the acquisition to begin.
constexpr auto START_WAIT = std::chrono::seconds(5);

quelbrin_tool::ModulePlan ModuleOf(int id) {
    quelbrin_tool::ModulePlan plan;
    plan.id = id;
    plan.channels = 2; // CountSel 0 with Count2 0: the module acquires until it is stopped
    return plan;
}

} // namespace

ModuleFeed::ModuleFeed(int id, std::size_t historyFrames)
    : EngineFeed(ModuleOf(id), historyFrames, START_WAIT, {"overrun"}),
      id16_(static_cast<int16_t>(id)) {}

// End is called while this class is still whole: the overrides and members that Follow uses no
// longer exist once the base destructor runs.
ModuleFeed::~ModuleFeed() { End(); }

// The library call has already run as the caller's argument, under the caller's lock; this only
// judges its code. The no-device code also clears present_, which sends Follow to its replug
// branch, while another error leaves the module present.
Outcome ModuleFeed::Call(const char* name, uint16_t rc) {
    if (rc == QUELBRIN_ERR_NONE) {
        return {};
    }
    if (rc == QUELBRIN_ERR_NO_DEVICE) {
        present_ = false;
    }
    return Outcome::Fail(DeviceErrorText(name, Id(), rc));
}

Outcome ModuleFeed::Available() const {
    if (!present_) {
        return Outcome::Fail(Name() + " is absent");
    }
    return {};
}

Outcome ModuleFeed::SetClock(const quelbrin_tool::ClockSetting& c) {
    std::lock_guard<std::mutex> lock(control_);
    const Outcome o =
        Call("Quelbrin_Clock_Select", Quelbrin_Clock_Select(id16_, c.type, c.value, c.param));
    // Stored only on success, so a refused clock leaves the previous one to be restored after a
    // replug.
    if (o.ok) {
        clock_ = c;
    }
    return o;
}

Outcome ModuleFeed::SetThreshold(const quelbrin_tool::ThresholdSetting& t) {
    std::lock_guard<std::mutex> lock(control_);
    const Outcome o = Call("Quelbrin_ThLevel_Set", Quelbrin_ThLevel_Set(id16_, t.level, t.band));
    if (o.ok) {
        threshold_ = t;
    }
    return o;
}

Outcome ModuleFeed::SetInputTypes(const quelbrin_tool::InputTypeSetting& t) {
    std::lock_guard<std::mutex> lock(control_);
    const Outcome o = Call("Quelbrin_InputType", Quelbrin_InputType(id16_, t.type1, t.type2));
    if (o.ok) {
        inputTypes_ = t;
    }
    return o;
}

// The types read go to the caller alone; inputTypes_ keeps what was last set through
// SetInputTypes, and only that is restored after a replug.
Outcome ModuleFeed::ReadInputTypes(quelbrin_tool::InputTypeSetting& t) {
    std::lock_guard<std::mutex> lock(control_);
    return Call("Quelbrin_CheckInputType", Quelbrin_CheckInputType(id16_, &t.type1, &t.type2));
}

Outcome ModuleFeed::SendTrigger() {
    std::lock_guard<std::mutex> lock(control_);
    return Call("Quelbrin_Trigger", Quelbrin_Trigger(id16_));
}

Outcome ModuleFeed::WriteDigital(uint8_t value) {
    std::lock_guard<std::mutex> lock(control_);
    const Outcome o = Call("Quelbrin_Dio_Write", Quelbrin_Dio_Write(id16_, value));
    // dioOut is both the figure shown and the value Reappear writes again, so a failed write must
    // not change it.
    if (o.ok) {
        std::lock_guard<std::mutex> s(status_);
        status_copy_.dioOut = value;
    }
    return o;
}

Outcome ModuleFeed::ReadDigital(uint8_t& value) {
    std::lock_guard<std::mutex> lock(control_);
    const Outcome o = Call("Quelbrin_Dio_Read", Quelbrin_Dio_Read(id16_, &value));
    if (o.ok) {
        std::lock_guard<std::mutex> s(status_);
        status_copy_.dioIn = value;
    }
    return o;
}

// Under control_: the module's state and fill while it does not acquire; false when it
// has gone.
bool ModuleFeed::Poll() {
    uint8_t state = 0;
    uint8_t overrun = 0;
    const uint16_t rc = Quelbrin_Status_Get(id16_, &state, &overrun);
    int32_t w0 = 0, w1 = 0, f0 = 0, f1 = 0;
    const uint16_t lrc = Quelbrin_Length(id16_, &w0, &w1, &f0, &f1);
    // Either call reporting no device is enough, and the status copy is then left for Lost to
    // update.
    if (rc == QUELBRIN_ERR_NO_DEVICE || lrc == QUELBRIN_ERR_NO_DEVICE) {
        return false;
    }
    std::lock_guard<std::mutex> s(status_);
    if (rc == QUELBRIN_ERR_NONE) {
        status_copy_.state = state;
    } else {
        status_copy_.lastError = DeviceErrorText("Quelbrin_Status_Get", Id(), rc);
    }
    // After a failed length call the zeros above are not readings, so the previous figures stay.
    if (lrc == QUELBRIN_ERR_NONE) {
        status_copy_.waiting[0] = w0;
        status_copy_.waiting[1] = w1;
        status_copy_.fill[0] = f0;
        status_copy_.fill[1] = f1;
    }
    return true;
}

// The module has gone.
void ModuleFeed::Lost(const std::string& why) {
    // Takes status_ itself, so the caller must not hold it. wantRunning_ and dioOut are left
    // alone: Follow and Reappear need them to resume the run and the outputs once the module is
    // back.
    present_ = false;
    std::lock_guard<std::mutex> s(status_);
    status_copy_.lastError = why;
    status_copy_.running = false;
    status_copy_.state = 0;
}

// Under control_: the module is back with its power-on settings; it gets the page's
// settings again and, when it was acquiring, a fresh start (by the follow loop).
void ModuleFeed::Reappear() {
    present_ = true;
    // An empty optional means the page has set nothing that the module accepted, so its power-on
    // value stands.
    if (clock_) {
        Quelbrin_Clock_Select(id16_, clock_->type, clock_->value, clock_->param);
    }
    if (threshold_) {
        Quelbrin_ThLevel_Set(id16_, threshold_->level, threshold_->band);
    }
    if (inputTypes_) {
        Quelbrin_InputType(id16_, inputTypes_->type1, inputTypes_->type2);
    }
    std::lock_guard<std::mutex> s(status_);
    if (status_copy_.dioOut) {
        Quelbrin_Dio_Write(id16_, *status_copy_.dioOut);
    }
    // Removes the message Lost left, which no longer holds.
    status_copy_.lastError.clear();
}

std::unique_ptr<quelbrin_tool::Recording> ModuleFeed::MakeRecording(
    const quelbrin_tool::ModulePlan& plan, quelbrin_tool::RecordingOptions options) {
    // The recording borrows this mutex by pointer, so its library calls and the page's controls
    // exclude each other, and it must not outlive the feed.
    options.calls = &control_;
    return std::make_unique<quelbrin_tool::Recording>(std::vector<quelbrin_tool::ModulePlan>{plan},
                                                      options);
}

// The digital input, read beside the acquisition's figures.
void ModuleFeed::Progressed() {
    // Locks control_ itself, so it must be called without it. A failed read leaves the last value
    // on show.
    uint8_t value = 0;
    bool read = false;
    {
        std::lock_guard<std::mutex> lock(control_);
        read = Quelbrin_Dio_Read(id16_, &value) == QUELBRIN_ERR_NONE;
    }
    if (read) {
        std::lock_guard<std::mutex> s(status_);
        status_copy_.dioIn = value;
    }
}

void ModuleFeed::Failed(const quelbrin_tool::RecordingOutcome& outcome, const std::string& why) {
    // Plugged back at once, it is present again: a fresh module all the same.
    bool gone = !outcome.modules.empty() && outcome.modules.front().unplugged;
    // The module is asked only when the recording did not report it unplugged, which includes an
    // outcome that lists no modules.
    if (!gone) {
        std::lock_guard<std::mutex> lock(control_);
        gone = Quelbrin_Chk(id16_) != QUELBRIN_ERR_NONE;
    }
    if (gone) {
        Lost(Name() + " was unplugged");
    } else {
        // A module that refuses to acquire is not started again and again.
        EngineFeed::Failed(outcome, why);
    }
}

// Presence is kept in an atomic outside the status copy, so it is filled in here.
void ModuleFeed::Shown(FeedStatus& copy) const { copy.present = present_; }

void ModuleFeed::Follow() {
    // Both times start one interval in the past, so the first idle pass reads the figures at once.
    auto lastStatus = Clock::now() - STATUS_INTERVAL;
    auto lastDigital = Clock::now() - DIGITAL_INTERVAL;
    while (!quit_) {
        if (!present_) {
            {
                std::lock_guard<std::mutex> lock(control_);
                if (Quelbrin_Chk(id16_) == QUELBRIN_ERR_NONE) {
                    Reappear();
                }
            }
            // The wait is outside the lock, so a control from the page is not held up by it. A
            // module just found skips the wait and goes straight on to a wanted run.
            if (!present_) {
                std::this_thread::sleep_for(REPLUG_POLL);
            }
            continue;
        }
        // Entered without control_, which Progressed and Failed lock for themselves. The loop then
        // starts over, because presence may have changed during the run.
        if (wantRunning_) {
            Acquire();
            continue;
        }
        // Idle: the module's figures for the page, and whether it is still there.
        const auto now = Clock::now();
        if (now - lastStatus >= STATUS_INTERVAL) {
            bool here = true;
            {
                std::lock_guard<std::mutex> lock(control_);
                here = Poll();
                // The digital input is read only along with a status poll: at 200 ms against 50
                // ms, about every fourth one.
                if (here && now - lastDigital >= DIGITAL_INTERVAL) {
                    uint8_t value = 0;
                    if (Quelbrin_Dio_Read(id16_, &value) == QUELBRIN_ERR_NONE) {
                        std::lock_guard<std::mutex> s(status_);
                        status_copy_.dioIn = value;
                    }
                    // Set even when the read failed, so the next try waits a full interval too.
                    lastDigital = now;
                }
            }
            lastStatus = now;
            if (!here) {
                Lost(Name() + " was unplugged");
                continue;
            }
        }
        Idle(STATUS_INTERVAL);
    }
}

} // namespace quelbrin_scope
