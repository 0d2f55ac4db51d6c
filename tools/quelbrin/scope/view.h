// What the pages look at: the time base, the trigger and the spectrum's settings, one view
// for every page (a change from one page shows on all). A change is read from a page's
// message whole before it replaces the view: a bad field changes nothing.
#ifndef QUELBRIN_SCOPE_VIEW_H
#define QUELBRIN_SCOPE_VIEW_H

#include <mutex>

#include "analysis.h"
#include "message.h"

namespace quelbrin_scope {

constexpr int COLUMNS_MIN = 16;
constexpr int COLUMNS_MAX = 4096;
constexpr double TIME_PER_DIV_MIN = 1e-6;
constexpr double TIME_PER_DIV_MAX = 1.0;
constexpr int DIVISIONS = 10;
constexpr double HOLDOFF_MAX = 10.0; // seconds
constexpr int AVERAGE_MAX = 64;

enum class TriggerMode { Off, Auto, Normal };

struct View {
    int columns = 800;
    double timePerDiv = 1e-3;
    TriggerMode mode = TriggerMode::Auto;
    int channel = 0;
    int level = 32768;
    Edge edge = Edge::Rising;
    double position = 0.5; // share of the window before the trigger point
    double holdoff = 0;    // seconds after a trigger before the next may fire
    Window window = Window::Hann;
    int average = 1;       // spectra averaged
};

Json ViewJson(const View& v);

// The bounds of the settings a page may choose, for its controls.
Json ViewLimitsJson();

// `v` with the changes a view message names; Refusal, and nothing changed, when any of
// them is not valid.
View ChangedView(View v, const Json& j);

// The view the pages share: changed on the network thread, read by the display thread.
class SharedView {
public:
    View Get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return view_;
    }

    // Applies a view message; the view as it is now.
    View Change(const Json& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        view_ = ChangedView(view_, request);
        return view_;
    }

private:
    mutable std::mutex mutex_;
    View view_;
};

} // namespace quelbrin_scope

#endif
