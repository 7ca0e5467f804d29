// The privileges a plugin host runs with: the user, group and supplementary groups it becomes, and
// its resource limits. The daemon resolves the names of its configuration to ids
// (ResolveHostLimits), hands the result to the host program on its command line (HostLimitsArgs),
// and makes the service's files usable by that user (GrantServiceFiles). The host parses its
// arguments back (ParseHostLimitsArgs) and, after exec and before it loads any plugin code, applies
// them (ApplyHostLimits): limits first (while it may still raise them), then no_new_privs, then
// supplementary groups, group and user, and checks that the drop cannot be undone.
//
// Errors are texts naming what failed (the user, the group, the argument, the limit, the path).
// Stateless; the functions are safe from any thread, but ApplyHostLimits changes the whole process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tev::host {

struct HostLimits {
  std::optional<uid_t> uid;   // none: the daemon's user
  std::optional<gid_t> gid;   // none: the daemon's group; always set when uid is
  std::vector<gid_t> groups;  // supplementary groups, set whenever gid is
  std::uint64_t addressSpaceBytes = 0, openFiles = 0, processes = 0;  // 0: not limited here

  bool operator==(const HostLimits&) const = default;
};

// Names to ids through the system's user and group database. `user` empty: the daemon's user, and
// `group` (if any) alone is taken. A user's group is `group` when given, else the user's primary
// group; its supplementary groups are the user's groups in the database plus that group. A name of
// decimal digits that names no entry is taken as the id of one that must exist. The limits are
// those of the configuration: address space in MiB, open files, processes; 0 leaves one alone.
std::expected<HostLimits, std::string> ResolveHostLimits(const std::string& user, const std::string& group,
                                                         std::uint64_t addressSpaceMb, std::uint64_t openFiles,
                                                         std::uint64_t processes);

// Every argument starts with this, so the host program can pick its own arguments out.
inline constexpr std::string_view kHostLimitsArgPrefix = "--limit-";

// The argv form: "--limit-uid=N", "--limit-gid=N", "--limit-groups=N,N,...",
// "--limit-address-space=BYTES", "--limit-open-files=N", "--limit-processes=N", each only when set.
std::vector<std::string> HostLimitsArgs(const HostLimits& limits);
// The reverse, in any order. Refuses anything else: an unknown or repeated argument, a value that
// is not a plain decimal number in range, an empty group in the list, a user without a group.
std::expected<HostLimits, std::string> ParseHostLimitsArgs(std::span<const std::string> args);

// In the host, single-threaded, after exec and before dlopen: each non-zero limit as both soft and
// hard limit (RLIMIT_AS, RLIMIT_NOFILE, RLIMIT_NPROC), PR_SET_NO_NEW_PRIVS, then setgroups,
// setresgid and setresuid when ids are given. Afterwards checks the ids, the groups and
// no_new_privs, and that a process that left root cannot become root again. The first failure is
// returned; the process is then in an unknown state and should end.
std::expected<void, std::string> ApplyHostLimits(const HostLimits& limits);

// In the daemon, before the host starts: makes the service's files usable by the host's user
// without opening them to anyone else. By what each path is:
//  - "<x>.conf" or "<x>.ops" (the node's record of the service's configuration): stays the node's,
//    gets the host's group with read access for the group only (group write and execute removed),
//    which the node's later rewrites keep; missing, it is left for the node to write.
//  - a directory (the service's store directories): becomes the host user's, with all it holds.
//  - any other file (the service's own log files): becomes the host user's; a missing one is made
//    empty (mode 0644) for it, so the host can append to it in a directory it cannot write.
// Symbolic links are never followed, neither the paths themselves nor anything under a directory,
// and a file with more than one hard link is refused: what the host's user may have put there must
// not lead the daemon to hand over other files. Nothing is done when the host keeps the daemon's
// user. The directories above each path are left as they are (they must let the user pass).
std::expected<void, std::string> GrantServiceFiles(const HostLimits& limits,
                                                   std::span<const std::filesystem::path> paths);

// The directory a file store rooted at `root` (absolute, as the store makes it) keeps the database
// `name` of `service` in: root + "/" + "<service>_<name>" ("<service>" for an empty name). Refused
// when that database name would not be one directory right under the root: empty, "." or "..",
// or holding "/" or NUL. `name` comes from plugin code and is trusted no further.
std::expected<std::filesystem::path, std::string> StoreDirOf(const std::filesystem::path& root,
                                                             const std::string& service, const std::string& name);

// In the daemon, when a host under another user opens a file store: makes `root` (with its parents,
// 0775 before the umask) and `dir` (StoreDirOf) when missing, checks that the host's user can pass
// through the root and everything above it (which stay as they are: the root is never opened to
// the user), and hands `dir` with all it holds to the user (GrantServiceFiles). A `dir` that is not
// a directory (a link, a file) is refused.
std::expected<void, std::string> PrepareStoreDir(const HostLimits& limits, const std::filesystem::path& root,
                                                 const std::filesystem::path& dir);

}  // namespace tev::host
