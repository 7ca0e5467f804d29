#include "tev/server/timed_call.h"

namespace tev::node {

nodeapi::TaskPool& PluginCallThreads() {
  static auto* pool = new nodeapi::TaskPool();  // never destroyed: see the header
  return *pool;
}

}  // namespace tev::node
