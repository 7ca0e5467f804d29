/*
 * Resolves a user and group to numeric ids, carries them and three resource limits as NAME=VALUE
 * arguments, and applies them to the calling process. A HostLimits value links the steps:
 * ResolveHostLimits fills it, HostLimitsArgs and ParseHostLimitsArgs turn it into text and back,
 * and ApplyHostLimits gives up privileges by it. GrantServiceFiles and PrepareStoreDir change
 * owners of files, so a process that does both has to call them before ApplyHostLimits drops root.
 * An id that is unset, or a limit of 0, means that setting is left as it is. Errors travel as text
 * in std::expected, and steps completed before an error are not undone.
 */
#include "tev/host/limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "tev/util/fd.h"
#include "tev/util/gotext.h"

namespace tev::host {
namespace {

using tev::util::Quote;

// The default T lets functions without a result write plain Fail("..."); the others must name
// their value type, since it cannot be deduced from the text.
template <class T = void>
std::expected<T, std::string> Fail(std::string text) {
  return std::unexpected(std::move(text));
}

// (uid_t)-1 and (gid_t)-1 mean "leave unchanged" to the set*id calls: never an id to become.
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint32_t>::max() - 1;
// The kernel's own bound on supplementary groups.
constexpr std::size_t kMaxGroups = 65536;

// Signs, spaces and the empty string are refused, so "-1" or "+5" cannot reach a number parser.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Leading zeros are accepted ("007" gives 7), while a value past 64 bits, such as
// 18446744073709551616, makes from_chars report an error and yields nullopt.
std::optional<std::uint64_t> Decimal(std::string_view s) {
  if (!AllDigits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// sysconf returns -1 when the system names no size; 16384 is then only a starting point, as
// WithLookupBuffer grows it.
std::size_t LookupBufferSize(int name) {
  const long n = ::sysconf(name);
  return n > 0 ? static_cast<std::size_t>(n) : 16384;
}

// Owns its name: the strings in a passwd struct point into the lookup buffer, which is gone once
// the lookup returns.
struct UserEntry {
  uid_t uid;
  gid_t gid;
  std::string name;
};

// Runs a getpw*_r / getgr*_r lookup with a buffer that grows while the entry does not fit.
// Returns the system's error number (0: done; the entry may still be absent).
template <class Lookup>
int WithLookupBuffer(int sizeName, Lookup&& lookup) {
  std::vector<char> buf(LookupBufferSize(sizeName));
  for (;;) {
    const int rc = lookup(buf.data(), buf.size());
    // The size cap ends the loop if ERANGE never stops: 16384 doubles ten times to 16777216, and
    // an ERANGE at that size goes back to the caller as an ordinary error.
    if (rc != ERANGE || buf.size() >= (1u << 24)) return rc;
    buf.resize(buf.size() * 2);
  }
}

// Three outcomes: an error text when the database could not be read, an empty optional when it
// holds no such user, or the entry. The name is tried before the number, so a user actually named
// "1000" wins over uid 1000.
std::expected<std::optional<UserEntry>, std::string> FindUser(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::optional<UserEntry> entry;
  // Has to run inside the lookup callback, while the buffer that pw.pw_name points into still
  // exists.
  auto take = [&] {
    if (found != nullptr) entry = UserEntry{pw.pw_uid, pw.pw_gid, pw.pw_name};
  };
  int rc = WithLookupBuffer(_SC_GETPW_R_SIZE_MAX, [&](char* buf, std::size_t len) {
    int r = ::getpwnam_r(name.c_str(), &pw, buf, len, &found);
    if (r == 0) take();
    return r;
  });
  // Only a clean "not there" falls through to the id; a failed name lookup must not be mistaken
  // for an absent name.
  if (rc == 0 && !entry && AllDigits(name)) {
    const auto id = Decimal(name);
    // The bound comes before the cast to 32 bits: without it 4294967296 would wrap to 0 and name
    // root.
    if (id && *id <= kMaxId) {
      rc = WithLookupBuffer(_SC_GETPW_R_SIZE_MAX, [&](char* buf, std::size_t len) {
        int r = ::getpwuid_r(static_cast<uid_t>(*id), &pw, buf, len, &found);
        if (r == 0) take();
        return r;
      });
    }
  }
  if (rc != 0) return Fail<std::optional<UserEntry>>(fmt::format("cannot look up user {}: {}", Quote(name), std::strerror(rc)));
  return entry;
}

// Same order and outcomes as FindUser. Only the number is kept, so nothing refers to the buffer
// afterwards.
std::expected<std::optional<gid_t>, std::string> FindGroup(const std::string& name) {
  group gr{};
  group* found = nullptr;
  std::optional<gid_t> gid;
  int rc = WithLookupBuffer(_SC_GETGR_R_SIZE_MAX, [&](char* buf, std::size_t len) {
    int r = ::getgrnam_r(name.c_str(), &gr, buf, len, &found);
    if (r == 0 && found != nullptr) gid = gr.gr_gid;
    return r;
  });
  if (rc == 0 && !gid && AllDigits(name)) {
    const auto id = Decimal(name);
    if (id && *id <= kMaxId) {
      rc = WithLookupBuffer(_SC_GETGR_R_SIZE_MAX, [&](char* buf, std::size_t len) {
        int r = ::getgrgid_r(static_cast<gid_t>(*id), &gr, buf, len, &found);
        if (r == 0 && found != nullptr) gid = gr.gr_gid;
        return r;
      });
    }
  }
  if (rc != 0) return Fail<std::optional<gid_t>>(fmt::format("cannot look up group {}: {}", Quote(name), std::strerror(rc)));
  return gid;
}

// Lists the groups the database gives the user, plus gid itself, which getgrouplist adds even when
// the user is not listed as a member. The result is sorted and free of duplicates.
std::expected<std::vector<gid_t>, std::string> GroupsOf(const UserEntry& user, gid_t gid) {
  int count = 32;
  std::vector<gid_t> groups;
  for (;;) {
    groups.resize(static_cast<std::size_t>(count));
    // Goes in as the capacity and comes back as the number of groups stored, or as the number
    // needed when the array was too small.
    int n = count;
    if (::getgrouplist(user.name.c_str(), gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      break;
    }
    // A retry makes sense only if more room was asked for; otherwise the loop could spin forever.
    // With 40 groups the first call fails at 32 and sets n to 40, and the second succeeds.
    if (n <= count || static_cast<std::size_t>(n) > kMaxGroups) {
      return Fail<std::vector<gid_t>>(fmt::format("cannot list the groups of user {}", Quote(user.name)));
    }
    count = n;
  }
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

// Writes the form the groups argument uses: {4, 27} becomes "4,27", and an empty list becomes an
// empty string.
std::string JoinIds(const std::vector<gid_t>& ids) {
  std::string out;
  for (gid_t id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

// Takes a copy so that two lists can be compared as sets without disturbing the caller's order.
std::vector<gid_t> Sorted(std::vector<gid_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The writer and the parser share these names, so the two cannot drift apart.
constexpr std::string_view kUid = "uid", kGid = "gid", kGroups = "groups", kAddressSpace = "address-space",
                           kOpenFiles = "open-files", kProcesses = "processes";

std::string Arg(std::string_view key, std::string_view value) {
  return fmt::format("{}{}={}", kHostLimitsArgPrefix, key, value);
}

}  // namespace

// A user brings a uid, a gid and a full group list. A group alone sets only the gid and a list of
// just that group, and with neither name the ids stay unset and only the resource limits are
// carried.
std::expected<HostLimits, std::string> ResolveHostLimits(const std::string& user, const std::string& group,
                                                         std::uint64_t addressSpaceMb, std::uint64_t openFiles,
                                                         std::uint64_t processes) {
  HostLimits limits;
  // Checked before multiplying, as the product would silently wrap: the largest accepted value is
  // 17592186044415 MB.
  if (addressSpaceMb > std::numeric_limits<std::uint64_t>::max() / 1048576) {
    return Fail<HostLimits>(fmt::format("address space limit of {} MB is too large", addressSpaceMb));
  }
  limits.addressSpaceBytes = addressSpaceMb * 1048576;
  limits.openFiles = openFiles;
  limits.processes = processes;
  // The lookups take C strings, which end at the first NUL, so "root" followed by NUL and more
  // text would otherwise be looked up as root.
  if (user.find('\0') != std::string::npos) return Fail<HostLimits>("invalid user name " + Quote(user));
  if (group.find('\0') != std::string::npos) return Fail<HostLimits>("invalid group name " + Quote(group));

  std::optional<gid_t> chosen;
  if (!group.empty()) {
    auto gid = FindGroup(group);
    if (!gid) return std::unexpected(gid.error());
    if (!*gid) return Fail<HostLimits>(fmt::format("group {} not found in the group database", Quote(group)));
    chosen = **gid;
  }
  if (user.empty()) {
    if (chosen) {
      limits.gid = chosen;
      limits.groups = {*chosen};
    }
    return limits;
  }
  auto entry = FindUser(user);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return Fail<HostLimits>(fmt::format("user {} not found in the user database", Quote(user)));
  const UserEntry& found = **entry;
  limits.uid = found.uid;
  // An explicit group replaces the user's primary group, and GroupsOf then builds the list around
  // the replacement.
  limits.gid = chosen.value_or(found.gid);
  auto groups = GroupsOf(found, *limits.gid);
  if (!groups) return std::unexpected(groups.error());
  limits.groups = std::move(*groups);
  return limits;
}

// Leaves out whatever is unset, and writes gid and groups as a pair because ParseHostLimitsArgs
// refuses one without the other.
std::vector<std::string> HostLimitsArgs(const HostLimits& limits) {
  std::vector<std::string> args;
  if (limits.uid) args.push_back(Arg(kUid, std::to_string(*limits.uid)));
  if (limits.gid) {
    args.push_back(Arg(kGid, std::to_string(*limits.gid)));
    // Written even for an empty list; the parser reads the empty value as "no supplementary
    // groups".
    args.push_back(Arg(kGroups, JoinIds(limits.groups)));
  }
  if (limits.addressSpaceBytes != 0) args.push_back(Arg(kAddressSpace, std::to_string(limits.addressSpaceBytes)));
  if (limits.openFiles != 0) args.push_back(Arg(kOpenFiles, std::to_string(limits.openFiles)));
  if (limits.processes != 0) args.push_back(Arg(kProcesses, std::to_string(limits.processes)));
  return args;
}

// Accepts the arguments in any order but is strict otherwise: an unknown name, a repeated name or
// a malformed value fails the whole parse.
std::expected<HostLimits, std::string> ParseHostLimitsArgs(std::span<const std::string> args) {
  HostLimits limits;
  // Holds views into the strings of args, which outlive this map. It also records which names were
  // given, for the pairing checks after the loop.
  std::map<std::string_view, std::string_view> seen;
  for (const std::string& arg : args) {
    auto bad = [&](std::string_view why) {
      return Fail<HostLimits>(fmt::format("host limit argument {}: {}", Quote(arg), why));
    };
    const std::string_view text = arg;
    const auto eq = text.find('=');
    if (!text.starts_with(kHostLimitsArgPrefix) || eq == std::string_view::npos) {
      return bad(fmt::format("not of the form {}NAME=VALUE", kHostLimitsArgPrefix));
    }
    const std::string_view key = text.substr(kHostLimitsArgPrefix.size(), eq - kHostLimitsArgPrefix.size());
    const std::string_view value = text.substr(eq + 1);
    if (key != kUid && key != kGid && key != kGroups && key != kAddressSpace && key != kOpenFiles &&
        key != kProcesses) {
      return bad("unknown name");
    }
    if (!seen.emplace(key, value).second) return bad("given twice");
    if (key == kGroups) {
      if (value.empty()) continue;
      std::size_t from = 0;
      for (;;) {
        const auto comma = value.find(',', from);
        // For "4,27" the first round reads "4" up to the comma at 1, and the second starts at 2
        // and reads "27" to the end. A doubled or trailing comma leaves an empty piece, which
        // Decimal refuses.
        const auto id = Decimal(value.substr(from, comma == std::string_view::npos ? comma : comma - from));
        if (!id || *id > kMaxId) return bad("not a list of group ids");
        limits.groups.push_back(static_cast<gid_t>(*id));
        if (limits.groups.size() > kMaxGroups) return bad("too many groups");
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
      continue;
    }
    const auto number = Decimal(value);
    if (!number) return bad("not a decimal number");
    if (key == kUid || key == kGid) {
      if (*number > kMaxId) return bad("not a valid id");
      if (key == kUid) {
        limits.uid = static_cast<uid_t>(*number);
      } else {
        limits.gid = static_cast<gid_t>(*number);
      }
    } else if (key == kAddressSpace) {
      limits.addressSpaceBytes = *number;
    } else if (key == kOpenFiles) {
      limits.openFiles = *number;
    } else {
      limits.processes = *number;
    }
  }
  auto missing = [&](std::string_view given, std::string_view needed) {
    return Fail<HostLimits>(fmt::format("host limit arguments: {}{} without {}{}", kHostLimitsArgPrefix, given,
                                        kHostLimitsArgPrefix, needed));
  };
  // These checks wait until all arguments are read, since a partner may come later. They keep an
  // id change from going ahead with part of the old group identity still in place.
  if (seen.contains(kUid) && !seen.contains(kGid)) return missing(kUid, kGid);
  if (seen.contains(kGid) && !seen.contains(kGroups)) return missing(kGid, kGroups);
  if (seen.contains(kGroups) && !seen.contains(kGid)) return missing(kGroups, kGid);
  return limits;
}

// The order is fixed: setgroups and setresgid need a privilege that leaving root takes away, so
// the user changes last. An error can leave the process partly changed, so a caller cannot treat
// it as "nothing happened".
std::expected<void, std::string> ApplyHostLimits(const HostLimits& limits) {
  if (limits.uid && !limits.gid) return Fail("host limits: a user without a group");
  // Limits first: once the user is not root any more, none could be raised.
  const struct {
    int resource;
    const char* name;
    std::uint64_t value;
  } resources[] = {{RLIMIT_AS, "RLIMIT_AS", limits.addressSpaceBytes},
                   {RLIMIT_NOFILE, "RLIMIT_NOFILE", limits.openFiles},
                   {RLIMIT_NPROC, "RLIMIT_NPROC", limits.processes}};
  for (const auto& r : resources) {
    if (r.value == 0) continue;
    // Soft and hard limit get the same value, so an unprivileged process cannot raise the limit
    // again later.
    const rlimit rl{static_cast<rlim_t>(r.value), static_cast<rlim_t>(r.value)};
    if (::setrlimit(r.resource, &rl) != 0) {
      return Fail(fmt::format("cannot set {} to {}: {}", r.name, r.value, std::strerror(errno)));
    }
  }
  // From here on no execve can gain privileges through set-user-id, set-group-id or file
  // capabilities. The flag passes to children and cannot be cleared.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Fail(fmt::format("cannot set no_new_privs: {}", std::strerror(errno)));
  }
  if (limits.gid) {
    // Replaces the whole list, so groups inherited from the starting user disappear; an empty list
    // drops them all.
    if (::setgroups(limits.groups.size(), limits.groups.data()) != 0) {
      return Fail(fmt::format("cannot set the supplementary groups to [{}]: {}", JoinIds(limits.groups),
                              std::strerror(errno)));
    }
    // Real, effective and saved ids are all set, because a leftover saved id could be switched
    // back to.
    if (::setresgid(*limits.gid, *limits.gid, *limits.gid) != 0) {
      return Fail(fmt::format("cannot set the group to {}: {}", *limits.gid, std::strerror(errno)));
    }
  }
  if (limits.uid && ::setresuid(*limits.uid, *limits.uid, *limits.uid) != 0) {
    return Fail(fmt::format("cannot set the user to {}: {}", *limits.uid, std::strerror(errno)));
  }

  // What the process is now, not what the calls said.
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return Fail("no_new_privs did not take effect");
  if (limits.gid) {
    gid_t r = 0, e = 0, s = 0;
    if (::getresgid(&r, &e, &s) != 0 || r != *limits.gid || e != *limits.gid || s != *limits.gid) {
      return Fail(fmt::format("group {} did not take effect (real {}, effective {}, saved {})", *limits.gid, r, e, s));
    }
    // Sized to the kernel's maximum, so getgroups cannot fail for lack of room.
    std::vector<gid_t> now(kMaxGroups);
    const int n = ::getgroups(static_cast<int>(now.size()), now.data());
    now.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    // Compared as sets, as the kernel need not return the ids in the order they were given.
    if (n < 0 || Sorted(now) != Sorted(limits.groups)) {
      return Fail(fmt::format("supplementary groups [{}] did not take effect: [{}]", JoinIds(limits.groups),
                              JoinIds(now)));
    }
  }
  if (limits.uid) {
    uid_t r = 0, e = 0, s = 0;
    if (::getresuid(&r, &e, &s) != 0 || r != *limits.uid || e != *limits.uid || s != *limits.uid) {
      return Fail(fmt::format("user {} did not take effect (real {}, effective {}, saved {})", *limits.uid, r, e, s));
    }
    // A process configured to stay uid 0 keeps its capabilities, so the checks below apply only to
    // other users.
    if (*limits.uid != 0) {
      // Dropping root must have dropped its capabilities with it, for good.
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      // Version 3 of this interface splits the 64 capability bits over several 32-bit words, so
      // each element must be examined.
      __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
      if (::syscall(SYS_capget, &header, caps) != 0) {
        return Fail(fmt::format("cannot read the capabilities: {}", std::strerror(errno)));
      }
      for (const auto& c : caps) {
        if (c.effective != 0 || c.permitted != 0) return Fail("capabilities kept after leaving root");
      }
      // These calls are meant to fail. Success proves a way back to root, and the process has then
      // already taken it, so the caller gets an error.
      if (::setuid(0) == 0 || ::seteuid(0) == 0) return Fail("root could be regained after leaving it");
      // Group 0 may have been asked for explicitly, in which case setting it again would succeed
      // and prove nothing.
      if (*limits.gid != 0 && (::setgid(0) == 0 || ::setegid(0) == 0)) {
        return Fail("group root could be regained after leaving it");
      }
    }
  }
  return {};
}

namespace {

using Fd = tev::util::UniqueFd;

// How deep a store directory may nest: far beyond any store's own layout.
constexpr int kMaxDepth = 64;

struct Owner {
  uid_t uid;
  gid_t gid;
};

// Works on the open descriptor, so the file checked is the file changed. A hard link is another
// name for the same inode, perhaps outside the tree, and its owner would change too. That test
// comes first, so even a file with the right owner already is refused. Directories are exempt
// because their link count normally exceeds one.
std::expected<void, std::string> OwnOpened(int fd, const struct stat& st, const Owner& to, const std::string& what) {
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    return Fail(fmt::format("{} has {} hard links; refusing to hand it over", what, st.st_nlink));
  }
  if (st.st_uid == to.uid && st.st_gid == to.gid) return {};
  if (::fchown(fd, to.uid, to.gid) != 0) return Fail(fmt::format("cannot chown {}: {}", what, std::strerror(errno)));
  return {};
}

// `dir` (open, already checked) and everything under it become `to`'s. Entries are opened
// relative to their directory and never through a link.
std::expected<void, std::string> OwnTree(int dirFd, const std::string& path, const Owner& to, int depth) {
  // Each level keeps its own descriptor and a duplicate open during the recursion, so the bound
  // limits descriptors as well as stack. The caller starts at 1, so 64 levels pass, counting the
  // top directory, and the 65th fails.
  if (depth > kMaxDepth) return Fail(fmt::format("{}: nested deeper than {} directories", path, kMaxDepth));
  // closedir will close the descriptor it was given; the duplicate leaves dirFd usable for the
  // calls relative to it and still owned by the caller.
  const int listFd = ::dup(dirFd);
  if (listFd < 0) return Fail(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listFd), ::closedir);
  if (!dir) {
    ::close(listFd);
    return Fail(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  }
  while (dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    // Following ".." would climb out of the tree, and "." would visit the same directory again.
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + e->d_name;
    struct stat st{};
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry may be removed between the listing and this call; one that is gone needs no new
      // owner.
      if (errno == ENOENT) continue;
      return Fail(fmt::format("cannot stat {}: {}", child, std::strerror(errno)));
    }
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      // The name may be replaced after the stat above: O_NOFOLLOW refuses a link put there, and
      // O_NONBLOCK keeps a FIFO from blocking the open.
      const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
      Fd fd(::openat(dirFd, e->d_name, flags));
      if (fd.get() < 0) {
        if (errno == ENOENT) continue;
        return Fail(fmt::format("cannot open {}: {}", child, std::strerror(errno)));
      }
      // What was opened, which is what gets chowned, whatever the name points to by now.
      if (::fstat(fd.get(), &st) != 0) return Fail(fmt::format("cannot stat {}: {}", child, std::strerror(errno)));
      if (auto owned = OwnOpened(fd.get(), st, to, child); !owned) return owned;
      if (S_ISDIR(st.st_mode)) {
        if (auto owned = OwnTree(fd.get(), child, to, depth + 1); !owned) return owned;
      }
    } else if (st.st_uid != to.uid || st.st_gid != to.gid) {
      // A link, socket or FIFO: the entry itself, never what a link points to.
      if (::fchownat(dirFd, e->d_name, to.uid, to.gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
        return Fail(fmt::format("cannot chown {}: {}", child, std::strerror(errno)));
      }
    }
  }
  return {};
}

// Looks at the last extension only, so "a.conf" counts and "a.conf.bak" does not.
bool IsNodeRecord(const std::filesystem::path& path) {
  const auto ext = path.extension();
  return ext == ".conf" || ext == ".ops";
}

}  // namespace

// Directories are handed over with all their contents and plain files are given away whole, while
// node records keep their owner and only become readable by the group. Does nothing when no user
// is set or the process already runs as that user.
std::expected<void, std::string> GrantServiceFiles(const HostLimits& limits,
                                                   std::span<const std::filesystem::path> paths) {
  if (!limits.uid || *limits.uid == ::geteuid()) return {};
  if (!limits.gid) return Fail("host limits: a user without a group");
  const Owner to{*limits.uid, *limits.gid};
  for (const auto& path : paths) {
    const std::string what = path.string();
    const bool record = IsNodeRecord(path);
    // O_NOFOLLOW covers only the last part of the path: a link there fails with ELOOP, but links
    // in parent directories are followed.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0 && errno == ENOENT) {
      // A missing record is left missing; any other missing path is created as an empty file.
      if (record) continue;
      // Made for the host to append to; O_EXCL: never one that appeared meanwhile.
      Fd made(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
      if (made.get() < 0) return Fail(fmt::format("cannot create {}: {}", what, std::strerror(errno)));
      // The umask trims the mode passed to open, for example to 0600 under 077, so the mode is set
      // again explicitly.
      if (::fchmod(made.get(), 0644) != 0 || ::fchown(made.get(), to.uid, to.gid) != 0) {
        return Fail(fmt::format("cannot hand {} over: {}", what, std::strerror(errno)));
      }
      continue;
    }
    if (fd.get() < 0) {
      if (errno == ELOOP) return Fail(fmt::format("{} is a symbolic link; refusing to hand it over", what));
      return Fail(fmt::format("cannot open {}: {}", what, std::strerror(errno)));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Fail(fmt::format("cannot stat {}: {}", what, std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) {
      if (auto owned = OwnOpened(fd.get(), st, to, what); !owned) return owned;
      // OwnTree changes only what lies below the directory, so the directory itself has to be done
      // just before.
      if (auto owned = OwnTree(fd.get(), what, to, 1); !owned) return owned;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is neither a file nor a directory", what));
    if (!record) {
      if (auto owned = OwnOpened(fd.get(), st, to, what); !owned) return owned;
      continue;
    }
    if (st.st_nlink > 1) return Fail(fmt::format("{} has {} hard links; refusing to hand it over", what, st.st_nlink));
    // The node's record stays the node's: the host's group may read it, nobody gains more.
    const mode_t mode = (st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IXGRP | S_ISUID | S_ISGID)) | S_IRGRP;
    // The uid of -1 keeps the owner. The group changes before the mode, or the old group could
    // briefly read the record.
    if (st.st_gid != to.gid && ::fchown(fd.get(), static_cast<uid_t>(-1), to.gid) != 0) {
      return Fail(fmt::format("cannot give {} to group {}: {}", what, to.gid, std::strerror(errno)));
    }
    // By the mask above 0600 becomes 0640, 0664 becomes 0644 and 02770 becomes 0740.
    if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
      return Fail(fmt::format("cannot make {} readable by group {}: {}", what, to.gid, std::strerror(errno)));
    }
  }
  return {};
}

// Service "a" with name "b" gives root/a_b, and an empty name gives root/a.
std::expected<std::filesystem::path, std::string> StoreDirOf(const std::filesystem::path& root,
                                                             const std::string& service, const std::string& name) {
  const std::string db = name.empty() ? service : service + "_" + name;
  // Without "/" and the dot names the result stays directly under root, which PrepareStoreDir
  // demands. The service is tested by itself, since an empty one with name "x" would give the
  // non-empty "_x".
  if (service.empty() || db == "." || db == ".." || db.find('/') != std::string::npos ||
      db.find('\0') != std::string::npos) {
    return Fail<std::filesystem::path>(fmt::format(
        "invalid store name {} of service {}: the database name must not be empty, \".\" or \"..\", nor contain "
        "\"/\" or NUL",
        Quote(name), Quote(service)));
  }
  if (!root.is_absolute()) return Fail<std::filesystem::path>(fmt::format("store root {} is not absolute", Quote(root.string())));
  return root / db;
}

namespace {

// Whether the owner, group or other search bit of `st` lets `limits`' user through.
bool LetsPass(const struct stat& st, const HostLimits& limits) {
  // As in the kernel, the first class that matches decides alone: an owner without the search bit
  // is refused even if others have it, and a group member is refused by mode 0705. Both ids must
  // be set.
  if (st.st_uid == *limits.uid) return (st.st_mode & S_IXUSR) != 0;
  const bool member = st.st_gid == *limits.gid ||
                      std::find(limits.groups.begin(), limits.groups.end(), st.st_gid) != limits.groups.end();
  return (st.st_mode & (member ? S_IXGRP : S_IXOTH)) != 0;
}

// EEXIST counts as success whatever kind of entry is there, so callers must check the type where
// it matters. The umask may narrow 0775.
std::expected<void, std::string> MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0775) == 0 || errno == EEXIST) return {};
  return Fail(fmt::format("cannot create {}: {}", path, std::strerror(errno)));
}

}  // namespace

// Creates the root and its missing parents, checks that the user can reach it, then creates the
// directory and hands it over. Reachability is tested before dir is made, so a closed parent gives
// a clear error here.
std::expected<void, std::string> PrepareStoreDir(const HostLimits& limits, const std::filesystem::path& root,
                                                 const std::filesystem::path& dir) {
  if (!root.is_absolute() || dir.parent_path() != root) {
    return Fail(fmt::format("store directory {} is not right under the store root {}", Quote(dir.string()),
                            Quote(root.string())));
  }
  std::filesystem::path prefix;
  // For "/srv/store" the prefixes are "/", "/srv" and "/srv/store"; those that exist pass as
  // EEXIST.
  for (const auto& part : root) {
    prefix /= part;
    if (auto made = MakeDir(prefix.string()); !made) return made;
  }
  if (limits.uid) {
    prefix.clear();
    for (const auto& part : root) {
      prefix /= part;
      struct stat st{};
      // Follows links, unlike the lstat on dir below, because the user's own path lookup would go
      // through them too.
      if (::stat(prefix.c_str(), &st) != 0) return Fail(fmt::format("cannot stat {}: {}", prefix.string(), std::strerror(errno)));
      if (!LetsPass(st, limits)) {
        return Fail(fmt::format("store root {}: {} does not let user {} pass (mode {:04o})", root.string(),
                                prefix.string(), *limits.uid, st.st_mode & 07777));
      }
    }
  }
  if (auto made = MakeDir(dir.string()); !made) return made;
  struct stat st{};
  // MakeDir also succeeds when the name is already a file or a link, and lstat shows a link as
  // itself, so both are refused.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(fmt::format("cannot stat {}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is not a directory; refusing to hand it over", dir.string()));
  const std::filesystem::path paths[] = {dir};
  // Without a user this returns at once and the directory keeps its present owner.
  return GrantServiceFiles(limits, paths);
}

}  // namespace tev::host
