// What one Logger holds, shared by the module's two libraries: the streams (tev_log) and the
// database-backed log operations (tev_log_structured), which are made on first use so that a program
// without database logs links no database code.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "stream.h"
#include "structured_ops.h"
#include "tev/log/log.h"

namespace tev::log {

struct Logger::Parts {
  std::shared_ptr<Stream> r, a, p, e;
  // Shared with the database-backed log operations of this logger.
  std::shared_ptr<std::atomic<bool>> log_db_enabled;
  std::once_flag ops_once;
  StructuredOps ops;  // set once, under ops_once
};

// The default logger of start-up, to which the module-level handles are bound.
Logger& StartupLogger();

}  // namespace tev::log
