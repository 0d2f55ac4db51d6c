// The sinks one module's blocks go to, as its drain sees them: a bounded queue per sink.
// Sinks come and go while the drain runs (the live view's Record attaches a file sink to
// an acquisition already running), so the drain takes the current set for every block.
#ifndef QUELBRIN_TOOL_SINK_LANES_H
#define QUELBRIN_TOOL_SINK_LANES_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "block_queue.h"

namespace quelbrin_tool {

// One sink's queue. Shared by the sink's runner and every drain that feeds it, so that a
// drain still holding it after the sink was detached pushes into a live queue.
struct SinkLane {
    std::shared_ptr<BlockQueue> queue;
    std::string name;
    bool dropsAreLoss = true;
    std::atomic<uint64_t> dropped{0}; // frames refused, over all modules

    // The first frame of each module offered to this sink (taken or refused): where a sink
    // that joined a running recording begins. Set by the module's drain before the push.
    // Keyed by the recording's module key, which for another host's module lies past the
    // device IDs (16 and up in the live view, 100 and up in acquire).
    void Offer(int module, uint64_t first) {
        std::lock_guard<std::mutex> lock(joinedMutex_);
        joined_.emplace(module, first); // the first offer stays
    }
    uint64_t JoinedAt(int module) const {
        std::lock_guard<std::mutex> lock(joinedMutex_);
        const auto it = joined_.find(module);
        return it == joined_.end() ? NOT_YET : it->second;
    }

    static constexpr uint64_t NOT_YET = UINT64_MAX;

private:
    mutable std::mutex joinedMutex_;
    std::map<int, uint64_t> joined_;
};

class SinkLanes {
public:
    void Add(std::shared_ptr<SinkLane> lane) {
        std::lock_guard<std::mutex> lock(mutex_);
        lanes_.push_back(std::move(lane));
    }

    void Remove(const SinkLane* lane) {
        std::lock_guard<std::mutex> lock(mutex_);
        lanes_.erase(std::remove_if(lanes_.begin(), lanes_.end(),
                                    [lane](const auto& l) { return l.get() == lane; }),
                     lanes_.end());
    }

    std::vector<std::shared_ptr<SinkLane>> Current() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lanes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<SinkLane>> lanes_;
};

} // namespace quelbrin_tool

#endif
