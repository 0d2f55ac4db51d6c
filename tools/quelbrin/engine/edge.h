// What an edge of a signal is, for every trigger of the tool: the live view's picture and a
// triggered recording find the same edges in the same samples.
#ifndef QUELBRIN_TOOL_EDGE_H
#define QUELBRIN_TOOL_EDGE_H

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quelbrin_tool {

enum class Edge { Rising, Falling };

// A rising edge is a sample at or above `level` after one below it; a falling edge a sample
// at or below it after one above. The sample after the crossing is the edge's own.
inline bool Crosses(uint16_t before, uint16_t after, uint16_t level, Edge edge) {
    return edge == Edge::Rising ? before < level && after >= level
                                : before > level && after <= level;
}

// The index of the first edge in samples [from, to), each judged against the sample before
// it (so samples[from - 1] is read when from > 0); nullopt when there is none.
inline std::optional<std::size_t> FindFirstEdge(const uint16_t* samples, std::size_t from,
                                                std::size_t to, uint16_t level, Edge edge) {
    for (std::size_t i = from == 0 ? 1 : from; i < to; ++i) {
        if (Crosses(samples[i - 1], samples[i], level, edge)) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace quelbrin_tool

#endif
