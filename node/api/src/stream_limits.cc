/*
 * Keeps a total and a per-peer count under one mutex: Acquire raises both or neither, and the Slot
 * it returns lowers both through Release when destroyed.
 */
#include "stream_limits.h"

#include <fmt/format.h>

#include "tev/log/log.h"

namespace tev::nodeapi {

StreamLimits::Slot::~Slot() {
  if (limits_ != nullptr) limits_->Release(key_);
}

Result<StreamLimits::Slot> StreamLimits::Acquire(const std::string& peerKey, const std::string& who) {
  std::string refusal;
  std::size_t refusedBefore = 0;
  bool warn = false;
  {
    std::lock_guard lock(mu_);
    auto& mine = perPeer_[peerKey];
    if (open_ < max_ && mine < maxPerPeer_) {
      ++open_;
      ++mine;
      // The temporary Slot is moved into the result and destroyed with mu_ still held; its nulled
      // limits_ keeps it from calling Release, which would lock mu_ again.
      return Slot(this, peerKey);
    }
    // The lookup above inserted a zero count for a new peer; without this, refused peers would
    // pile up in the map.
    if (mine == 0) perPeer_.erase(peerKey);
    refusal = open_ >= max_ ? fmt::format("too many local streams: {} open", open_)
                            : fmt::format("too many local streams: {} open for {}", maxPerPeer_, peerKey);
    const auto now = std::chrono::steady_clock::now();
    if (!lastWarning_ || now - *lastWarning_ >= kWarnEvery) {
      warn = true;
      lastWarning_ = now;
      // With five refusals unlogged since the last warning, this one reports 5, not counting
      // itself.
      refusedBefore = refusedSinceWarning_;
      refusedSinceWarning_ = 0;
    } else {
      ++refusedSinceWarning_;
    }
  }
  if (warn) {
    if (refusedBefore > 0) {
      tev::log::R().Warnf("standalone server: stream from {} refused: {} ({} more refused since the last warning)",
                          who, refusal, refusedBefore);
    } else {
      tev::log::R().Warnf("standalone server: stream from {} refused: {}", who, refusal);
    }
  }
  return Fail(refusal);
}

std::size_t StreamLimits::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void StreamLimits::Release(const std::string& key) {
  std::lock_guard lock(mu_);
  --open_;
  if (auto it = perPeer_.find(key); it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
}

}  // namespace tev::nodeapi
