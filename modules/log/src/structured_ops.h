// The seven database-backed log operation objects of one Logger, built together so that they share
// the logger's enable flag.
#pragma once

#include <atomic>
#include <memory>

#include "tev/log/structured.h"

namespace tev::log {

struct StructuredOps {
  std::unique_ptr<TEVStructuredWriter> Write;
  std::unique_ptr<TEVStructuredFinder> Find;
  std::unique_ptr<TEVStructuredComplexFinder> ComplexFind;
  std::unique_ptr<TEVStructuredPivotFinder> PivotFind;
  std::unique_ptr<TEVStructuredComplexPivotFinder> ComplexPivotFind;
  std::unique_ptr<TEVStructuredCounter> Count;
  std::unique_ptr<TEVStructuredComplexCounter> ComplexCount;
};

// Objects named "logWriter", "logFinder", "logComplexFinder", "logPivotFinder",
// "logComplexPivotFinder", "logCounter" and "logComplexCounter", all reading `logDBEnabled`.
StructuredOps NewStructuredOps(std::shared_ptr<const std::atomic<bool>> logDBEnabled);

}  // namespace tev::log
