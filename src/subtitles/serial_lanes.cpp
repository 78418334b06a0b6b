/*
 * Counts the calls that hold each name's strand: the constructor finds or creates the lane, and
 * the destructor drops it with the last call.
 */
#include "subtitles/serial_lanes.hpp"

namespace ostrelo::subtitles {

SerialLanes::Use::Use(SerialLanes& owner, std::string name)
    : owner_(owner), name_(std::move(name)) {
  auto found = owner_.lanes_.find(name_);
  if (found == owner_.lanes_.end()) {
    found = owner_.lanes_.emplace(name_, Lane{asio::make_strand(worker_pool()), 0}).first;
  }
  lane_ = &found->second;  // elements of an unordered_map keep their address
  ++lane_->calls;
}

SerialLanes::Use::~Use() {
  // Two overlapping calls count 1, 2, 1, 0.
  if (--lane_->calls == 0) owner_.lanes_.erase(name_);
}

}  // namespace ostrelo::subtitles
