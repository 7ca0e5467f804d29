// logFileWriter: appends each entry to a plain file that is opened and closed around every write,
// so that files moved or removed by other tools are simply created again. Safe from any thread:
// `mu` serialises open-write-close.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "log_object.h"
#include "tev/util/err.h"

namespace tev::log {

// Go's lower-case errno text ("permission denied").
std::string ErrnoText(int err);

// Go's text of a failed file operation: "open /x/y.log: permission denied".
std::string PathErrorText(std::string_view op, const std::filesystem::path& path, int err);

// Creates `dir` and its missing parents (0777 before the umask). Fails with Go's MkdirAll text.
Result<void> MkdirAll(const std::filesystem::path& dir);

class LogFileWriter final : public Writer {
 public:
  LogFileWriter(std::filesystem::path dir, std::filesystem::path file)
      : logPath_(std::move(dir)), logFile_(std::move(file)) {}

  // Open (append, create 0644), write, close. On a failed open nothing is written and the error
  // is "can't open file: path = <path>, err = <cause>".
  Result<size_t> Write(std::string_view bytes) override;

  const std::filesystem::path& path() const { return logFile_; }

 private:
  std::filesystem::path logPath_;
  std::filesystem::path logFile_;
  std::mutex mu_;
};

// Makes sure the parent directory of `file` exists; fails with
// "can't mkdirall directory: path = <dir>, err = <cause>". Opens nothing.
Result<std::shared_ptr<LogFileWriter>> NewFileWriter(const std::filesystem::path& file);

}  // namespace tev::log
