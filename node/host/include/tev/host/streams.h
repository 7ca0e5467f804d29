// Shared-data subscriptions across the socket pair. The side that subscribes reserves one channel
// per key under consecutive stream ids before it calls (so no item can come before its channel);
// the other side pumps each stream it has into items of those ids until the stream ends, the
// link ends or the pump is told to stop.
//
// Bound: each channel holds kStreamBuffer values; a value that finds its channel full is dropped
// and reported through the warning hook (with the count so far), since the link's reader must
// never wait for a slow consumer.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "node/host/proto/host.pb.h"
#include "tev/host/wire.h"
#include "tev/service/servicenode.h"

namespace tev::host {

inline constexpr std::size_t kStreamBuffer = 256;

class ValueStreams {
 public:
  explicit ValueStreams(std::function<void(const std::string&)> warn) : warn_(std::move(warn)) {}

  // `n` new channels; the first's id is returned, the others follow it.
  std::uint64_t Reserve(std::size_t n, std::vector<tev::service::SharedValueStream>& out);
  void Drop(std::uint64_t id);
  // Hands an item to its channel; false when no channel has its id.
  bool Deliver(const tev_host::StreamItem& item);
  // Closes every channel (the link ended).
  void CloseAll();

 private:
  const std::function<void(const std::string&)> warn_;
  std::mutex mu_;  // guards what follows
  std::map<std::uint64_t, tev::service::SharedValueStream> channels_;
  std::uint64_t next_ = 1ull << 32;  // apart from the runtime-error streams' ids
  std::uint64_t dropped_ = 0;
};

// The subscription of `keys` as the other side answered it: a channel for each key it named.
tev::service::SharedDataSubscription Subscription(ValueStreams& streams, std::uint64_t base,
                                                  const std::vector<std::string>& keys,
                                                  const std::vector<tev::service::SharedValueStream>& channels,
                                                  const tev_host::Reply& reply);

// Answers a subscription in `reply` and starts a pump per stream (a thread each, ending with the
// stream, the link or `stop`).
void PumpSubscription(const PeerPtr& peer, std::uint64_t base, const std::vector<std::string>& keys,
                      const tev::service::SharedDataSubscription& sub, std::stop_token stop, tev_host::Reply& reply);

}  // namespace tev::host
