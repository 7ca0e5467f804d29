#include "tev/server/plugin_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "tev/server/last_word.h"
#include "tev/util/fd.h"
#include "tev/util/gotext.h"

namespace tev::node {
namespace {

using tev::util::UniqueFd;

// The ELF identity of this process, which a plugin must share to be loadable.
constexpr unsigned char kHostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kHostData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
constexpr unsigned kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kHostMachine = EM_AARCH64;
#else
constexpr unsigned kHostMachine = EM_NONE;  // not checked here; dlopen still refuses a foreign one
#endif

const char* KindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "directory";
    case S_IFIFO: return "FIFO";
    case S_IFSOCK: return "socket";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    default: return "special file";
  }
}

// Reads exactly len bytes or fails. pread may return fewer bytes than asked, so the loop goes on
// from where it stopped; reaching the end of the file early counts as failure.
bool ReadAt(int fd, void* buf, std::size_t len, std::uint64_t off) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(fd, p, len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    off += static_cast<std::uint64_t>(n);
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Whether the file holds an ELF header for this machine and every byte its program headers
// refer to; returns why not.
Result<void> CheckSharedObject(int fd, std::uint64_t size) {
  ElfW(Ehdr) eh{};
  if (size < sizeof eh) return Fail(fmt::format("file of {} bytes is too short for an ELF header", size));
  if (!ReadAt(fd, &eh, sizeof eh, 0)) return Fail(fmt::format("read: {}", std::strerror(errno)));
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return Fail("no ELF header");
  if (eh.e_ident[EI_CLASS] != kHostClass) {
    return Fail(fmt::format("ELF class {} does not match this machine's", eh.e_ident[EI_CLASS]));
  }
  if (eh.e_ident[EI_DATA] != kHostData) {
    return Fail(fmt::format("ELF byte order {} does not match this machine's", eh.e_ident[EI_DATA]));
  }
  if (kHostMachine != EM_NONE && eh.e_machine != kHostMachine) {
    return Fail(fmt::format("ELF machine {} does not match this machine's ({})", eh.e_machine, kHostMachine));
  }
  if (eh.e_type != ET_DYN) return Fail(fmt::format("ELF type {} is not a shared object", eh.e_type));
  // The entry size must match, since the table is read below straight into an array of this
  // struct.
  if (eh.e_phnum == 0 || eh.e_phentsize != sizeof(ElfW(Phdr))) return Fail("no valid program header table");

  // For 64-bit files a table at byte 64 with 11 entries of 56 bytes ends at 64 + 616 = 680.
  const std::uint64_t table_end = std::uint64_t{eh.e_phoff} + std::uint64_t{eh.e_phnum} * sizeof(ElfW(Phdr));
  // The offset is compared on its own as well, because with a huge offset the sum could wrap round
  // to a small number.
  if (eh.e_phoff > size || table_end > size) {
    return Fail(fmt::format("truncated: program headers end at byte {}, the file has {} bytes", table_end, size));
  }
  std::vector<ElfW(Phdr)> ph(eh.e_phnum);
  if (!ReadAt(fd, ph.data(), ph.size() * sizeof(ElfW(Phdr)), eh.e_phoff)) {
    return Fail(fmt::format("read: {}", std::strerror(errno)));
  }
  for (std::size_t i = 0; i < ph.size(); ++i) {
    const std::uint64_t off = ph[i].p_offset, len = ph[i].p_filesz;
    // A segment without bytes in the file, such as one of zeroed memory only, cannot be cut off.
    if (len == 0) continue;
    // Written as a subtraction so that it cannot overflow; off <= size is known by then. In a file
    // of 1000 bytes, a segment at 900 with 200 bytes fails, since only 100 are left. The message
    // caps the sum for the same reason.
    if (off > size || len > size - off) {
      return Fail(fmt::format("truncated: segment {} ends at byte {}, the file has {} bytes", i,
                              off > UINT64_MAX - len ? UINT64_MAX : off + len, size));
    }
  }
  return {};
}

// Root, or the user the daemon runs as: nobody else may own what the daemon maps into itself.
bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Refuses `what` (a file, or "directory D of F") when a user other than root or the daemon's own
// could change it: another owner, or write access for other users or a group other than root's.
// A sticky directory is the exception for write access: others may add entries there but not
// replace one they do not own, and the next step checks the entry's owner.
Result<void> CheckNotReplaceable(const std::string& what, const struct stat& st) {
  const unsigned mode = st.st_mode & 07777;
  if (!TrustedOwner(st.st_uid)) {
    return Fail(fmt::format("{} is owned by uid {} (mode {:04o}), not by root or the daemon's user; refusing to load it",
                            what, st.st_uid, mode));
  }
  if (S_ISDIR(st.st_mode) && (mode & S_ISVTX)) return {};
  if (mode & S_IWOTH) {
    return Fail(fmt::format("{} has mode {:04o} and is writable by other users; refusing to load it", what, mode));
  }
  if ((mode & S_IWGRP) && st.st_gid != 0) {
    return Fail(fmt::format("{} has mode {:04o} and is writable by group {}; refusing to load it", what, mode,
                            st.st_gid));
  }
  return {};
}

// Every directory on the way to the plugin, both as named (the services directory and those above
// it) and as reached after following links, must be as safe as the file: whoever can write one
// can swap the file under it. `opened` is the file as opened; its resolved path must still lead
// to it.
Result<void> CheckDirectoriesOnTheWay(const std::filesystem::path& path, const struct stat& opened) {
  std::error_code ec;
  const std::filesystem::path named = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return Fail(fmt::format("{}: {}", path.string(), ec.message()));
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) return Fail(fmt::format("{}: {}", path.string(), ec.message()));

  auto checkParents = [&](const std::filesystem::path& p) -> Result<void> {
    std::filesystem::path dir;
    for (const auto& part : p.parent_path()) {
      dir /= part;
      struct stat st{};
      if (::lstat(dir.c_str(), &st) != 0) return Fail(fmt::format("{}: {}: {}", path.string(), dir.string(),
                                                                   std::strerror(errno)));
      // A link on the named way is judged by its directory (already checked) and its target,
      // which lies on the resolved way.
      if (S_ISLNK(st.st_mode)) continue;
      if (auto ok = CheckNotReplaceable(fmt::format("directory {} of {}", dir.string(), path.string()), st); !ok) {
        return ok;
      }
    }
    return {};
  };
  if (auto ok = checkParents(named); !ok) return ok;
  if (resolved != named) {
    if (auto ok = checkParents(resolved); !ok) return ok;
  }
  struct stat st{};
  if (::stat(resolved.c_str(), &st) != 0 || st.st_dev != opened.st_dev || st.st_ino != opened.st_ino) {
    return Fail(fmt::format("{} changed while it was checked; refusing to load it", path.string()));
  }
  return {};
}

}  // namespace

Result<void> CheckContract(const std::uint32_t* version) {
  if (version == nullptr) {
    return Fail(fmt::format("init TEVService failed: plugin exports no {} (not built with TEV_SERVICE_EXPORT)",
                            tev::service::kABIVersionSymbol));
  }
  if (*version != tev::service::kServiceABIVersion) {
    return Fail(fmt::format(
        "init TEVService failed: plugin contract {:#010x} differs from the node's {:#010x} (built against another "
        "SDK release or compiler)",
        *version, tev::service::kServiceABIVersion));
  }
  return {};
}

// The name becomes a single component of a path in the services directory, so separators and the
// dot names are refused. A NUL would cut the path short when it is passed on as a C string.
Result<void> ValidServiceName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Fail("invalid service name " + tev::util::Quote(name));
  }
  return {};
}

namespace {

// Non-blocking, so a FIFO opens at once and is refused by the check instead of waiting for a writer.
Result<UniqueFd> OpenForCheck(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  return fd;
}

// CheckPluginFile's checks on `fd`, the file as opened under `path`.
Result<void> CheckOpenedPluginFile(const std::filesystem::path& path, int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) {
    return Fail(fmt::format("{} is a {}, not a regular file; refusing to load it", path.string(), KindOf(st.st_mode)));
  }
  if (auto ok = CheckNotReplaceable(path.string(), st); !ok) return ok;
  if (auto ok = CheckDirectoriesOnTheWay(path, st); !ok) return ok;
  if (auto elf = CheckSharedObject(fd, static_cast<std::uint64_t>(st.st_size)); !elf) {
    return Fail(fmt::format("{}: not a loadable shared object: {}", path.string(), elf.error().message()));
  }
  return {};
}

}  // namespace

Result<void> CheckPluginFile(const std::filesystem::path& path) {
  auto fd = OpenForCheck(path);
  if (!fd) return std::unexpected(fd.error());
  return CheckOpenedPluginFile(path, fd->get());
}

Result<tev::util::UniqueFd> OpenPluginFile(const std::filesystem::path& path) {
  auto fd = OpenForCheck(path);
  if (!fd) return std::unexpected(fd.error());
  if (auto ok = CheckOpenedPluginFile(path, fd->get()); !ok) return std::unexpected(ok.error());
  return std::move(*fd);
}

namespace {

// The libraries opened so far, never closed: by path, the one that loads of that path reuse.
struct OpenLibrary {
  void* handle = nullptr;
  PluginFileId id;
};

std::mutex openMu;
std::map<std::string, OpenLibrary>& OpenLibraries() {  // guarded by openMu
  static auto* open = new std::map<std::string, OpenLibrary>;
  return *open;
}

// The entry point of an open library, once its contract version is the node's.
Result<tev::service::NewTEVServiceFn> EntryOf(void* handle, const std::filesystem::path& path) {
  void* entry = dlsym(handle, tev::service::kEntryPointSymbol);
  if (entry == nullptr) {
    return Fail(std::string("plugin: symbol ") + tev::service::kEntryPointSymbol + " not found in plugin " +
                path.string());
  }
  // Without the exported contract version we cannot know what NewTEVService returns.
  const auto* abi = static_cast<const std::uint32_t*>(dlsym(handle, tev::service::kABIVersionSymbol));
  if (auto ok = CheckContract(abi); !ok) return std::unexpected(ok.error());
  return reinterpret_cast<tev::service::NewTEVServiceFn>(entry);
}

// The name under which the loader opens the file open as `fd`.
std::string DescriptorName(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// `service`: whose library it is; its static constructors run in here.
Result<void*> Open(const std::string& name, const std::filesystem::path& service) {
  void* handle = nullptr;
  {
    PluginCallScope scope(service.stem().string(), "dlopen");
    handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) {
    const char* why = dlerror();
    std::string text = why ? why : "cannot open " + name;
    // Opened by a descriptor's name: the error names the plugin's path, as a load by path would.
    if (name != service.string() && text.starts_with(name)) text.replace(0, name.size(), service.string());
    return Fail(text);
  }
  return handle;
}

}  // namespace

Result<tev::service::NewTEVServiceFn> OpenServicePlugin(const std::filesystem::path& path) {
  if (auto ok = CheckPluginFile(path); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(openMu);
  auto& open = OpenLibraries();
  auto it = open.find(path.string());
  if (it == open.end()) {
    auto handle = Open(path.string(), path);
    if (!handle) return std::unexpected(handle.error());
    PluginFileId id;
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
      id = {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    it = open.emplace(path.string(), OpenLibrary{*handle, id}).first;
  }
  return EntryOf(it->second.handle, path);
}

Result<tev::service::NewTEVServiceFn> LoadedServicePlugin(const std::filesystem::path& path) {
  std::lock_guard lock(openMu);
  auto& open = OpenLibraries();
  auto it = open.find(path.string());
  if (it == open.end()) return Fail(path.string() + " was never loaded");
  return EntryOf(it->second.handle, path);
}

Result<PluginImage> ReadServicePlugin(const std::filesystem::path& path) {
  // The descriptor pins the file checked here: the library is opened through it when it is not
  // the one already open under the path.
  auto file = OpenPluginFile(path);
  if (!file) return std::unexpected(file.error());
  UniqueFd fd = std::move(*file);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  const PluginFileId id{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};

  std::lock_guard lock(openMu);
  auto& open = OpenLibraries();
  auto it = open.find(path.string());
  void* handle = nullptr;
  if (it == open.end()) {
    auto opened = Open(path.string(), path);
    if (!opened) return std::unexpected(opened.error());
    handle = *opened;
    it = open.emplace(path.string(), OpenLibrary{handle, id}).first;
  } else if (it->second.id.dev == id.dev && it->second.id.ino == id.ino) {
    // The loader maps a file once: the same file (or one written over in place, whose old
    // mapping is already damaged) gives the library already open.
    if (it->second.id.valid() && !(it->second.id == id)) {
      return Fail(fmt::format("{} was written over in place while loaded; install the new version as a new file "
                              "(install(1) or mv), or restart the node",
                              path.string()));
    }
    handle = it->second.handle;
  } else {
    // Another file under a path the loader already knows: opened by a name of its own, which
    // stays valid because the descriptor is never closed (the library never is either).
    auto library = Open(DescriptorName(fd.get()), path);
    if (!library) return std::unexpected(library.error());
    handle = *library;
    if (handle != it->second.handle) fd.release();
  }
  auto entry = EntryOf(handle, path);
  if (!entry) return std::unexpected(entry.error());
  return PluginImage{*entry, handle, id};
}

void AdoptServicePlugin(const std::filesystem::path& path, const PluginImage& image) {
  std::lock_guard lock(openMu);
  OpenLibraries()[path.string()] = OpenLibrary{image.handle, image.id};
}

Result<tev::service::NewTEVServiceFn> OpenServicePluginAt(int fd, const std::filesystem::path& path) {
  auto handle = Open(DescriptorName(fd), path);
  if (!handle) return std::unexpected(handle.error());
  return EntryOf(*handle, path);
}

}  // namespace tev::node
