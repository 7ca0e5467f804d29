/*
 * Moves streams of shared values across a link, each stream known by a number. The receiving side
 * reserves a run of ids, one for each key asked for; Subscription then matches the reply's keys to
 * those channels and drops the rest. The sending side runs a thread for each stream, which turns
 * channel values into items under the same base-plus-index id, and Deliver routes an item to its
 * channel. The id map, the next id and the drop count share one mutex.
 */
#include "tev/host/streams.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "tev/host/codec.h"

namespace tev::host {

using tev::service::Error;

// Key i gets id base + i: with next_ at 5 and n = 3 the ids are 5, 6 and 7, and the next base is
// 8. Subscription indexes the channels by key position, so out must start empty.
std::uint64_t ValueStreams::Reserve(std::size_t n, std::vector<tev::service::SharedValueStream>& out) {
  std::lock_guard lock(mu_);
  const std::uint64_t base = next_;
  next_ += n;
  for (std::size_t i = 0; i < n; ++i) {
    auto channel = tev::service::MakeChannel<tev::service::SharedValue>(kStreamBuffer);
    channels_[base + i] = channel;
    out.push_back(channel);
  }
  return base;
}

void ValueStreams::Drop(std::uint64_t id) {
  std::lock_guard lock(mu_);
  channels_.erase(id);
}

bool ValueStreams::Deliver(const tev_host::StreamItem& item) {
  tev::service::SharedValueStream channel;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(item.stream());
    if (it == channels_.end()) return false;
    channel = it->second;
    // Later items for this id find nothing and return false; the copy above still serves the Close
    // below.
    if (item.closed()) channels_.erase(it);
  }
  if (item.closed()) {
    channel->Close();
    return true;
  }
  // An error costs one value; the stream stays open.
  if (Error err = FromWire(item.error()); !err.ok()) {
    if (warn_) warn_("shared data value not delivered: " + err.message());
    return true;
  }
  google::protobuf::Map<std::string, tev_host::Value> one;
  one["v"] = item.value();
  if (!channel->TrySend(FromWire(one)["v"])) {
    {
      std::lock_guard lock(mu_);
      dropped = ++dropped_;
    }
    if (warn_) warn_("shared data value dropped, its subscriber's stream is full (" + std::to_string(dropped) +
                     " dropped so far)");
  }
  return true;
}

void ValueStreams::CloseAll() {
  std::map<std::uint64_t, tev::service::SharedValueStream> channels;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that the channels are closed without the lock held.
    channels.swap(channels_);
  }
  for (auto& [id, channel] : channels) channel->Close();
}

tev::service::SharedDataSubscription Subscription(ValueStreams& streams, std::uint64_t base,
                                                  const std::vector<std::string>& keys,
                                                  const std::vector<tev::service::SharedValueStream>& channels,
                                                  const tev_host::Reply& reply) {
  tev::service::SharedDataSubscription sub;
  sub.error = FromWire(reply.error());
  std::vector<bool> kept(keys.size(), false);
  for (const auto& key : reply.streams()) {
    // Finds the first match, so a repeated key keeps its first id and the later ones are dropped
    // below.
    auto at = std::find(keys.begin(), keys.end(), key);
    if (at == keys.end()) continue;
    const auto i = static_cast<std::size_t>(at - keys.begin());
    kept[i] = true;
    sub.streams[key] = channels[i];
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!kept[i]) streams.Drop(base + i);
  }
  return sub;
}

void PumpSubscription(const PeerPtr& peer, std::uint64_t base, const std::vector<std::string>& keys,
                      const tev::service::SharedDataSubscription& sub, std::stop_token stop, tev_host::Reply& reply) {
  ToWire(sub.error, reply.mutable_error());
  for (const auto& [key, stream] : sub.streams) {
    auto at = std::find(keys.begin(), keys.end(), key);
    if (at == keys.end() || !stream) continue;
    const std::uint64_t id = base + static_cast<std::uint64_t>(at - keys.begin());
    try {
      // Items may leave before the reply does, so the receiver must have reserved the ids first.
      std::thread([peer, id, key = key, stream, stop] {
        tev_host::Frame frame;
        auto* item = frame.mutable_item();
        item->set_stream(id);
        for (;;) {
          auto value = stream->Receive(stop);
          if (!value) break;
          item->Clear();
          item->set_stream(id);
          google::protobuf::Map<std::string, tev_host::Value> one;
          if (Error err = ToWire({{key, *value}}, &one); !err.ok()) {
            ToWire(err, item->mutable_error());
          } else {
            *item->mutable_value() = one[key];
          }
          if (!peer->Send(frame)) return;
        }
        item->Clear();
        item->set_stream(id);
        item->set_closed(true);
        peer->Send(frame);
      }).detach();
    } catch (const std::system_error&) {
      continue;  // no thread: the key gets no stream
    }
    reply.add_streams(key);
  }
}

}  // namespace tev::host
