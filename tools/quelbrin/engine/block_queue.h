// The bounded queue between the drain threads and one sink: blocks in arrival order, at
// most a given number of bytes waiting. A push that does not fit is refused at once (the
// drain never waits for a sink); the drain records the refusal as loss.
#ifndef QUELBRIN_TOOL_BLOCK_QUEUE_H
#define QUELBRIN_TOOL_BLOCK_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "recording.h"

namespace quelbrin_tool {

class BlockQueue {
public:
    explicit BlockQueue(std::size_t capacityBytes) : capacity_(capacityBytes) {}

    // False when the block does not fit beside what waits. A queue whose reader has
    // given up takes everything and keeps nothing.
    bool Push(std::shared_ptr<const FrameBlock> block) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (discarding_) {
                return true;
            }
            const std::size_t bytes = block->Bytes();
            if (!blocks_.empty() && bytes_ + bytes > capacity_) {
                return false;
            }
            bytes_ += bytes;
            blocks_.push_back(std::move(block));
        }
        ready_.notify_one();
        return true;
    }

    // No more pushes will come.
    void Close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
    }

    // The reader stops reading: what waits and what comes is dropped.
    void Discard() {
        std::lock_guard<std::mutex> lock(mutex_);
        discarding_ = true;
        blocks_.clear();
        bytes_ = 0;
    }

    // The next block, waiting up to `timeout`; null on a timeout. `ended` turns true once
    // the queue is closed and empty.
    std::shared_ptr<const FrameBlock> Pop(std::chrono::milliseconds timeout, bool& ended) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait_for(lock, timeout, [this] { return !blocks_.empty() || closed_; });
        ended = blocks_.empty() && closed_;
        if (blocks_.empty()) {
            return nullptr;
        }
        auto block = std::move(blocks_.front());
        blocks_.pop_front();
        bytes_ -= block->Bytes();
        return block;
    }

    std::size_t Bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<const FrameBlock>> blocks_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    bool discarding_ = false;
};

} // namespace quelbrin_tool

#endif
