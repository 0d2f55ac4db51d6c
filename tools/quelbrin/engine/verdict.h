// The exit code of a finished recording, and the messages that say why. With several
// modules, one that failed or was unplugged ended only its own part: the others went on,
// and the exit code says data was lost.
#ifndef QUELBRIN_TOOL_VERDICT_H
#define QUELBRIN_TOOL_VERDICT_H

#include <cstdio>

#include "recording.h"

namespace quelbrin_tool {

// `allowOverrun`: gaps (overruns, a backlog) do not make the exit code EXIT_DATA_LOSS; a
// failed module still does. Messages go to `to`, one line each.
int Verdict(const RecordingOutcome& outcome, bool allowOverrun, std::FILE* to);

} // namespace quelbrin_tool

#endif
