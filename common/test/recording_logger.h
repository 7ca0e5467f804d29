// A log stream that keeps its entries, for checking what the common helpers write.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tev/service/log.h"

namespace tev::common::testing {

class RecordingLogger final : public service::TEVLogger {
 public:
  struct Entry {
    service::Level level;
    std::string text;
  };

  void Log(service::Level level, std::string_view message, const std::source_location&) override {
    std::lock_guard lock(mu_);
    entries_.push_back(Entry{level, std::string(message)});
  }
  bool IsLevelEnabled(service::Level level) const override { return level <= max_; }
  // Entries above `max` are not written (as a stream set to that level).
  void SetLevel(service::Level max) { max_ = max; }

  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::atomic<service::Level> max_{service::Level::kTrace};
};

}  // namespace tev::common::testing
