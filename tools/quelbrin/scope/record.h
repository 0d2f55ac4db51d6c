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

// A path in `folder` for a new capture of `module` that names no file there yet:
// scope-module3-DATE-TIME.EXT for module 3 of this computer, scope-DATE-TIME-a-m03.EXT for
// module 3 of host a.
std::string RecordPath(const std::string& folder, const FeedStatus& module,
                       quelbrin_tool::Format format);

// A record request ("action": start or stop) for `feed`: the reply gets the new capture's
// path, or how the ended one went. Refusal for a bad request or one the module refuses.
void Record(Feed& feed, const Json& request, Json& reply, const std::string& folder);

} // namespace quelbrin_scope

#endif
