// The real tevsnd with the example plugin under faults an operator meets: the process killed
// (SIGKILL) at any moment while config ops, configuration changes, documents and time-series
// points are being written, and a disk that fills up. Each daemon runs in a private mount
// namespace over a temporary root (tests/sandbox/tev-sandbox.sh).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_fixture.h"
#include "stream_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tev::nodeapi::testing::Command;
using tev::nodeapi::testing::Operation;
using tev::nodeapi::testing::StreamClient;

namespace {

constexpr int kRunning = 4;

using tev_daemon_test::FreePort;
using tev_daemon_test::ReadFile;
using tev_daemon_test::WriteFile;

// Output of a shell command run in the daemon's mount namespace (the full-disk tmpfs is only
// visible there).
std::string InNamespace(pid_t pid, const std::string& script, int* status = nullptr) {
  const std::string cmd = "nsenter -t " + std::to_string(pid) + " -m -- sh -c '" + script + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

// The system's "no space left on device", whichever way its first letter is cased.
bool SaysDiskFull(const std::string& text) { return text.find("o space left on device") != std::string::npos; }

tev_local::MessageFromMaster AddOp(const std::string& id, const std::string& param, const std::string& request) {
  auto cmd = Command("ADD_OPS", "example", "", request);
  auto* op = cmd.add_config_ops();
  op->set_id(id);
  op->set_param(param);
  return cmd;
}

// A local stream session: frames are read until the one answering the last command.
class Session {
 public:
  explicit Session(int port) : client_(std::make_unique<StreamClient>(port, std::chrono::seconds(120))) {}

  // The handshake and the snapshot of the one service; false when the daemon is not serving yet.
  bool Open() {
    auto first = client_->Next();
    if (!first || !first->has_node_info()) return false;
    return client_->Next().has_value();
  }

  std::optional<tev_local::ReplyNotificationRequest> Reply(const tev_local::MessageFromMaster& cmd) {
    if (!client_->Send(cmd)) return std::nullopt;
    for (auto f = client_->Next(); f; f = client_->Next()) {
      if (f->has_reply() && f->reply().request_id() == cmd.id()) return f->reply();
    }
    return std::nullopt;
  }

  // For START and UPDATE: the service's next settled state (running or error).
  std::optional<tev_local::UpdateServiceStateRequest> State(const tev_local::MessageFromMaster& cmd) {
    if (!client_->Send(cmd)) return std::nullopt;
    for (auto f = client_->Next(); f; f = client_->Next()) {
      if (f->has_service_state() && f->service_state().service_name() == "example" &&
          (f->service_state().state() == kRunning || f->service_state().state() == 5)) {
        return f->service_state();
      }
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<StreamClient> client_;
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tev-faults-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    work_ = root_ / "work";
    port_ = FreePort();
    const fs::path dir = root_ / "usr/local/tev/servicenode/services";
    fs::create_directories(dir);
    fs::copy_file(EXAMPLE_PLUGIN_PATH, dir / "example.so");
    // The daemon stores service configuration here; it exists on an installed node.
    fs::create_directories(ConfigDir());
  }
  void TearDown() override {
    Kill();
    fs::remove_all(root_);
  }

  // Standalone, both stores of the node on files under `data`.
  void WriteConf(const std::string& data) {
    WriteFile(work_ / "config" / "tev.conf",
              "general:\n  mode: standalone\ncli:\n  grpc: 127.0.0.1:" + std::to_string(port_) +
                  "\nservice:\n  timeout: 30\ndbs:\n  doc: {enabled: true, provider: filedb, url: " + data +
                  "/doc}\n  ts: {enabled: true, provider: tsfiledb, url: " + data + "/ts}\n" +
                  tev_daemon_test::IsolationSection());
  }

  // Runs `prelude` (shell, in the namespace) and then tevsnd.
  void Start(const std::string& prelude = "") {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (::chdir(work_.c_str()) != 0) ::_exit(127);
      int out = ::open((root_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int err = ::open((root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      const std::string script = prelude + "exec " + TEVSND_PATH;
      ::execl("/bin/bash", "bash", SANDBOX_PATH, root_.c_str(), "bash", "-c", script.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // A session on the started daemon, once it serves (within a minute).
  std::unique_ptr<Session> Connect() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = std::make_unique<Session>(port_);
      if (s->Open()) return s;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "tevsnd exited before serving: " << ReadFile(root_ / "stderr");
        return nullptr;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "tevsnd did not serve within a minute";
    return nullptr;
  }

  bool Alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  fs::path ConfigDir() const { return root_ / "etc/tev/servicenode/config"; }

  fs::path root_, work_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// What the writer was told was stored, and what it had sent when the daemon died.
struct Ledger {
  std::mutex mu;
  std::set<int> ackedOps, sentOps;
  std::set<int> ackedNotes, sentNotes;
  std::set<std::string> confTexts;  // every configuration text ever sent
  std::string ackedConf;            // the last one the daemon confirmed
};

// The stored ops: a JSON object of texts (identifier -> parameter; the node picks the
// identifiers), whose parameters are ops that were sent, holding every op that was confirmed.
void CheckOps(const std::string& text, const Ledger& ledger, int round) {
  nlohmann::json ops;
  ASSERT_NO_THROW(ops = nlohmann::json::parse(text)) << "round " << round << ": example.ops: " << text;
  ASSERT_TRUE(ops.is_object()) << text;
  std::set<int> stored;
  for (const auto& [id, param] : ops.items()) {
    ASSERT_TRUE(param.is_string()) << text;
    const std::string p = param.get<std::string>();
    ASSERT_TRUE(p.size() > 1 && p[0] == 'p') << text;
    const int i = std::stoi(p.substr(1));
    EXPECT_TRUE(ledger.sentOps.contains(i)) << "round " << round << ": op never sent: " << p;
    stored.insert(i);
  }
  for (int i : ledger.ackedOps) EXPECT_TRUE(stored.contains(i)) << "round " << round << ": confirmed op p" << i << " lost";
}

// The note collection: its last line a JSON array of record texts, each {"text":"n<i>"}, holding
// every note that was confirmed.
void CheckNotes(const fs::path& dataDir, const Ledger& ledger, int round) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dataDir / "doc")) {
    if (e.is_regular_file() && e.path().filename() == "notes.db") files.push_back(e.path());
  }
  if (ledger.ackedNotes.empty() && files.empty()) return;
  ASSERT_EQ(files.size(), 1u) << "round " << round;
  const std::string content = ReadFile(files[0]);
  const auto nl = content.rfind('\n');
  nlohmann::json texts;
  ASSERT_NO_THROW(texts = nlohmann::json::parse(nl == std::string::npos ? content : content.substr(nl + 1)))
      << "round " << round << ": notes.db: " << content;
  ASSERT_TRUE(texts.is_array());
  std::set<int> stored;
  for (const auto& t : texts) {
    ASSERT_TRUE(t.is_string());
    nlohmann::json record;
    ASSERT_NO_THROW(record = nlohmann::json::parse(t.get<std::string>())) << t;
    const std::string note = record.at("text").get<std::string>();
    stored.insert(std::stoi(note.substr(1)));
  }
  for (int i : ledger.ackedNotes) EXPECT_TRUE(stored.contains(i)) << "round " << round << ": confirmed note n" << i << " lost";
  for (int i : stored) EXPECT_TRUE(ledger.sentNotes.contains(i)) << "round " << round << ": note never sent: n" << i;
}

// Minute files: every complete line a point {"Timestamp":ms,"Value":n}; at least one point per
// confirmed note.
void CheckPoints(const fs::path& dataDir, const Ledger& ledger, int round) {
  std::size_t points = 0;
  if (!fs::exists(dataDir / "ts")) {
    EXPECT_TRUE(ledger.ackedNotes.empty());
    return;
  }
  for (const auto& e : fs::recursive_directory_iterator(dataDir / "ts")) {
    if (!e.is_regular_file() || e.path().extension() != ".db") continue;
    std::istringstream in(ReadFile(e.path()));
    const std::string content = in.str();
    std::string line;
    std::size_t complete = std::count(content.begin(), content.end(), '\n');
    for (std::size_t n = 0; n < complete && std::getline(in, line); ++n) {
      nlohmann::json p;
      ASSERT_NO_THROW(p = nlohmann::json::parse(line)) << "round " << round << ": " << e.path() << ": " << line;
      ASSERT_TRUE(p.contains("Timestamp") && p.contains("Value")) << line;
      ++points;
    }
  }
  EXPECT_GE(points, ledger.ackedNotes.size()) << "round " << round << ": confirmed points lost";
}

// Kill -9 at a random moment of a stream of writes, again and again: every stored file holds the
// old or the new content and parses, nothing confirmed is lost, and the daemon starts on it.
TEST_F(FaultTest, SigkillDuringWritesLeavesEveryFileWholeAndTheDaemonStarts) {
  const fs::path data = root_ / "data";
  WriteConf(data.string());
  Ledger ledger;
  ledger.ackedConf = "v: start";
  ledger.confTexts.insert(ledger.ackedConf);
  std::mt19937 rng(std::random_device{}());
  int next = 0;
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    Start();
    auto session = Connect();
    ASSERT_TRUE(session) << "round " << round;
    // The stored ops go back to the plugin at start; a damaged file would fail or drop them.
    auto started = session->State(Command("START", "example", ledger.ackedConf));
    ASSERT_TRUE(started) << "round " << round;
    ASSERT_EQ(started->state(), kRunning) << "round " << round << ": " << started->err();

    std::thread writer([&] {
      for (int n = 0;; ++n) {
        const int i = next++;
        if (n % 3 == 0) {
          {
            std::lock_guard l(ledger.mu);
            ledger.sentOps.insert(i);
          }
          auto r = session->Reply(AddOp("k" + std::to_string(i), "p" + std::to_string(i), "r" + std::to_string(i)));
          if (!r) return;
          if (r->framework_err().empty() && r->service_error().empty()) {
            std::lock_guard l(ledger.mu);
            ledger.ackedOps.insert(i);
          }
        } else if (n % 3 == 1) {
          {
            std::lock_guard l(ledger.mu);
            ledger.sentNotes.insert(i);
          }
          auto r = session->Reply(Operation("example", "note", "n" + std::to_string(i), "r" + std::to_string(i)));
          if (!r) return;
          if (r->service_response() == "noted") {
            std::lock_guard l(ledger.mu);
            ledger.ackedNotes.insert(i);
          }
        } else {
          const std::string text = "v: " + std::to_string(i);
          {
            std::lock_guard l(ledger.mu);
            ledger.confTexts.insert(text);
          }
          auto s = session->State(Command("UPDATE", "example", text));
          if (!s) return;
          if (s->state() == kRunning) {
            std::lock_guard l(ledger.mu);
            ledger.ackedConf = text;
          }
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 1500)(rng)));
    Kill();
    writer.join();
    session.reset();

    std::lock_guard l(ledger.mu);
    const std::string conf = ReadFile(ConfigDir() / "example.conf");
    EXPECT_TRUE(ledger.confTexts.contains(conf)) << "round " << round << ": example.conf holds \"" << conf << "\"";
    if (fs::exists(ConfigDir() / "example.ops")) {
      CheckOps(ReadFile(ConfigDir() / "example.ops"), ledger, round);
    } else {
      EXPECT_TRUE(ledger.ackedOps.empty()) << "round " << round << ": example.ops missing";
    }
    CheckNotes(data, ledger, round);
    CheckPoints(data, ledger, round);
    if (HasFatalFailure()) return;
    ledger.ackedConf = conf;  // what the next start is given: the stored text
  }
  RecordProperty("kills", kRounds);
  RecordProperty("confirmed_ops", static_cast<int>(ledger.ackedOps.size()));
  RecordProperty("confirmed_notes", static_cast<int>(ledger.ackedNotes.size()));
  std::cout << "kills survived: " << kRounds << ", confirmed ops " << ledger.ackedOps.size() << ", notes "
            << ledger.ackedNotes.size() << std::endl;

  // The last state starts once more and answers with every confirmed note.
  Start();
  auto session = Connect();
  ASSERT_TRUE(session);
  auto started = session->State(Command("START", "example", ledger.ackedConf));
  ASSERT_TRUE(started && started->state() == kRunning);
  auto notes = session->Reply(Operation("example", "notes", "", "final"));
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->service_error(), "");
  EXPECT_GE(std::stoul(notes->service_response()), ledger.ackedNotes.size()) << notes->service_response();
}

// A full disk under the node's configuration and stores (a 2 MiB tmpfs in the daemon's namespace):
// writes fail with the reason, the daemon keeps serving, and what was stored stays whole.
TEST_F(FaultTest, FullDiskFailsWritesClearlyAndKeepsWhatWasStored) {
  const std::string base = "/etc/tev/servicenode";
  WriteConf(base + "/data");
  Start("mkdir -p " + base + " && mount -t tmpfs -o size=2m tmpfs " + base + " && mkdir -p " + base + "/config && ");
  auto session = Connect();
  ASSERT_TRUE(session);
  auto started = session->State(Command("START", "example", "v: before"));
  ASSERT_TRUE(started && started->state() == kRunning) << (started ? started->err() : "no state");
  for (int i = 0; i < 3; ++i) {
    auto op = session->Reply(AddOp("k" + std::to_string(i), "p" + std::to_string(i), "a" + std::to_string(i)));
    ASSERT_TRUE(op && op->framework_err().empty() && op->service_error().empty());
    auto note = session->Reply(Operation("example", "note", "n" + std::to_string(i), "b" + std::to_string(i)));
    ASSERT_TRUE(note);
    ASSERT_EQ(note->service_response(), "noted") << note->service_error();
  }
  const std::string opsBefore = InNamespace(pid_, "cat " + base + "/config/example.ops");
  const std::string notesBefore = InNamespace(pid_, "cat $(find " + base + "/data/doc -name notes.db)");
  ASSERT_NE(opsBefore.find("\"p2\""), std::string::npos) << opsBefore;

  int status = 0;
  const std::string fill = InNamespace(pid_, "cat /dev/zero > " + base + "/fill", &status);
  ASSERT_TRUE(SaysDiskFull(fill)) << fill;

  // A new op: applied, but the failed write is the answer, with the reason.
  auto op = session->Reply(AddOp("k9", "p9", "full-op"));
  ASSERT_TRUE(op) << "no answer on a full disk";
  EXPECT_NE(op->service_error().find("failed to write config ops"), std::string::npos) << op->service_error();
  EXPECT_TRUE(SaysDiskFull(op->service_error())) << op->service_error();
  // A new configuration on a full disk: the stored text stays whole.
  InNamespace(pid_, "cat /dev/zero >> " + base + "/fill");
  auto updated = session->State(Command("UPDATE", "example", "v: " + std::string(64 * 1024, 'u')));
  ASSERT_TRUE(updated) << "no state on a full disk";
  EXPECT_EQ(InNamespace(pid_, "cat " + base + "/config/example.conf"), "v: before");
  // Fill whatever the op's attempt freed again, then a note: both stores refuse with the reason.
  InNamespace(pid_, "cat /dev/zero >> " + base + "/fill");
  auto note = session->Reply(Operation("example", "note", "big-" + std::string(64 * 1024, 'x'), "full-note"));
  ASSERT_TRUE(note) << "no answer on a full disk";
  EXPECT_TRUE(SaysDiskFull(note->service_error()))
      << "response: " << note->service_response() << " error: " << note->service_error();

  EXPECT_TRUE(Alive());
  EXPECT_EQ(InNamespace(pid_, "cat " + base + "/config/example.ops"), opsBefore);
  EXPECT_EQ(InNamespace(pid_, "cat $(find " + base + "/data/doc -name notes.db)"), notesBefore);
  auto listed = session->Reply(Operation("example", "notes", "", "list-full"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->service_error(), "");
  for (const char* n : {"n0", "n1", "n2"}) EXPECT_NE(listed->service_response().find(n), std::string::npos) << n;

  // Space again: writes work again.
  InNamespace(pid_, "rm -f " + base + "/fill");
  auto after = session->Reply(Operation("example", "note", "n-after", "after"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->service_response(), "noted") << after->service_error();
  auto op2 = session->Reply(AddOp("k10", "p10", "after-op"));
  ASSERT_TRUE(op2);
  EXPECT_EQ(op2->framework_err(), "");
  const std::string opsAfter = InNamespace(pid_, "cat " + base + "/config/example.ops");
  EXPECT_NE(opsAfter.find("\"p10\""), std::string::npos) << opsAfter;
  EXPECT_NE(opsAfter.find("\"p2\""), std::string::npos) << opsAfter;
  EXPECT_TRUE(Alive());
}

}  // namespace
