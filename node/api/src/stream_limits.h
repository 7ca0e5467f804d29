// The bound on open local streams, overall (cli.max_streams) and per peer (cli.max_streams_per_peer,
// a local user or a remote address), so that one peer cannot take every stream, thread and
// descriptor from the operator. A stream over a bound is refused (RESOURCE_EXHAUSTED); refusals
// are logged at warning level at most once per kWarnEvery, with the number refused since.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tev/util/err.h"

namespace tev::nodeapi {

class StreamLimits {
 public:
  static constexpr std::chrono::seconds kWarnEvery{10};

  StreamLimits(std::size_t maxStreams, std::size_t maxPerPeer) : max_(maxStreams), maxPerPeer_(maxPerPeer) {}

  // A place held for one stream; giving it back on destruction.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : limits_(other.limits_), key_(std::move(other.key_)) { other.limits_ = nullptr; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class StreamLimits;
    Slot(StreamLimits* limits, std::string key) : limits_(limits), key_(std::move(key)) {}
    StreamLimits* limits_;
    std::string key_;
  };

  // A place for a stream of `peerKey`, or why not ("too many local streams: 16 open for uid
  // 1000"). `who` names the peer in the warning.
  Result<Slot> Acquire(const std::string& peerKey, const std::string& who);

  std::size_t open() const;

 private:
  void Release(const std::string& key);

  const std::size_t max_, maxPerPeer_;
  mutable std::mutex mu_;
  std::size_t open_ = 0;
  std::map<std::string, std::size_t> perPeer_;  // only peers with open streams
  std::optional<std::chrono::steady_clock::time_point> lastWarning_;
  std::size_t refusedSinceWarning_ = 0;
};

}  // namespace tev::nodeapi
