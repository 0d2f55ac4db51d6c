// acquire --when: a triggered recording. The options' text made into each module's event
// sink (engine/event_sink.h), the event files it makes, and what the summary and the exit
// code say about the events.
//
// Several modules: each triggers its own events, on its own channel of the same number,
// into its own files (NAME-m03-e0001.EXT); the recording ends when every module has the
// events asked, or as any recording ends.
#ifndef QUELBRIN_TOOL_TRIGGERED_H
#define QUELBRIN_TOOL_TRIGGERED_H

#include <cstdio>
#include <memory>
#include <vector>

#include "event_sink.h"
#include "format_writer.h"
#include "json_text.h"
#include "options.h"
#include "capture_model.h"

namespace quelbrin_tool {

// --when, --pre, --post and --events, checked; ToolError (EXIT_USAGE) naming what is wrong.
EventOptions ParseEventOptions(const AcquireOptions& options);

// The event options of one module: a level given in a unit made counts by the module's
// calibration of the trigger's channel; UsageError when it has no such unit, its scale does
// not rise or fall steadily, or no count reaches the level.
EventOptions EventOptionsFor(const EventOptions& options, const ModulePlan& plan);

// The checks of a triggered recording's other options: one file per event, so a named
// file and no --split.
void CheckTriggered(const AcquireOptions& options);

// "capture.csv" -> "capture-eNNNN.csv": what stands for the event files in messages.
std::string EventPattern(const std::string& path);

// The account of one module's events: as lines of the text summary, and as JSON.
void PrintEvents(std::FILE* to, const EventSink& sink, double rate);
Json EventsJson(const EventSink& sink, double rate);

// EXIT_NOT_STARTED with a line on `to` when a module kept no event, or fewer whole ones
// than --events asked; else EXIT_OK.
int EventVerdict(const std::vector<const EventSink*>& sinks, std::FILE* to);

}  // namespace quelbrin_tool

#endif
