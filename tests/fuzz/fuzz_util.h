// Helpers shared by the fuzz targets. Each target is also compiled into the regression test with
// g++, so nothing here may depend on libFuzzer.
//
// Not thread-safe: a target runs one input at a time.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tev::fuzz {

// One directory per process for the targets whose parser reads a file; made on first use and
// removed at exit, so iterations overwrite the same few files and leave nothing behind.
class ScratchDir {
 public:
  static const std::filesystem::path& Get() {
    static ScratchDir dir;
    return dir.path_;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

 private:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tev-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path path_;
};

// Splits an input into at most `parts` pieces at each "\n--\n", so one input can carry a query and
// an update document (seed files stay readable). Missing pieces are empty.
inline std::vector<std::string_view> SplitInput(std::string_view in, std::size_t parts) {
  static constexpr std::string_view kSep = "\n--\n";
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    const auto at = in.find(kSep);
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + kSep.size());
  }
  out.push_back(in);
  out.resize(parts);
  return out;
}

// Replaces `path` with `bytes` (plain write: the targets own their scratch files).
inline bool WriteAll(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// A failed property: aborts so that libFuzzer (and the regression test, via a death) reports it.
[[noreturn]] inline void Violated(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

}  // namespace tev::fuzz
