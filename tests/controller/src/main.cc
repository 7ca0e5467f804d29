// tev-test-controller: the test controller as a program, for the demo and for trying a node by hand.
//
//   tev-test-controller make-certs DIR
//       writes ca.crt, controller.crt/.key and node.pem/.key (test-only keys) into DIR
//   tev-test-controller serve ADDRESS CERT_DIR
//       serves tev.Controller on ADDRESS (e.g. 127.0.0.1:12762) with the certificates of CERT_DIR,
//       answers every registration with node ID "demo-node", prints every call it receives, and
//       reads commands from standard input, one per line, until its end:
//         wait-registration SECONDS    until a node has registered
//         push JSON                    a Notification in its JSON form, e.g.
//                                      {"tevCommand":"START","serviceName":"example","serviceParams":"{}"}
//         wait-reply ID SECONDS        until the reply to notification ID has arrived
//         wait-state SERVICE STATE SECONDS   until SERVICE was reported in STATE after the last push
//         wait-message SECONDS         until a service message has arrived
//         sleep SECONDS
//       A wait that runs out prints "timeout: <command>" and ends the program with status 1.
#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "tev/testcontroller/controller.h"

namespace {

using tev::testcontroller::Record;
using tev::testcontroller::TestController;

std::mutex outMu;

void Print(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

std::chrono::milliseconds Secs(std::istream& in) {
  double s = 10;
  in >> s;
  return std::chrono::milliseconds(static_cast<long long>(s * 1000));
}

int Serve(const std::string& address, const std::string& certDir) {
  tev::testcontroller::TestPki pki{certDir + "/ca.crt", certDir + "/controller.crt", certDir + "/controller.key",
                                   certDir + "/node.pem", certDir + "/node.key"};
  TestController::Options opts;
  opts.address = address;
  opts.fallback = tev::testcontroller::Registration::Answer(TestController::DefaultResponse("demo-node"));
  opts.onCall = [](const std::string& method, const std::string& json) { Print("controller <- " + method + " " + json); };
  auto started = TestController::Start(pki, std::move(opts));
  if (!started) {
    std::cerr << "tev-test-controller: " << started.error().message() << "\n";
    return 1;
  }
  TestController& c = **started;
  Print("controller listening on " + address);
  std::string line;
  int pushed = 0;
  std::size_t stateMark = 0;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    bool ok = true;
    if (cmd.empty() || cmd[0] == '#') {
      continue;
    } else if (cmd == "wait-registration") {
      ok = c.WaitConnected(Secs(in));
    } else if (cmd == "push") {
      std::string json;
      std::getline(in >> std::ws, json);
      tev::Notification n;
      if (!google::protobuf::util::JsonStringToMessage(json, &n).ok()) {
        std::cerr << "tev-test-controller: not a notification: " << json << "\n";
        return 1;
      }
      if (n.id().empty()) n.set_id("req-" + std::to_string(++pushed));
      // Later waits for states look only at reports that arrive after this push.
      stateMark = c.Snapshot().states.size();
      Print("controller -> notification " + n.tev_command() + " " + n.service_name() + " id=" + n.id());
      c.Push(n);
    } else if (cmd == "wait-reply") {
      std::string id;
      in >> id;
      ok = c.WaitFor(
          [&](const Record& r) {
            for (const auto& rep : r.replies) {
              if (rep.request_id() == id) return true;
            }
            return false;
          },
          Secs(in));
    } else if (cmd == "wait-state") {
      std::string svc;
      long long state = 0;
      in >> svc >> state;
      ok = c.WaitFor(
          [&](const Record& r) {
            for (std::size_t i = stateMark; i < r.states.size(); ++i) {
              if (r.states[i].service_name() == svc && r.states[i].state() == state) return true;
            }
            return false;
          },
          Secs(in));
    } else if (cmd == "wait-message") {
      ok = c.WaitFor([](const Record& r) { return !r.messages.empty(); }, Secs(in));
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(Secs(in));
    } else {
      std::cerr << "tev-test-controller: unknown command " << cmd << "\n";
      return 1;
    }
    if (!ok) {
      Print("timeout: " + line);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage = "usage: tev-test-controller make-certs DIR | serve ADDRESS CERT_DIR";
  if (argc == 3 && std::string(argv[1]) == "make-certs") {
    auto pki = tev::testcontroller::MakeTestPki(argv[2]);
    if (!pki) {
      std::cerr << "tev-test-controller: " << pki.error().message() << "\n";
      return 1;
    }
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "serve") return Serve(argv[2], argv[3]);
  std::cerr << usage << "\n";
  return 2;
}
