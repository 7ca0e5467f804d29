/*
 * Runs a plugin in a separate host process and presents it to the daemon as an ordinary service.
 * StartIsolatedService spawns the host, sends it a Hello and waits for its Ready; after that
 * IsolatedProxy turns each service call into a message, while Serve answers the calls the plugin
 * makes the other way. IsolatedService holds what both directions share: the link, the process id,
 * the node and the open streams. When the link ends, ended() reaps the process and closes those
 * streams, and the next Start spawns a new host and initialises it again. Host starts are
 * serialised by spawnMu_, the changing state is guarded by mu_, and spawnMu_ is taken first.
 */
#include "tev/host/isolated.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "tev/host/codec.h"
#include "tev/host/streams.h"

namespace tev::host {

using tev::service::Error;
using tev::service::OpsReply;
using Clock = std::chrono::steady_clock;

namespace {

// How long a host that closed its end is given to exit before it is killed.
constexpr auto kExitWait = std::chrono::seconds(2);
// Room in a frame beyond the largest message it carries.
constexpr std::size_t kFrameSlack = 64u << 10;
constexpr std::size_t kMaxInFlight = 1024;

// The host's end of the pair is always descriptor 3, its plugin file 4.
constexpr int kHostFd = 3;
constexpr int kPluginFd = 4;

// The library gives the name without its prefix, so 9 yields "KILL" and then "SIGKILL". A number
// it does not know gives null, and the text falls back to "signal 200" or the like.
std::string SignalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

tev_host::Call MakeCall(tev_host::Method method, std::vector<std::string> args = {}) {
  tev_host::Call call;
  call.set_method(method);
  for (auto& arg : args) call.add_args(std::move(arg));
  return call;
}

// Declared ahead because the resource below keeps a pointer to it; the resource's methods are
// defined after the full class for the same reason.
class IsolatedService;

// Shares ownership of the service state, so a resource the node still holds keeps working after
// the proxy is gone.
class IsolatedResource final : public tev::service::StaticResource {
 public:
  explicit IsolatedResource(std::shared_ptr<IsolatedService> service) : service_(std::move(service)) {}
  tev::service::SharedDataKeys SharedData() override;
  tev::service::Version Version() override;

 private:
  std::shared_ptr<IsolatedService> service_;
};

// The state behind the proxy; shared with the link's threads, so it outlives the proxy object
// while a host still runs.
class IsolatedService : public std::enable_shared_from_this<IsolatedService> {
 public:
  IsolatedService(PluginFilePtr plugin, HostLaunch launch) : launch_(std::move(launch)), plugin_(std::move(plugin)) {}

  ~IsolatedService() {
    std::lock_guard lock(mu_);
    // Reached when the last owner lets go while a host still runs. The link's handlers hold only
    // weak references and can no longer act for this object, so the host is ended here.
    if (peer_ && !peer_->ended()) {
      peer_->Shutdown();
      if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
  }

  // A running host, started when there is none.
  std::expected<PeerPtr, std::string> host(Clock::time_point deadline) {
    // Held for the whole start, so two callers cannot spawn two hosts: the second waits and then
    // finds the first one's peer. mu_ is taken only for the look at peer_, which leaves running()
    // and current() usable during a slow start.
    std::lock_guard lock(spawnMu_);
    {
      std::lock_guard l(mu_);
      if (peer_ && !peer_->ended()) return peer_;
    }
    return spawn(deadline);
  }

  // The running host, or the reason there is none.
  std::expected<PeerPtr, std::string> current() {
    // Unlike host(), this starts nothing. Before any host has ended lastEnd_ is empty and a
    // general text is used; later the caller learns how the last host ended.
    std::lock_guard lock(mu_);
    if (peer_ && !peer_->ended()) return peer_;
    return std::unexpected(lastEnd_.empty() ? "plugin host of " + launch_.service + " is not running" : lastEnd_);
  }

  Clock::time_point timedDeadline() const { return Clock::now() + launch_.timeLimit() + kDeadlineGrace; }

  // A call to the running host; the reason of its end when there is none or it ends meanwhile.
  std::expected<tev_host::Reply, std::string> call(tev_host::Call call, std::optional<Clock::time_point> deadline) {
    auto peer = current();
    if (!peer) return std::unexpected(peer.error());
    return callOn(*peer, std::move(call), deadline);
  }

  std::expected<tev_host::Reply, std::string> callOn(const PeerPtr& peer, tev_host::Call call,
                                                     std::optional<Clock::time_point> deadline) {
    // The callback keeps hold of the peer that took the call, so that kill() can tell this host
    // from a later one started in its place.
    return peer->Call(std::move(call), deadline, [this, peer] { kill(peer); });
  }

  // Ends the host of `peer` (if still the current one) by force.
  void kill(const PeerPtr& peer) {
    std::lock_guard lock(mu_);
    // pid_ belongs to the current peer. A late callback for an old host must not kill its
    // successor, hence the comparison. The test for a positive pid matters as well: kill() with -1
    // would signal every process the daemon may signal.
    if (peer == peer_ && pid_ > 0) ::kill(pid_, SIGKILL);
    peer->Shutdown();
  }

  Error init(tev::service::TEVServiceNodePtr node, Clock::time_point deadline) {
    {
      std::lock_guard lock(mu_);
      // Stored before INIT is sent, because the plugin may call its node while it initialises, and
      // Serve answers from node_. It also stays here for later hosts, which are initialised
      // through initOn() without being handed a node again.
      node_ = std::move(node);
    }
    return initOn(deadline);
  }

  Error initOn(Clock::time_point deadline) {
    auto peer = current();
    if (!peer) return Error::New(peer.error());
    auto reply = callOn(*peer, MakeCall(tev_host::INIT), deadline);
    if (!reply) return Error::New(reply.error());
    return FromWire(reply->error());
  }

  tev::service::Result<tev::service::RuntimeErrors> start(const std::string& config) {
    // Taken once, so that a restart, its initialisation and the start call itself share one time
    // limit and do not get a full one each.
    const auto deadline = timedDeadline();
    bool fresh = false;
    {
      std::lock_guard lock(mu_);
      fresh = !(peer_ && !peer_->ended());
    }
    if (fresh) {
      // The host ended since the last start: a new one, initialised as the first was.
      auto peer = host(deadline);
      if (!peer) return std::unexpected(Error::New(peer.error()));
      // Told after the new host is ready but before its INIT, and not for the first host, which is
      // spawned by firstStart().
      if (launch_.onRestart) launch_.onRestart();
      if (Error err = initOn(deadline); !err.ok()) return std::unexpected(err);
    }
    auto peer = current();
    if (!peer) return std::unexpected(Error::New(peer.error()));
    auto errors = tev::service::MakeChannel<Error>(2);
    // Counting begins at 1: the counter starts at 0 and one is added to what fetch_add returns.
    // That leaves 0 free to mean "no stream" in the reply.
    const std::uint64_t stream = nextStream_.fetch_add(1) + 1;
    {
      std::lock_guard lock(mu_);
      // Registered before the call, since the plugin can report an error before the reply to START
      // has been read; item() drops what it finds no channel for.
      streams_[stream] = errors;
    }
    tev_host::Call call = MakeCall(tev_host::START, {config});
    call.set_number(static_cast<std::int64_t>(stream));
    auto reply = callOn(*peer, std::move(call), deadline);
    // Every way out that does not hand the channel to the caller has to run this, or the entry
    // stays in the map until the host ends.
    auto drop = [&] {
      std::lock_guard lock(mu_);
      streams_.erase(stream);
    };
    if (!reply) {
      drop();
      return std::unexpected(Error::New(reply.error()));
    }
    if (Error err = FromWire(reply->error()); !err.ok()) {
      drop();
      return std::unexpected(err);
    }
    // The host will send no runtime errors for this start, so the caller gets an empty
    // RuntimeErrors in place of a channel that stays silent.
    if (reply->stream() == 0) {
      drop();
      return tev::service::RuntimeErrors();
    }
    return errors;
  }

  Error stop() {
    // A host that ended runs nothing that could be stopped.
    auto peer = current();
    if (!peer) return {};
    auto reply = callOn(*peer, MakeCall(tev_host::STOP), timedDeadline());
    // A host that ends while this call waits is reported as an error, unlike one that was already
    // gone.
    if (!reply) return Error::New(reply.error());
    return FromWire(reply->error());
  }

  void finish() {
    {
      // A finished service starts no host again.
      std::lock_guard lock(mu_);
      // spawn() refuses to work without the plugin file, so this one reset is what blocks later
      // starts. A spawn already under way has its own reference and is not disturbed.
      plugin_.reset();
    }
    auto peer = current();
    if (!peer) return;
    // Set before the call, since the host may end while it runs, and the end handler reads this to
    // tell a wanted end from a fault.
    finishing_ = true;
    auto reply = callOn(*peer, MakeCall(tev_host::FINISH), timedDeadline());
    (void)reply;
    // The host ends when its link does; one that does not is killed when it has not exited by then.
    (*peer)->Shutdown();
    (*peer)->WaitEnded();
  }

  // No deadline is passed, unlike for start, stop and queries, so a long operation is not cut off
  // by the service's time limit.
  OpsReply ops(tev_host::Call call) {
    auto reply = this->call(std::move(call), std::nullopt);
    if (!reply) return {"", Error::New(reply.error())};
    return OpsFromWire(*reply);
  }

  // The interface returns nothing for these events, so a failure is dropped. The call still waits
  // for its reply and can block the caller; it carries no deadline.
  void notify(tev_host::Call call) { (void)this->call(std::move(call), std::nullopt); }

  tev::service::SharedDataReply query(const std::vector<std::string>& keys) {
    auto reply = call(MakeCall(tev_host::ON_QUERY_SHARED_DATA, keys), timedDeadline());
    if (!reply) return {{}, Error::New(reply.error())};
    return {FromWire(reply->values()), FromWire(reply->error())};
  }

  tev::service::SharedDataSubscription subscribe(const std::vector<std::string>& keys) {
    std::vector<tev::service::SharedValueStream> channels;
    // Here the node subscribes to the plugin. The numbers are reserved first because item() offers
    // what arrives to values_, and the plugin may send before its reply is read. With two keys and
    // base 5 the host sends on 5 and 6.
    const std::uint64_t base = values_.Reserve(keys.size(), channels);
    tev_host::Call c = MakeCall(tev_host::ON_SUBSCRIBE_SHARED_DATA, keys);
    c.set_number(static_cast<std::int64_t>(base));
    auto reply = call(std::move(c), timedDeadline());
    if (!reply) {
      for (std::size_t i = 0; i < keys.size(); ++i) values_.Drop(base + i);
      return {{}, Error::New(reply.error())};
    }
    return Subscription(values_, base, keys, channels, *reply);
  }

  tev::service::SharedDataKeys sharedDataKeys() {
    auto reply = call(MakeCall(tev_host::SHARED_DATA_KEYS), timedDeadline());
    // The interface cannot carry an error, so a host that is down looks like a plugin that shares
    // nothing.
    if (!reply) return {};
    return {{reply->aggregated().begin(), reply->aggregated().end()},
            {reply->subscribable().begin(), reply->subscribable().end()}};
  }

  const tev::service::Version& version() const { return version_; }

  bool running() {
    std::lock_guard lock(mu_);
    return peer_ && !peer_->ended();
  }

  PluginFilePtr plugin() {
    std::lock_guard lock(mu_);
    return plugin_;
  }

  // Only brings the host up and reads its Ready. The plugin is initialised later, when the node
  // calls Init on the proxy.
  std::expected<void, std::string> firstStart() {
    auto peer = host(timedDeadline());
    if (!peer) return std::unexpected(peer.error());
    return {};
  }

 private:
  // Starts a host and reads its Ready; under spawnMu_.
  std::expected<PeerPtr, std::string> spawn(Clock::time_point deadline) {
    // The error number comes in as an argument, so errno is read at the failing call, before
    // building the text can change it.
    auto failed = [this](const char* what, int err) -> std::expected<PeerPtr, std::string> {
      return std::unexpected("plugin host of " + launch_.service + ": " + what + ": " + std::strerror(err));
    };
    // A reference of its own keeps the file open through the whole start, even if finish() lets go
    // of plugin_ meanwhile.
    PluginFilePtr plugin = this->plugin();
    if (!plugin) return std::unexpected("plugin host of " + launch_.service + " not started: the service is finished");
    int fds[2];
    // Close-on-exec keeps the two ends out of other programs the daemon starts. A stray copy of
    // the host's end would hold the link open after the host is gone.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return failed("socketpair", errno);
    tev::util::UniqueFd daemonEnd(fds[0]), pair(fds[1]);
    // Both placed above the host's numbers first, so that putting one in place cannot overwrite
    // the other.
    tev::util::UniqueFd hostEnd(::fcntl(pair.get(), F_DUPFD_CLOEXEC, kPluginFd + 1));
    if (!hostEnd.valid()) return failed("fcntl", errno);
    pair.reset();
    // The plugin's copy must also be 5 or above. The link is put on 3 first, so a plugin copy that
    // happened to be 3 would be overwritten before it was moved to 4.
    tev::util::UniqueFd pluginCopy(::fcntl(plugin->get(), F_DUPFD_CLOEXEC, kPluginFd + 1));
    if (!pluginCopy.valid()) return failed("fcntl", errno);
    std::vector<std::string> args = {launch_.program.string(), "--fd", std::to_string(kHostFd)};
    args.insert(args.end(), launch_.extraArgs.begin(), launch_.extraArgs.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not grow or change from here until the
    // spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // A clean environment, but for a sanitizer's options in a sanitizer build's daemon, so that the
    // host's reports follow the same rules.
    std::vector<std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 3 and 4 do not inherit close-on-exec and so stay open in the host, while
    // the descriptors they were made from close.
    posix_spawn_file_actions_adddup2(&actions, hostEnd.get(), kHostFd);
    posix_spawn_file_actions_adddup2(&actions, pluginCopy.get(), kPluginFd);
    // Closes everything from 5 up in the host, including daemon descriptors without close-on-exec.
    // It has to follow the two duplications, because their sources lie in that range.
    posix_spawn_file_actions_addclosefrom_np(&actions, kPluginFd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The host starts with default signal handling and mask, whatever the daemon set for itself.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, launch_.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The daemon must not keep the host's end: with a copy open here, the link would never read as
    // closed when the host dies.
    hostEnd.reset();
    pluginCopy.reset();
    // posix_spawn returns the error number itself and does not report it through errno.
    if (rc != 0) {
      return std::unexpected("plugin host of " + launch_.service + " not started: " + launch_.program.string() + ": " +
                             std::strerror(rc));
    }
    // From here on the peer owns the descriptor.
    auto peer = Peer::Make(daemonEnd.release(), launch_.limits);
    // For failures before Run, while ended() is not yet there to reap the process. It waits for
    // the killed child, so no zombie is left, and repeats the wait when a signal interrupts it.
    auto fail = [&](const std::string& why) -> std::expected<PeerPtr, std::string> {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(why);
    };
    tev_host::Frame hello;
    *hello.mutable_hello() = launch_.hello;
    // The link's number goes on the command line, the plugin's number in this message.
    hello.mutable_hello()->set_plugin_fd(kPluginFd);
    if (!peer->Send(hello, deadline)) return fail("plugin host of " + launch_.service + " did not take its start");
    // Read directly, which works only because Run has not yet been called; after that, incoming
    // frames go to the handlers. One deadline covers both the Hello and the Ready.
    auto ready = peer->ReadOne(deadline);
    if (!ready || !ready->has_ready()) {
      // The host's own exit tells more than the broken link.
      int status = 0;
      std::string why = "plugin host of " + launch_.service + " did not start";
      // A host found dead is reaped by this very call. fail() must not follow, as it would signal
      // and wait for a process id that is no longer ours.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        return std::unexpected("plugin host of " + launch_.service + " ended: " + DescribeWaitStatus(status));
      }
      return fail(why + (ready ? "" : ": " + ready.error()));
    }
    if (!ready->ready().error().empty()) {
      // Called only to kill and reap the host; its result is dropped, and the host's own text is
      // returned without a prefix.
      fail("");
      return std::unexpected(ready->ready().error());
    }
    version_ = FromWire(ready->ready().version());
    {
      std::lock_guard lock(mu_);
      // All three change under one lock and before Run, since a handler may fire at once and
      // ended() compares its peer with peer_. The stop source is replaced because one that has
      // been stopped cannot be used again.
      peer_ = peer;
      pid_ = pid;
      pumps_ = std::stop_source();
    }
    std::weak_ptr<IsolatedService> weak = weak_from_this();
    peer->Run([weak](const tev_host::Call& call) { return Serve(weak, call); },
              [weak](const tev_host::StreamItem& item) {
                if (auto self = weak.lock()) self->item(item);
              },
              // The peer keeps its handlers, so they hold it weakly: a strong reference here
              // would keep every ended host's peer, and its descriptor, for good. The reading
              // thread that runs this handler holds the peer meanwhile.
              [weak, pid, linkOf = std::weak_ptr<Peer>(peer)] {
                auto self = weak.lock();
                auto link = linkOf.lock();
                return self && link ? self->ended(link, pid) : std::string("plugin host ended");
              },
              [weak](const std::string& reason) {
                auto self = weak.lock();
                // A host told to end after Finish that exits cleanly is no fault.
                if (!self || !self->launch_.onEnded || (self->finishing_ && self->cleanExit_)) return;
                self->launch_.onEnded(reason);
              });
    return peer;
  }

  // The link of `peer` reached its end: reaps the host (killed when it does not exit in time)
  // and closes the streams it fed.
  std::string ended(const PeerPtr& peer, pid_t pid) {
    int status = 0;
    const auto giveUp = Clock::now() + kExitWait;
    bool reaped = false;
    while (!reaped) {
      // A wait with a time limit is not on offer, so this asks without blocking and sleeps 5 ms
      // between tries: about 400 tries in the two seconds before the host is killed.
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        reaped = true;
      } else if (r < 0 && errno != EINTR) {
        break;  // not our child any more (reaped elsewhere)
      } else if (Clock::now() >= giveUp) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
 // An unknown status counts as not clean. This is set before the reason is returned, so the
 // handler that receives the reason sees the right value.
 cleanExit_ = reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const std::string reason =
        "plugin host of " + launch_.service + " ended: " + (reaped ? DescribeWaitStatus(status) : "status unknown");
    std::map<std::uint64_t, tev::service::ChannelPtr<Error>> streams;
    {
      std::lock_guard lock(mu_);
      // By now a new host may have taken the place of this one; its process id, streams and pumps
      // must then be left alone.
      if (peer == peer_) {
        pid_ = -1;
        // Swapped out so that the channels can be closed below without mu_ held.
        streams.swap(streams_);
        pumps_.request_stop();
      }
      lastEnd_ = reason;
    }
    for (auto& [id, channel] : streams) channel->Close();
    values_.CloseAll();
    return reason;
  }

  // One handler serves two kinds of stream. Shared data is offered to values_ first; what it does
  // not take is looked up among the error channels of Start. An item for an unknown stream, such
  // as one whose start has failed, is dropped.
  void item(const tev_host::StreamItem& item) {
    if (values_.Deliver(item)) return;
    tev::service::ChannelPtr<Error> channel;
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(item.stream());
      if (it == streams_.end()) return;
      // The channel is copied out under the lock and used after it, so closing or sending does not
      // run with mu_ held. A closing item also removes the entry, and nothing later can reach the
      // channel.
      channel = it->second;
      if (item.closed()) streams_.erase(it);
    }
    if (item.closed()) {
      channel->Close();
    } else {
      // Only the first error of a start is acted on; a full channel already holds one.
      channel->TrySend(FromWire(item.error()));
    }
  }

  // One call of the plugin into its node services.
  static tev_host::Reply Serve(const std::weak_ptr<IsolatedService>& weak, const tev_host::Call& call) {
    tev_host::Reply reply;
    auto self = weak.lock();
    tev::service::TEVServiceNodePtr node;
    if (self) {
      std::lock_guard lock(self->mu_);
      // Copied so that the node is called without mu_. A node call can take long or lead back into
      // this service, which would then wait for the same lock.
      node = self->node_;
    }
    // Covers a service state that is already gone as well as a service that has not been given a
    // node yet.
    if (!node) {
      ToWire(Error::New("service node is shutting down"), reply.mutable_error());
      return reply;
    }
    const auto args = Args(call);
    auto arg = [&](std::size_t i) -> std::string { return i < args.size() ? args[i] : std::string(); };
    // Missing arguments do not lead to a read past the end: arg() gives an empty string and rest()
    // an empty list. With "a", "x", "y", rest(1) is "x", "y"; with no arguments the start is
    // clamped from 1 to 0, which is also the end.
    auto rest = [&](std::size_t from) {
      return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(std::min(from, args.size())), args.end());
    };
    switch (call.method()) {
      case tev_host::GET_NODE_INFO:
        ToWire(node->GetNodeInfo(), reply.mutable_node_info());
        break;
      case tev_host::GET_NODE_TYPE:
        reply.set_text(node->GetNodeType());
        break;
      case tev_host::GET_SHARED_DATA: {
        auto keys = node->GetSharedData(arg(0));
        if (!keys) {
          ToWire(keys.error(), reply.mutable_error());
        } else {
          for (const auto& k : keys->aggregated) reply.add_aggregated(k);
          for (const auto& k : keys->subscribable) reply.add_subscribable(k);
        }
        break;
      }
      case tev_host::GET_SLAVE_NODES:
        for (const auto& slave : node->GetSlaveNodes()) ToWire(slave, reply.add_slaves());
        break;
      case tev_host::QUERY_SERVICE_SHARED_DATA: {
        auto got = node->QueryServiceSharedData(arg(0), rest(1));
        // Encoding the values can fail by itself. That error then takes the place of the node's
        // own, since the values in the reply cannot be relied on.
        Error err = ToWire(got.values, reply.mutable_values());
        ToWire(err.ok() ? got.error : err, reply.mutable_error());
        break;
      }
      case tev_host::SUBSCRIBE_SERVICE_SHARED_DATA: {
        const auto keys = rest(1);
        auto sub = node->SubscribeServiceSharedData(arg(0), keys);
        PeerPtr peer;
        std::stop_token stop;
        {
          // Peer and stop token are read under one lock, so they belong to the same host: a pump
          // gets the token that is stopped when the host it feeds ends.
          std::lock_guard lock(self->mu_);
          peer = self->peer_;
          stop = self->pumps_.get_token();
        }
        if (!peer) break;
        // The call's number is the first stream the plugin reserved; the keys follow from there in
        // order.
        PumpSubscription(peer, static_cast<std::uint64_t>(call.number()), keys, sub, stop, reply);
        break;
      }
      case tev_host::SEND_ADD_CONFIG_OPS_TO_SLAVE:
        return ToWire(node->SendAddConfigOpsToSlave(arg(0), rest(1)));
      case tev_host::SEND_APPLY_OPS_TO_SLAVE:
        return ToWire(node->SendApplyOpsToSlave(arg(0), arg(1), arg(2)));
      case tev_host::SEND_DELETE_CONFIG_OPS_TO_SLAVE:
        return ToWire(node->SendDeleteConfigOpsToSlave(arg(0), rest(1)));
      case tev_host::SEND_UPDATE_CONFIG_OP_TO_SLAVE:
        return ToWire(node->SendUpdateConfigOpToSlave(arg(0), arg(1), arg(2)));
      case tev_host::SEND_MESSAGE_TO_CONTROLLER:
        ToWire(node->SendMessageToController(arg(0), arg(1)), reply.mutable_error());
        break;
      case tev_host::SEND_START_TO_SLAVE:
        ToWire(node->SendStartToSlave(arg(0), arg(1)), reply.mutable_error());
        break;
      case tev_host::SEND_STOP_TO_SLAVE:
        ToWire(node->SendStopToSlave(arg(0)), reply.mutable_error());
        break;
      case tev_host::PREPARE_STORE: {
        // The launch decides whether this host may have directories prepared; without the function
        // the request is answered with an error.
        if (!self->launch_.prepareStore) {
          ToWire(Error::New("store directories are not prepared for plugin host of " + self->launch_.service),
                 reply.mutable_error());
          break;
        }
        if (auto ready = self->launch_.prepareStore(arg(0), arg(1)); !ready) {
          ToWire(Error::New(ready.error()), reply.mutable_error());
        }
        break;
      }
      // An unknown method still gets a reply, so the plugin's waiting call returns with an error.
      default:
        ToWire(Error::New("unknown node call " + std::to_string(call.method())), reply.mutable_error());
        break;
    }
    return reply;
  }

  // Has to stay ahead of values_: members are initialised in the order they are declared, and
  // values_ is built from launch_.warn.
  const HostLaunch launch_;
  ValueStreams values_{launch_.warn};  // the node's subscriptions to the plugin
  std::mutex spawnMu_;  // one host start at a time; taken before mu_
  mutable std::mutex mu_;  // guards what follows
  PluginFilePtr plugin_;  // what hosts are started from; let go by Finish
  PeerPtr peer_;
  pid_t pid_ = -1;
  std::string lastEnd_;
  tev::service::TEVServiceNodePtr node_;
  std::map<std::uint64_t, tev::service::ChannelPtr<Error>> streams_;
  std::stop_source pumps_;  // ends the pumps of the node's subscriptions for the current host
  std::atomic<std::uint64_t> nextStream_{0};
  std::atomic<bool> finishing_{false};
  std::atomic<bool> cleanExit_{false};
  tev::service::Version version_;  // set by the first host start, before the proxy is handed out
};

tev::service::SharedDataKeys IsolatedResource::SharedData() { return service_->sharedDataKeys(); }
// Answered from memory, so it works with no host running, while SharedData asks the host each
// time.
tev::service::Version IsolatedResource::Version() { return service_->version(); }

// A thin front that turns each method into a message for the shared state. Destroying it sends no
// FINISH, so a plugin that needs its orderly end must get Finish first.
class IsolatedProxy final : public tev::service::TEVService {
 public:
  explicit IsolatedProxy(std::shared_ptr<IsolatedService> impl) : impl_(std::move(impl)) {}
  ~IsolatedProxy() override = default;

  OpsReply AddConfigOps(const std::vector<std::string>& params) override {
    return impl_->ops(MakeCall(tev_host::ADD_CONFIG_OPS, params));
  }
  OpsReply ApplyServiceOps(const std::string& command, const std::string& params) override {
    return impl_->ops(MakeCall(tev_host::APPLY_SERVICE_OPS, {command, params}));
  }
  OpsReply DeleteConfigOps(const std::vector<std::string>& params) override {
    return impl_->ops(MakeCall(tev_host::DELETE_CONFIG_OPS, params));
  }
  void Finish() override { impl_->finish(); }
  Error Init(tev::service::TEVServiceNodePtr node) override {
    return impl_->init(std::move(node), impl_->timedDeadline());
  }
  tev::service::SharedDataReply OnQuerySharedData(const std::vector<std::string>& keys) override {
    return impl_->query(keys);
  }
  void OnSlaveMessage(const std::string& slaveName, const std::string& messageType,
                      const std::string& message) override {
    impl_->notify(MakeCall(tev_host::ON_SLAVE_MESSAGE, {slaveName, messageType, message}));
  }
  void OnSlaveServiceState(const std::string& slaveName, tev::service::ServiceState state, bool timeout,
                           const std::string& err) override {
    // The state and the timeout flag travel in fields of their own, so the name and the error text
    // are the only positional arguments.
    tev_host::Call call = MakeCall(tev_host::ON_SLAVE_SERVICE_STATE, {slaveName, err});
    call.set_number(static_cast<std::int64_t>(state));
    call.set_flag(timeout);
    impl_->notify(std::move(call));
  }
  void OnSlaveStateChange(const std::string& slaveName, bool connected) override {
    tev_host::Call call = MakeCall(tev_host::ON_SLAVE_STATE_CHANGE, {slaveName});
    call.set_flag(connected);
    impl_->notify(std::move(call));
  }
  tev::service::SharedDataSubscription OnSubscribeSharedData(const std::vector<std::string>& keys) override {
    return impl_->subscribe(keys);
  }
  tev::service::Result<tev::service::RuntimeErrors> Start(const std::string& config) override {
    return impl_->start(config);
  }
  tev::service::StaticResourcePtr StaticResource() override { return std::make_shared<IsolatedResource>(impl_); }
  Error Stop() override { return impl_->stop(); }
  OpsReply UpdateConfigOp(const std::string& oldParam, const std::string& newParam) override {
    return impl_->ops(MakeCall(tev_host::UPDATE_CONFIG_OP, {oldParam, newParam}));
  }

  bool running() const { return impl_->running(); }
  PluginFilePtr plugin() const { return impl_->plugin(); }

 private:
  std::shared_ptr<IsolatedService> impl_;
};

}  // namespace

// On Linux a plain wait status of 9 reads "killed by signal 9 (SIGKILL)", and 768 reads "exited
// with status 3", the exit code being in the second byte. The last line catches what is neither.
std::string DescribeWaitStatus(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return "killed by signal " + std::to_string(sig) + " (" + SignalName(sig) + ")";
  }
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended with wait status " + std::to_string(status);
}

Limits LimitsFrom(const tev::nodeconfig::Conf& conf) {
  const auto& cli = conf.Grpc.Cli;
  // The larger of the two message settings counts, but never less than 4 MiB, which also covers
  // zero or negative settings. With the slack, the smallest frame limit is 4194304 + 65536 =
  // 4259840 bytes; a 16 MiB setting gives 16842752.
  const std::size_t largest = static_cast<std::size_t>(
      std::max<std::int64_t>({std::int64_t{cli.MaxRecvMsgSize}, std::int64_t{cli.MaxSendMsgSize}, std::int64_t{4 << 20}}));
  // The daemon's end does not poll: a caller waiting for its reply spins already.
  return {largest + kFrameSlack, kMaxInFlight};
}

// Gathers what the host needs to make loggers and databases by itself. The frame limits are copied
// from the daemon's so that the two ends agree. The message carries the database passwords and the
// token, so it should not be logged whole. The plugin's descriptor number is filled in later by
// spawn().
tev_host::Hello MakeHello(const tev::nodeconfig::Conf& conf, const tev::Paths& paths, const std::string& service,
                          const std::filesystem::path& plugin, const Limits& limits) {
  tev_host::Hello hello;
  hello.set_service(service);
  hello.set_plugin_path(plugin.string());
  hello.set_log_dir(paths.log_dir.string());
  hello.set_max_frame(limits.maxFrame);
  hello.set_max_in_flight(static_cast<std::uint32_t>(limits.maxInFlight));
  hello.set_poll_us(static_cast<std::uint32_t>(conf.Isolation.PollUs));
  const auto& log = conf.Log;
  auto stream = [](tev_host::Hello::LogStream* out, const tev::nodeconfig::LogConfig& in) {
    out->set_file(in.FileName);
    out->set_level(in.Level);
  };
  stream(hello.mutable_api_log(), log.ALog);
  stream(hello.mutable_perf_log(), log.PLog);
  stream(hello.mutable_entity_log(), log.ELog);
  stream(hello.mutable_runtime_log(), log.RLog);
  hello.set_rotate_file_num(log.Rotate.FileNum);
  hello.set_rotate_file_size_mb(log.Rotate.FileSize);
  const auto& doc = conf.DBs.DocDB;
  auto* d = hello.mutable_doc_db();
  d->set_enabled(doc.Enabled);
  d->set_provider(doc.Provider);
  d->set_url(doc.Url);
  d->set_username(doc.Username);
  d->set_password(doc.Password);
  const auto& ts = conf.DBs.TSDB;
  auto* t = hello.mutable_ts_db();
  t->set_enabled(ts.Enabled);
  t->set_provider(ts.Provider);
  t->set_url(ts.Url);
  t->set_username(ts.Username);
  t->set_password(ts.Password);
  t->set_organization(ts.Organization);
  t->set_token(ts.Token);
  return hello;
}

std::expected<std::unique_ptr<tev::service::TEVService>, std::string> StartIsolatedService(HostLaunch launch) {
  if (!launch.plugin || !launch.plugin->valid()) {
    return std::unexpected("plugin host of " + launch.service + " not started: no plugin file");
  }
  // Taken out before launch is moved, so that launch_ keeps no second reference and finish() can
  // really let the file go.
  PluginFilePtr plugin = std::move(launch.plugin);
  auto impl = std::make_shared<IsolatedService>(std::move(plugin), std::move(launch));
  // On failure impl is the last owner and goes away here; no proxy is handed out for a host that
  // never became ready.
  if (auto started = impl->firstStart(); !started) return std::unexpected(started.error());
  return std::make_unique<IsolatedProxy>(std::move(impl));
}

// A null pointer or a service running in the daemon itself gives false.
bool IsIsolated(const tev::service::TEVService* service) {
  return dynamic_cast<const IsolatedProxy*>(service) != nullptr;
}

// Null has several causes: no service, a service that is not isolated, or one that has been
// finished and has let its file go.
PluginFilePtr PluginFileOf(const tev::service::TEVService* service) {
  const auto* proxy = dynamic_cast<const IsolatedProxy*>(service);
  return proxy != nullptr ? proxy->plugin() : nullptr;
}

// A snapshot only: the host may end right after the answer. Services that are not isolated give
// false too, so this does not tell whether such a service works.
bool HostRunning(const tev::service::TEVService* service) {
  const auto* proxy = dynamic_cast<const IsolatedProxy*>(service);
  return proxy != nullptr && proxy->running();
}

}  // namespace tev::host
