// The plain gRPC server of bench/stream's frames as a process of its own, so that a bench can
// compare it with the real daemon with both out of the bench's process alike.
// Usage: tev_stream_plain_server RESPONSE
// Listens on a loopback port of the system's choosing, writes that port and a newline to standard
// output once it listens, and stops when standard input ends (the bench closed it or exited).
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "baseline.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RESPONSE\n", argv[0]);
    return 2;
  }
  tev::bench::PlainStreamService service(argv[1], tev_local::SendMessageRequest{});
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "could not listen on a loopback port\n");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  server->Shutdown();
  return 0;
}
