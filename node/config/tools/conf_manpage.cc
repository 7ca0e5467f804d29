// Writes tev.conf(5) to the file named by its first argument (the build's tev_daemon_docs).
#include <cstdio>
#include <fstream>

#include "tev/nodeconfig/keydocs.h"
#include "tev/version.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  for (const auto& key : tev::nodeconfig::DescribeKeys()) {
    if (key.Meaning.empty()) std::fprintf(stderr, "warning: tev.conf key %s is not described\n", key.Path.c_str());
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << tev::nodeconfig::ConfManualPage(tev::kVersionText + 1);  // without the "v"
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
