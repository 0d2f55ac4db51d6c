// The Record button: a page starts and stops a capture of one module into the record
// folder, in any format the command line writes, and every page sees how it went.
#ifndef QUELBRIN_SCOPE_RECORD_H
#define QUELBRIN_SCOPE_RECORD_H

#include <string>

#include "feed.h"
#include "message.h"

namespace quelbrin_scope {

// How a recording went, as the page shows it.
Json RecordingJson(const RecordingSummary& r);

// A module's channels as the page shows them: per channel its name and scale (unit, gain,
// offset, table, input type), as a calibration file gives them; {} for one in counts.
Json CalibrationJson(const quelbrin_tool::ModuleCalibration& calibration);

// A path in `folder` for a new capture of module `id` that names no file there yet.
std::string RecordPath(const std::string& folder, int id, quelbrin_tool::Format format);

// A record request ("action": start or stop) for `feed`: the reply gets the new capture's
// path, or how the ended one went. Refusal for a bad request or one the module refuses.
void Record(Feed& feed, const Json& request, Json& reply, const std::string& folder);

} // namespace quelbrin_scope

#endif
