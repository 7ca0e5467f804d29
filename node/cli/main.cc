// tevsncli: operate the services of a standalone node on this host.
#include <iostream>

#include "tev/log/log.h"
#include "tev/tevsncli/tevsncli.h"

int main(int argc, char** argv) {
  // The default logger exists from the start, as in every program of the node.
  (void)tev::log::R();
  return tev::tevsncli::Run(argc, argv, std::cout, std::cerr);
}
