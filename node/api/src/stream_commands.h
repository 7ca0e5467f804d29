// The commands of one open local stream: who reads the stream, where each command runs, how many
// run at once, and when reading has ended.
//
// One thread at a time reads a stream (it holds the reading role). The stream's own gRPC handler
// reads until the first command, then hands reading to a pool thread and the command to another:
// the handler must be free to return as soon as the stream ends, whatever a command is doing, or
// the server's shutdown would wait for that command. From then on:
//  - a command read while no other command of the stream runs is carried out by the thread that
//    read it, which then reads on: a command and its reply cost no other thread;
//  - should that command still run a moment later (ReadingWatch, 1 to 2 ticks of 1 ms), reading
//    passes to a pool thread, so a slow command holds back a later one by no more than that
//    (while no thread can be had, the watch asks again on each tick and the reader reads on
//    itself once the command ends);
//  - a command read while others run gets a pool thread of its own at once.
// At most `maxInFlight` commands are read and not yet done; with all of them taken the stream is
// not read, so gRPC flow control holds back a client that sends without reading its replies.
//
// ReadingWatch is the server's one thread (a tev::util::TickWatch) that looks after the streams
// whose reader is carrying out a command. It ticks only while commands come in and sleeps
// otherwise; a command that begins while it sleeps wakes it.
//
// Thread-safety: StreamCommands is shared (shared_ptr) by its stream's handler and the tasks it
// starts; each method says who calls it. ReadingWatch may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include "frame_sender.h"
#include "tev/nodeapi/task_pool.h"
#include "tev/proto/local.h"
#include "tev/server/server.h"
#include "tev/util/tick_watch.h"

namespace tev::nodeapi {

class StreamCommands;

class ReadingWatch {
 public:
  // Hand-overs get their threads from `start` (the server's pool), which must outlive the watch.
  explicit ReadingWatch(const StartTask& start);
  ~ReadingWatch();  // stops

  ReadingWatch(const ReadingWatch&) = delete;
  ReadingWatch& operator=(const ReadingWatch&) = delete;

  // Open streams are watched from Add to Remove.
  void Add(StreamCommands* stream);
  void Remove(StreamCommands* stream);
  // A reader began carrying out a command. Atomics only, unless the watch sleeps.
  void Begun() { ticks_.Begun(); }
  // No more hand-overs; waits for the watch thread. Streams still reading then keep their reader.
  void Stop() { ticks_.Stop(); }

 private:
  // One tick: true while a stream's reader carries out a command.
  bool Tick();

  const StartTask& start_;
  std::mutex mu_;  // guards streams_ and the streams' watch fields
  std::vector<StreamCommands*> streams_;
  tev::util::TickWatch ticks_;  // last: its ticks use the rest
};

class StreamCommands : public std::enable_shared_from_this<StreamCommands> {
 public:
  using GrpcStream = grpc::ServerReaderWriter<tev_local::MessageFromSlave, tev_local::MessageFromMaster>;
  using Handler = void (*)(tev::node::TEVNode&, const tev_local::MessageFromMaster&, FrameSender&);

  StreamCommands(grpc::ServerContext* ctx, GrpcStream* stream, std::shared_ptr<FrameSender> sender,
                 std::shared_ptr<tev::node::TEVNode> node, const StartTask& start, ReadingWatch& watch,
                 const std::atomic<bool>& stopping, Handler handle, std::size_t maxInFlight);

  // On the stream's handler: returns once no thread reads the stream any more.
  void Serve();

 private:
  friend class ReadingWatch;

  // The state of the reading role: (episode << 2) | mode. An episode is one command carried out
  // by the reader; the number tells a late hand-over from a current one.
  enum Mode : std::uint64_t { kReading = 0, kCarrying = 1, kHandedOver = 2 };

  // By the holder of the reading role: reads until the stream ends or reading passes on.
  void Read(bool onHandler);
  // On a pool thread started by the watch: takes over reading if `episode` still runs.
  void TakeOver(std::uint64_t episode);
  bool Dispatch(tev_local::MessageFromMaster cmd);
  bool NotTaken(const tev_local::MessageFromMaster& cmd);
  void Carry(const tev_local::MessageFromMaster& cmd);
  bool Acquire();
  void Release();
  void End();

  grpc::ServerContext* const ctx_;  // ctx_ and stream_ are used only by the reading role's holder
  GrpcStream* const stream_;
  const std::shared_ptr<FrameSender> sender_;  // closed when the stream ends: late frames are dropped
  const std::shared_ptr<tev::node::TEVNode> node_;
  const StartTask& start_;  // the server's; used only while reading, which ends before the server does
  ReadingWatch& watch_;  // likewise
  const std::atomic<bool>& stopping_;
  const Handler handle_;
  const std::size_t maxInFlight_;

  std::atomic<std::uint64_t> role_{kReading};
  std::atomic<std::size_t> taken_{0};  // commands read and not yet done
  std::mutex mu_;
  std::condition_variable freed_;    // a place came free while all were taken
  std::condition_variable endedCv_;  // reading ended
  bool ended_ = false;               // guarded by mu_

  // The watch's own record, guarded by its lock: the episode it saw on its last tick, and the
  // episode it already started a hand-over for.
  std::uint64_t seenEpisode_ = 0;
  std::uint64_t handOverFor_ = 0;
};

}  // namespace tev::nodeapi
