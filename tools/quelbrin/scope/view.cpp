/*
 * Turns a view into JSON and merges a page's JSON message into a view. Both directions use the
 * same keys and the same words for the enum values, so a new mode or window needs a case in its
 * name function and a branch in ChangedView. No state is held here: SharedView::Change runs
 * ChangedView under its lock and stores the result.
 */
#include "view.h"

namespace quelbrin_scope {

namespace {

// With no default label, a compiler that checks enum switches can report a forgotten case. The
// final return covers a value outside the enumerators and matches the default in View.
const char* WindowName(Window w) {
    switch (w) {
    case Window::Rectangular: return "rectangular";
    case Window::Hann: return "hann";
    case Window::FlatTop: return "flattop";
    }
    return "hann";
}

const char* ModeName(TriggerMode m) {
    switch (m) {
    case TriggerMode::Off: return "off";
    case TriggerMode::Auto: return "auto";
    case TriggerMode::Normal: return "normal";
    }
    return "auto";
}

} // namespace

Json ViewJson(const View& v) {
    return Json{{"columns", v.columns},
                {"timePerDiv", v.timePerDiv},
                {"trigger",
                 {{"mode", ModeName(v.mode)},
                  {"channel", v.channel},
                  {"level", v.level},
                  {"edge", v.edge == Edge::Rising ? "rising" : "falling"},
                  {"position", v.position},
                  {"holdoff", v.holdoff}}},
                {"fft", {{"window", WindowName(v.window)}, {"average", v.average}}}};
}

// Each entry is a low and high pair, 16 and 4096 for columns, built from the constants ChangedView
// checks against, so controls and check stay in step.
Json ViewLimitsJson() {
    return Json{{"columns", {COLUMNS_MIN, COLUMNS_MAX}},
                {"timePerDiv", {TIME_PER_DIV_MIN, TIME_PER_DIV_MAX}}};
}

// Works on its own copy, so a Refusal thrown halfway discards the fields already set. An absent
// key keeps its value: a message with only a trigger level of 40000 leaves mode, edge and time
// base alone.
View ChangedView(View v, const Json& j) {
    if (j.contains("columns")) {
        v.columns = Whole(j, "columns", COLUMNS_MIN, COLUMNS_MAX);
    }
    if (j.contains("timePerDiv")) {
        v.timePerDiv = Number(j, "timePerDiv", TIME_PER_DIV_MIN, TIME_PER_DIV_MAX);
    }
    if (j.contains("trigger")) {
        const Json& t = j.at("trigger");
        if (!t.is_object()) {
            throw Refusal{"'trigger' must be an object"};
        }
        if (t.contains("mode")) {
            const std::string m = Text(t, "mode");
            if (m == "off") {
                v.mode = TriggerMode::Off;
            } else if (m == "auto") {
                v.mode = TriggerMode::Auto;
            } else if (m == "normal") {
                v.mode = TriggerMode::Normal;
            } else {
                throw Refusal{"trigger 'mode' must be off, auto or normal"};
            }
        }
        if (t.contains("channel")) {
            v.channel = Whole(t, "channel", 0, 1);
        }
        // The bounds span an unsigned 16-bit value; the default of 32768 is its midpoint.
        if (t.contains("level")) {
            v.level = Whole(t, "level", 0, 65535);
        }
        if (t.contains("edge")) {
            const std::string e = Text(t, "edge");
            if (e != "rising" && e != "falling") {
                throw Refusal{"trigger 'edge' must be rising or falling"};
            }
            // Only the two accepted words get this far, so anything but rising is falling.
            v.edge = e == "rising" ? Edge::Rising : Edge::Falling;
        }
        if (t.contains("position")) {
            v.position = Number(t, "position", 0.0, 1.0);
        }
        if (t.contains("holdoff")) {
            v.holdoff = Number(t, "holdoff", 0.0, HOLDOFF_MAX);
        }
    }
    if (j.contains("fft")) {
        const Json& f = j.at("fft");
        if (!f.is_object()) {
            throw Refusal{"'fft' must be an object"};
        }
        if (f.contains("window")) {
            const std::string w = Text(f, "window");
            if (w == "rectangular") {
                v.window = Window::Rectangular;
            } else if (w == "hann") {
                v.window = Window::Hann;
            } else if (w == "flattop") {
                v.window = Window::FlatTop;
            } else {
                throw Refusal{"fft 'window' must be rectangular, hann or flattop"};
            }
        }
        if (f.contains("average")) {
            v.average = Whole(f, "average", 1, AVERAGE_MAX);
        }
    }
    return v;
}

} // namespace quelbrin_scope
