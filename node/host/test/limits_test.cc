// The privileges of a plugin host: names resolved against a user database of the test's own (in a
// private mount namespace), the argument form and what it refuses, the drop applied in a child
// process and read back from the kernel, and the service's files handed over without links being
// followed. The drop and the private database need root; those tests skip otherwise.
#include "tev/host/limits.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace tev::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The temporary stream is closed at the end of the statement, so the text is in the file on
// return. An existing file is truncated.
void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `body` in a child process and returns what it returned; the child never returns to the test.
std::string InChild(const std::function<std::string()>& body) {
  // The body may change ids, mounts or limits that the process cannot take back, so it runs in a
  // fork and its result returns through this pipe.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = body();
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      // A write may take only part of the text, hence the loop. _exit skips the exit handlers and
      // stream buffers copied from the test process, and the status 2 makes the parent report the
      // failure.
      if (n <= 0) ::_exit(2);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // End of file comes only after each write end is closed, the parent's own included. Reading
  // comes before waitpid because a child with more output than the pipe holds would otherwise
  // block, with the parent waiting for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The note goes into the result, so a child that crashed or failed to write shows up in the text
  // the test compares or prints.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "\nchild ended abnormally";
  return out;
}

// An id that is not set prints as "-", which keeps it apart from 0, the id of root. With only gid
// 3001 and groups {3001} the text is "uid=- gid=3001 groups=3001 as=0 nofile=0 nproc=0".
std::string Describe(const HostLimits& l) {
  std::string groups;
  for (gid_t g : l.groups) groups += (groups.empty() ? "" : ",") + std::to_string(g);
  return "uid=" + (l.uid ? std::to_string(*l.uid) : "-") + " gid=" + (l.gid ? std::to_string(*l.gid) : "-") +
         " groups=" + groups + " as=" + std::to_string(l.addressSpaceBytes) + " nofile=" + std::to_string(l.openFiles) +
         " nproc=" + std::to_string(l.processes);
}

// A final newline adds no empty last line, so two results ending in a newline give two lines,
// which the count check in ResolveTest relies on.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

HostLimits OpenFilesOnly(std::uint64_t n) {
  HostLimits l;
  l.openFiles = n;
  return l;
}

HostLimits UserWithoutGroup(uid_t uid) {
  HostLimits l;
  l.uid = uid;
  return l;
}

// Gives each test a new directory and removes it with its contents afterwards. mkdtemp makes it
// with mode 0700 for the calling user, which the store directory test depends on.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tev-host-limits-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

class ResolveTest : public TempDir {};

// Resolves a table of names in a child whose /etc/passwd and /etc/group are covered by the two
// files written here, so the machine's own accounts do not matter.
TEST_F(ResolveTest, NamesBecomeIdsAndUnknownNamesAreNamedInTheError) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private user database needs root";
  WriteFile(dir_ / "passwd",
            "root:x:0:0:root:/root:/bin/sh\n"
            "alice:x:2001:2001::/home/alice:/bin/sh\n"
            "bob:x:2002:2002::/home/bob:/bin/sh\n");
  // The groups alice and bob list no members, so 2001 and 2002 in a result can come only from the
  // passwd entry. The memberships in media and video come only from this file.
  WriteFile(dir_ / "group",
            "root:x:0:\nalice:x:2001:\nbob:x:2002:\nmedia:x:3001:alice\nvideo:x:3002:alice,bob\n");
  struct Case {
    const char* name;
    std::string user, group;
    std::uint64_t addressSpaceMb = 0, openFiles = 0, processes = 0;
    std::string want;  // Describe() of the result, or "error: " and a part of the error's text
  };
  // Naming another group replaces the primary one: alice with video gets gid 3002 and groups
  // 3001,3002, without 2001. Sizes are given in MB, so 512 becomes 512 * 1048576 = 536870912
  // bytes, and the largest 64-bit count of MB cannot be expressed in bytes. The name with a NUL is
  // built with its length, 6, since a plain literal would end at "ali".
  const std::vector<Case> cases = {
      {"primary and member groups", "alice", "", 0, 0, 0, "uid=2001 gid=2001 groups=2001,3001,3002 as=0 nofile=0 nproc=0"},
      {"another group for the user", "alice", "video", 0, 0, 0, "uid=2001 gid=3002 groups=3001,3002 as=0 nofile=0 nproc=0"},
      {"numeric user", "2002", "", 0, 0, 0, "uid=2002 gid=2002 groups=2002,3002 as=0 nofile=0 nproc=0"},
      {"group alone", "", "media", 0, 0, 0, "uid=- gid=3001 groups=3001 as=0 nofile=0 nproc=0"},
      {"numeric group", "", "3002", 0, 0, 0, "uid=- gid=3002 groups=3002 as=0 nofile=0 nproc=0"},
      {"limits only", "", "", 512, 64, 32, "uid=- gid=- groups= as=536870912 nofile=64 nproc=32"},
      {"root", "root", "", 0, 0, 0, "uid=0 gid=0 groups=0 as=0 nofile=0 nproc=0"},
      {"unknown user", "nosuch", "", 0, 0, 0, R"(error: user "nosuch" not found in the user database)"},
      {"unknown numeric user", "4000", "", 0, 0, 0, R"(error: user "4000" not found)"},
      {"unknown group", "alice", "staff", 0, 0, 0, R"(error: group "staff" not found in the group database)"},
      {"unknown numeric group", "", "4000", 0, 0, 0, R"(error: group "4000" not found)"},
      {"user name with a NUL", std::string("ali\0ce", 6), "", 0, 0, 0, R"(error: invalid user name "ali\x00ce")"},
      {"address space past 64 bits", "", "", std::numeric_limits<std::uint64_t>::max(), 0, 0,
       "error: address space limit of 18446744073709551615 MB is too large"},
  };
  const fs::path passwd = dir_ / "passwd", group = dir_ / "group";
  const std::string got = InChild([&] {
    // The private namespace must come before the mounts below, which would otherwise cover the
    // user database of the whole machine.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // A new namespace still shares mount events with the old one where "/" is shared. Making the
    // tree private first keeps the two bind mounts from spreading back.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
      return std::string("mount: ") + std::strerror(errno);
    }
    std::string out;
    for (const auto& c : cases) {
      auto r = ResolveHostLimits(c.user, c.group, c.addressSpaceMb, c.openFiles, c.processes);
      // One line for each case, errors included, so line i belongs to case i.
      out += (r ? Describe(*r) : "error: " + r.error()) + "\n";
    }
    return out;
  });
  const auto lines = Lines(got);
  // When unshare or mount fails, the child returns a single line with the reason. The count then
  // differs from the number of cases, and that line is printed.
  ASSERT_EQ(lines.size(), cases.size()) << got;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].want.starts_with("error: ")) {
      EXPECT_THAT(lines[i], HasSubstr(cases[i].want));
    } else {
      EXPECT_EQ(lines[i], cases[i].want);
    }
  }
}

// Writes limits as arguments and parses them back; equality shows that neither unset ids nor
// extreme values are lost on the way.
TEST(HostLimitsArgsTest, RoundTripAndEveryArgumentCarriesThePrefix) {
  // 4294967294 is the highest usable id: one more is the all-ones value that the calls setting ids
  // take as "leave unchanged". For root with an empty group list, a groups argument must still be
  // written, because the parser refuses a gid without one.
  const std::vector<HostLimits> cases = {
      {},
      {2001, 2001, {2001, 3001, 3002}, 1ull << 30, 256, 64},
      {std::nullopt, 3001, {3001}, 0, 0, 0},
      {0, 0, {}, 0, 0, 0},  // root with no supplementary groups at all
      {4294967294u, 4294967294u, {4294967294u}, std::numeric_limits<std::uint64_t>::max(), 1, 1},
  };
  for (const auto& limits : cases) {
    SCOPED_TRACE(Describe(limits));
    const auto args = HostLimitsArgs(limits);
    for (const auto& arg : args) EXPECT_TRUE(arg.starts_with(kHostLimitsArgPrefix)) << arg;
    auto parsed = ParseHostLimitsArgs(args);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, limits);
  }
  EXPECT_EQ(HostLimitsArgs({}), std::vector<std::string>{});
}

// Each row must be refused, and the error has to quote the argument or give the reason, so a row
// failing for some other cause does not pass.
TEST(HostLimitsArgsTest, MalformedArgumentsAreRefused) {
  // The invalid uid and the bad group lists come with the companions they need, so the value
  // itself is what fails. The address space value is 2^64, one past the largest 64-bit number. A
  // uid needs a gid, while a gid and groups need each other.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--limit-shell=/bin/sh"}, R"("--limit-shell=/bin/sh": unknown name)"},
      {{"--uid=1"}, R"("--uid=1": not of the form --limit-NAME=VALUE)"},
      {{"--limit-uid"}, "not of the form"},
      {{"plugin.so"}, "not of the form"},
      {{"--limit-open-files=1", "--limit-open-files=2"}, R"("--limit-open-files=2": given twice)"},
      {{"--limit-open-files="}, "not a decimal number"},
      {{"--limit-open-files=-1"}, "not a decimal number"},
      {{"--limit-open-files=+1"}, "not a decimal number"},
      {{"--limit-open-files=0x10"}, "not a decimal number"},
      {{"--limit-processes= 5"}, "not a decimal number"},
      {{"--limit-address-space=18446744073709551616"}, "not a decimal number"},
      {{"--limit-uid=4294967295", "--limit-gid=1", "--limit-groups=1"}, R"("--limit-uid=4294967295": not a valid id)"},
      {{"--limit-gid=1", "--limit-groups=1,,2"}, "not a list of group ids"},
      {{"--limit-gid=1", "--limit-groups=1,"}, "not a list of group ids"},
      {{"--limit-gid=1", "--limit-groups=,"}, "not a list of group ids"},
      {{"--limit-gid=1", "--limit-groups=1,x"}, "not a list of group ids"},
      {{"--limit-uid=5"}, "--limit-uid without --limit-gid"},
      {{"--limit-gid=5"}, "--limit-gid without --limit-groups"},
      {{"--limit-groups=5"}, "--limit-groups without --limit-gid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = ParseHostLimitsArgs(c.args);
    ASSERT_FALSE(parsed) << Describe(*parsed);
    EXPECT_THAT(parsed.error(), HasSubstr(c.error));
  }
}

// The child's view of itself after ApplyHostLimits, one "key=value" per line.
std::string AppliedState(const HostLimits& limits, bool tryBigMapping) {
  // The limits hold for this process from here on, so the reads below already run under the
  // lowered file and memory limits.
  auto applied = ApplyHostLimits(limits);
  if (!applied) return "error: " + applied.error() + "\n";
  std::string out;
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    // The Uid and Gid lines carry four ids each: real, effective, saved and file system. A root id
    // left in any of them shows up in the comparison.
    for (const char* key : {"Uid:", "Gid:", "Groups:", "NoNewPrivs:", "CapEff:", "CapPrm:"}) {
      if (line.starts_with(key)) {
        std::istringstream fields(line.substr(std::strlen(key)));
        std::string joined;
        for (std::string f; fields >> f;) joined += (joined.empty() ? "" : " ") + f;
        // Fields are joined by single spaces and the key loses its colon, so a tab-separated
        // "Uid:" line with four zeros becomes "Uid=0 0 0 0".
        out += std::string(key, std::strlen(key) - 1) + "=" + joined + "\n";
      }
    }
  }
  for (auto [resource, name] : {std::pair{RLIMIT_AS, "as"}, {RLIMIT_NOFILE, "nofile"}, {RLIMIT_NPROC, "nproc"}}) {
    rlimit rl{};
    ::getrlimit(resource, &rl);
    // Soft and hard limit are both shown. Without privileges a process may raise its soft limit up
    // to the hard one, so a lowered soft limit alone could be undone.
    out += std::string(name) + "=" + std::to_string(rl.rlim_cur) + "/" + std::to_string(rl.rlim_max) + "\n";
  }
  // Tries to become root again, after the ids have been read so that a success cannot change what
  // was reported.
  out += std::string("setuid0=") + (::setuid(0) == 0 ? "done" : std::strerror(errno)) + "\n";
  if (tryBigMapping) {
    // Asks for 4096 bytes more than the whole limit, so it cannot fit whatever is mapped already.
    // PROT_NONE and MAP_NORESERVE mean it takes address space but no memory, which leaves the
    // limit as the reason for a refusal.
    void* p = ::mmap(nullptr, limits.addressSpaceBytes + 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    out += std::string("bigmap=") + (p == MAP_FAILED ? "refused" : "mapped") + "\n";
  }
  return out;
}

// The address space the child has now, so the limit leaves it room (a sanitizer's runtime maps far
// more than a plain build).
std::uint64_t AddressSpaceLimitFor(const std::string& status) {
  std::uint64_t vmKb = 0;
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    // The number is in kB. stoull skips the blanks after the colon and stops before the unit.
    if (line.starts_with("VmSize:")) vmKb = std::stoull(line.substr(7));
  }
  // Twice the present size, at least 1 GiB, rounded down to whole MiB. 3000000 kB gives 6144000000
  // bytes, or 5859 MiB after rounding; 10000 kB gives the 1 GiB minimum.
  return std::max<std::uint64_t>(vmKb * 1024 * 2, 1ull << 30) / 1048576 * 1048576;
}

// Applies a full set of limits in a child, then checks the kernel's view of it and that neither
// root nor a larger address space can be had.
TEST(ApplyHostLimitsTest, DropInAChildTakesEffectAndCannotBeUndone) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping privileges needs root";
  // Measured before the fork; the child starts with the same mappings, so the figure fits it too.
  const std::uint64_t as = AddressSpaceLimitFor(ReadFile("/proc/self/status"));
  const HostLimits limits{65534, 65534, {65534, 4242}, as, 64, 50};
  const std::string got = InChild([&] { return AppliedState(limits, true); });
  EXPECT_THAT(got, HasSubstr("Uid=65534 65534 65534 65534\n"));
  EXPECT_THAT(got, HasSubstr("Gid=65534 65534 65534 65534\n"));
  // The kernel keeps supplementary groups sorted, so 4242 comes first although the limits name it
  // second.
  EXPECT_THAT(got, HasSubstr("Groups=4242 65534\n"));
  EXPECT_THAT(got, HasSubstr("NoNewPrivs=1\n"));
  EXPECT_THAT(got, HasSubstr("CapEff=0000000000000000\n"));
  EXPECT_THAT(got, HasSubstr("CapPrm=0000000000000000\n"));
  EXPECT_THAT(got, HasSubstr("as=" + std::to_string(as) + "/" + std::to_string(as) + "\n"));
  EXPECT_THAT(got, HasSubstr("nofile=64/64\n"));
  EXPECT_THAT(got, HasSubstr("nproc=50/50\n"));
  EXPECT_THAT(got, HasSubstr("setuid0=Operation not permitted\n"));
  EXPECT_THAT(got, HasSubstr("bigmap=refused\n"));
}

// The counterpart of the drop: with no user or group given the child stays root, so regaining root
// succeeds, yet no_new_privs is set all the same.
TEST(ApplyHostLimitsTest, LimitsAloneLeaveTheIdsAsTheyAre) {
  if (::geteuid() != 0) GTEST_SKIP() << "the child starts as root";
  const std::string got = InChild([] { return AppliedState(OpenFilesOnly(100), false); });
  EXPECT_THAT(got, HasSubstr("Uid=0 0 0 0\n"));
  EXPECT_THAT(got, HasSubstr("Gid=0 0 0 0\n"));
  EXPECT_THAT(got, HasSubstr("NoNewPrivs=1\n"));
  EXPECT_THAT(got, HasSubstr("nofile=100/100\n"));
  EXPECT_THAT(got, HasSubstr("setuid0=done\n"));
}

// Needs no root: the missing group is an error for any caller, and an ordinary user is also not
// permitted to raise the hard limit this far. It runs in a child so that a limit applied by
// mistake does not stay with the test process.
TEST(ApplyHostLimitsTest, WhatCannotBeAppliedIsNamed) {
  const struct {
    const char* name;
    HostLimits limits;
    const char* error;
  } cases[] = {
      {"user without group", UserWithoutGroup(65534), "host limits: a user without a group"},
      // Past the kernel's bound on open files (fs.nr_open), even for root.
      {"open files beyond the kernel's bound", OpenFilesOnly(1ull << 40),
       "cannot set RLIMIT_NOFILE to 1099511627776: Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(InChild([&] { return AppliedState(c.limits, false); }), HasSubstr(std::string("error: ") + c.error));
  }
}

// Reads ownership and modes back for the tests that hand files over. The host's uid and gid differ
// from each other and from root's, so swapped or untouched ids are visible.
class GrantTest : public TempDir {
 protected:
  struct stat Stat(const fs::path& p) const {
    struct stat st{};
    // lstat reports a link itself and not its target, which lets the tests tell which of the two
    // was handed over. On failure the zeroed struct is returned, which would read as "0:0", so the
    // expectation here is what marks the error.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  std::string OwnerOf(const fs::path& p) const {
    const auto st = Stat(p);
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  }
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type.
  unsigned ModeOf(const fs::path& p) const { return Stat(p).st_mode & 07777; }

  const HostLimits host_{4242, 4343, {4343}, 0, 0, 0};
};

// Hands over a store tree, a config file and logs, some of them not there yet, and checks for each
// what changes owner, what changes mode and what is created.
TEST_F(GrantTest, ServiceGetsItsOwnFilesAndReadsTheNodesRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing files to another user needs root";
  const fs::path store = dir_ / "store";
  fs::create_directories(store / "sub");
  WriteFile(store / "sub" / "data", "d");
  WriteFile(dir_ / "outside", "secret");
  fs::permissions(dir_ / "outside", fs::perms(0600));
  // The target is relative to the link's directory: from store/sub it leads two levels up to the
  // root-owned file outside the store.
  fs::create_symlink("../../outside", store / "sub" / "link");
  WriteFile(dir_ / "svc.conf", "config");
  // 0620 lets the group write but not read. The grant must turn this round, to 0640.
  fs::permissions(dir_ / "svc.conf", fs::perms(0620));
  WriteFile(dir_ / "svc_runtime.log", "old line\n");
  // The ops file and the api log do not exist yet. The first must stay absent, while the second
  // must be created for the host.
  const std::vector<fs::path> paths = {store, dir_ / "svc.conf", dir_ / "svc.ops", dir_ / "svc_runtime.log",
                                       dir_ / "svc_api.log"};

  auto granted = GrantServiceFiles(host_, paths);
  ASSERT_TRUE(granted) << granted.error();
  for (const auto& p : {store, store / "sub", store / "sub" / "data", store / "sub" / "link"}) {
    EXPECT_EQ(OwnerOf(p), "4242:4343") << p;
  }
  // The link itself was handed over, never what it points to.
  EXPECT_EQ(OwnerOf(dir_ / "outside"), "0:0");
  // A chmod through the link would show here even if the owner had stayed the same.
  EXPECT_EQ(ModeOf(dir_ / "outside"), 0600u);
  // The node's record: still the node's, readable by the host's group, writable by nobody new.
  EXPECT_EQ(OwnerOf(dir_ / "svc.conf"), "0:4343");
  EXPECT_EQ(ModeOf(dir_ / "svc.conf"), 0640u);
  EXPECT_FALSE(fs::exists(dir_ / "svc.ops"));
  EXPECT_EQ(OwnerOf(dir_ / "svc_runtime.log"), "4242:4343");
  // An existing log is handed over with its text, not replaced by an empty one.
  EXPECT_EQ(ReadFile(dir_ / "svc_runtime.log"), "old line\n");
  EXPECT_EQ(OwnerOf(dir_ / "svc_api.log"), "4242:4343");
  EXPECT_EQ(ModeOf(dir_ / "svc_api.log"), 0644u);

  // Once more: nothing new to do, nothing fails.
  ASSERT_TRUE(GrantServiceFiles(host_, paths));
  EXPECT_EQ(ModeOf(dir_ / "svc.conf"), 0640u);
}

// Tries one path at a time, so each refusal is seen by itself, and afterwards checks that the
// files behind the links still belong to root.
TEST_F(GrantTest, LinksHardLinksAndOddFilesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing files to another user needs root";
  WriteFile(dir_ / "target", "t");
  fs::create_symlink(dir_ / "target", dir_ / "linked.log");
  fs::create_directories(dir_ / "store");
  WriteFile(dir_ / "store" / "one", "1");
  // Owner and mode belong to the file, not to its name. Handing over store/one would also hand
  // over "elsewhere", which lies outside the store.
  fs::create_hard_link(dir_ / "store" / "one", dir_ / "elsewhere");
  fs::create_hard_link(dir_ / "target", dir_ / "twice.conf");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.log").c_str(), 0644), 0);
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir_ / "linked.log", (dir_ / "linked.log").string() + " is a symbolic link; refusing to hand it over"},
      {dir_ / "store", (dir_ / "store" / "one").string() + " has 2 hard links; refusing to hand it over"},
      {dir_ / "twice.conf", (dir_ / "twice.conf").string() + " has 2 hard links"},
      {dir_ / "fifo.log", (dir_ / "fifo.log").string() + " is neither a file nor a directory"},
      {dir_ / "missing" / "svc_api.log", "cannot create " + (dir_ / "missing" / "svc_api.log").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::vector<fs::path> one{c.path};
    auto granted = GrantServiceFiles(host_, one);
    ASSERT_FALSE(granted);
    EXPECT_THAT(granted.error(), HasSubstr(c.error));
  }
  // Both linked.log and twice.conf lead to this file, so a change of owner by either route would
  // show.
  EXPECT_EQ(OwnerOf(dir_ / "target"), "0:0");
  EXPECT_EQ(OwnerOf(dir_ / "store" / "one"), "0:0");
}

// Needs no root, since the grant must do nothing for limits that name no user, a group alone or
// the caller's own ids. The absent log shows that nothing is created either.
TEST_F(GrantTest, NothingChangesWhenTheHostKeepsTheDaemonsUser) {
  WriteFile(dir_ / "svc.conf", "config");
  fs::permissions(dir_ / "svc.conf", fs::perms(0600));
  const auto before = OwnerOf(dir_ / "svc.conf");
  const std::vector<fs::path> paths = {dir_ / "svc.conf", dir_ / "svc_api.log"};
  for (const HostLimits& limits : {HostLimits{}, HostLimits{std::nullopt, 4343, {4343}, 0, 0, 0},
                                   HostLimits{::geteuid(), ::getegid(), {::getegid()}, 0, 0, 0}}) {
    SCOPED_TRACE(Describe(limits));
    ASSERT_TRUE(GrantServiceFiles(limits, paths));
    EXPECT_EQ(OwnerOf(dir_ / "svc.conf"), before);
    EXPECT_EQ(ModeOf(dir_ / "svc.conf"), 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "svc_api.log"));
  }
}

// A store's database name comes from plugin code: only names that stay one directory right under
// the root are accepted, and nothing is made for any other.
TEST_F(GrantTest, StoreNamesThatWouldLeaveTheRootAreRefused) {
  const fs::path root = dir_ / "root";
  struct Good {
    std::string service, name;
    fs::path dir;
  };
  // The name is appended to the service after an underscore, so ".." becomes the ordinary
  // directory name "svc_..", still right under the root. An empty name gives the service's
  // directory alone.
  for (const Good& c : std::vector<Good>{{"svc", "cache", root / "svc_cache"},
                                         {"svc", "", root / "svc"},
                                         {"svc", "..", root / "svc_.."},
                                         {"svc", ".hidden", root / "svc_.hidden"}}) {
    SCOPED_TRACE(c.name);
    auto dir = StoreDirOf(root, c.service, c.name);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, c.dir);
  }
  struct Bad {
    std::string service, name;
  };
  // With an empty name the service is the whole directory name, so "." would mean the root itself
  // and ".." its parent. The string with a NUL is given its length, 3, to keep the part after it.
  for (const Bad& c : std::vector<Bad>{{"svc", "a/b"},
                                       {"svc", "../../etc"},
                                       {"svc", "/etc"},
                                       {"svc", std::string("x\0y", 3)},
                                       {"", "cache"},
                                       {"", ""},
                                       {".", ""},
                                       {"..", ""},
                                       {"a/..", ""}}) {
    SCOPED_TRACE(c.service + "|" + c.name);
    auto dir = StoreDirOf(root, c.service, c.name);
    ASSERT_FALSE(dir) << *dir;
    EXPECT_THAT(dir.error(), HasSubstr("invalid store name"));
    EXPECT_THAT(dir.error(), HasSubstr("must not be empty, \".\" or \"..\", nor contain \"/\" or NUL"));
  }
  // A relative root is refused even with a good service and name.
  auto relative = StoreDirOf("store", "svc", "cache");
  ASSERT_FALSE(relative);
  EXPECT_THAT(relative.error(), HasSubstr("not absolute"));
  // Whatever reaches PrepareStoreDir must be right under the root; nothing is made otherwise.
  for (const fs::path& dir : {root / "a" / "b", dir_ / "elsewhere", root, fs::path("/")}) {
    SCOPED_TRACE(dir.string());
    auto prepared = PrepareStoreDir(host_, root, dir);
    ASSERT_FALSE(prepared);
    EXPECT_THAT(prepared.error(), HasSubstr("is not right under the store root"));
  }
  // Not even the root was made, so each refusal came before any directory was created.
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Runs PrepareStoreDir through a refusal, a first creation, a repeat with contents and a link in
// the directory's place.
TEST_F(GrantTest, AStoreDirectoryIsMadeAndHandedOverButNotTheRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing files to another user needs root";
  // The user must pass through everything above the store; mkdtemp made dir_ 0700.
  const fs::path root = dir_ / "stores" / "doc";
  // User 4242 neither owns dir_ nor is in its group, and 0700 gives others no search permission.
  // The error names the directory that blocks the way, two levels above the store.
  auto refused = PrepareStoreDir(host_, root, root / "svc");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("store root " + root.string() + ": " + dir_.string() +
                                         " does not let user 4242 pass (mode 0700)"));
  EXPECT_FALSE(fs::exists(root / "svc"));

  fs::permissions(dir_, fs::perms(0755));
  // The test never makes "stores" or "doc" itself; they are created on the way and stay root's,
  // and only the last directory goes to the host.
  ASSERT_TRUE(PrepareStoreDir(host_, root, root / "svc"));
  EXPECT_EQ(OwnerOf(root / "svc"), "4242:4343");
  EXPECT_EQ(OwnerOf(root), "0:0");
  EXPECT_EQ(OwnerOf(dir_ / "stores"), "0:0");
  EXPECT_EQ(ModeOf(root) & 0002u, 0u);  // never opened to others' writes
  // Again, with what the store wrote meanwhile: all of it is the user's.
  WriteFile(root / "svc" / "c.db", "[]");
  // An existing directory is no error, and files added since the first call are handed over as
  // well.
  ASSERT_TRUE(PrepareStoreDir(host_, root, root / "svc"));
  EXPECT_EQ(OwnerOf(root / "svc" / "c.db"), "4242:4343");

  // A link in the directory's place is never followed.
  fs::create_directory(dir_ / "target");
  // The link sits right under the root, so its place is acceptable and the refusal has to come
  // from what it is.
  fs::create_directory_symlink(dir_ / "target", root / "svc_link");
  auto link = PrepareStoreDir(host_, root, root / "svc_link");
  ASSERT_FALSE(link);
  EXPECT_THAT(link.error(), HasSubstr("is not a directory; refusing to hand it over"));
  EXPECT_EQ(OwnerOf(dir_ / "target"), "0:0");
}

}  // namespace
}  // namespace tev::host
