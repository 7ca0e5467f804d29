// Plugin files the node refuses before mapping them: damaged or foreign ELF files, special files,
// and files other users could replace; and a plugin file held open for plugin hosts.
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include "fixture.h"
#include "tev/server/plugin_library.h"

namespace tev::node::testing {
namespace {

// Takes the bytes of a working plugin, writes damaged, linked or differently permitted copies into
// a temporary directory, and checks the exact reason for each refusal. CheckPluginFile judges the
// file alone, while OpenServicePlugin goes on to load it; the damage test runs both on one path
// and expects the same message. Every table is paired with intact input that must be accepted,
// which shows that a refusal comes from the change made.
class PluginFileTest : public ::testing::Test {
 protected:
  void SetUp() override { good_ = ReadFile(fs::path(TEV_PLUGIN_DIR) / "testnoop.so"); }
  void TearDown() override { fs::remove_all(dir_); }

  // The mode is set after writing because the umask would trim it at creation: 0666 under a umask
  // of 022 would become 0644.
  fs::path Write(const std::string& name, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, mode);
    return p;
  }

  // The intact plugin with `edit` applied to its bytes.
  std::string Damaged(const std::function<void(std::string&)>& edit) const {
    std::string bytes = good_;
    edit(bytes);
    return bytes;
  }
  // Lays the header struct over the string's own bytes, so assigning to a field edits the file
  // image in place. The string must hold a full header, and the reference dies if the string
  // reallocates.
  static ElfW(Ehdr)& Header(std::string& b) { return *reinterpret_cast<ElfW(Ehdr)*>(b.data()); }
  // Entry i starts at e_phoff + i * entry size. On a 64-bit machine with the table at 64, entry 2
  // is at 64 + 2 * 56 = 176.
  static ElfW(Phdr)& Segment(std::string& b, std::size_t i) {
    return *reinterpret_cast<ElfW(Phdr)*>(b.data() + Header(b).e_phoff + i * sizeof(ElfW(Phdr)));
  }
  // Segments without file bytes are passed over, since the cases need one whose contents come from
  // the file. Index 0 is the fallback when none is found.
  static std::size_t FirstLoad(std::string& b) {
    for (std::size_t i = 0; i < Header(b).e_phnum; ++i) {
      if (Segment(b, i).p_type == PT_LOAD && Segment(b, i).p_filesz > 0) return i;
    }
    return 0;
  }

  fs::path dir_ = MakeTempDir();
  std::string good_;
};

TEST_F(PluginFileTest, DamagedOrForeignObjectsAreRefused) {
  // Guarantees that the cut at 4096 bytes really removes part of the plugin.
  ASSERT_GT(good_.size(), 8192u);
  // Picks whichever of the two machines is not the plugin's own, so the case is foreign on either.
  const unsigned other_machine = Header(good_).e_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  struct Case {
    const char* name;
    std::string bytes;
    std::string why;
  };
  // Each reason is matched as a prefix, so it can stop before numbers that depend on the plugin's
  // size. The header offset of size - 8 starts inside the file but leaves no room for even one
  // entry, and a segment of size + 1 bytes cannot fit at any offset.
  const Case cases[] = {
      {"empty", "", "file of 0 bytes is too short for an ELF header"},
      {"short header", good_.substr(0, 20), "file of 20 bytes is too short for an ELF header"},
      {"wrong magic", Damaged([](std::string& b) { b[1] = 'X'; }), "no ELF header"},
      {"text file", std::string(200, '#'), "no ELF header"},
      {"wrong class", Damaged([](std::string& b) { b[EI_CLASS] = b[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64; }),
       "ELF class "},
      {"wrong byte order", Damaged([](std::string& b) { b[EI_DATA] = b[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB; }),
       "ELF byte order "},
      {"wrong machine", Damaged([&](std::string& b) { Header(b).e_machine = static_cast<ElfW(Half)>(other_machine); }),
       "ELF machine " + std::to_string(other_machine) + " does not match this machine's"},
      {"executable", Damaged([](std::string& b) { Header(b).e_type = ET_EXEC; }), "ELF type 2 is not a shared object"},
      {"no program headers", Damaged([](std::string& b) { Header(b).e_phnum = 0; }), "no valid program header table"},
      {"program headers past the end", Damaged([](std::string& b) { Header(b).e_phoff = b.size() - 8; }),
       "truncated: program headers end at byte "},
      // What an interrupted copy leaves: the headers are there, the code is not.
      {"cut at 4096 bytes", good_.substr(0, 4096), "truncated: segment "},
      {"segment beyond the end", Damaged([](std::string& b) { Segment(b, FirstLoad(b)).p_filesz = b.size() + 1; }),
       "truncated: segment "},
      {"segment offset wrapping around", Damaged([](std::string& b) {
         // On a 64-bit machine the offset is 2^64 - 5, and adding 64 wraps around to 59. A check
         // that only compared this sum with the file size would let the segment pass.
         Segment(b, FirstLoad(b)).p_offset = ~ElfW(Off){0} - 4;
         Segment(b, FirstLoad(b)).p_filesz = 64;
       }),
       "truncated: segment "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = Write("bad.so", c.bytes);
    auto r = CheckPluginFile(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(p.string() + ": not a loadable shared object: " + c.why))
        << r.error().message();
    // And the loader refuses it the same way, without mapping it.
    auto opened = OpenServicePlugin(p);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), r.error().message());
  }

  EXPECT_TRUE(CheckPluginFile(Write("good.so", good_)).has_value());
  EXPECT_TRUE(OpenServicePlugin(dir_ / "good.so").has_value());
}

// The type that counts is that of a link's target: link.so loads, while tofifo.so is refused, with
// the link's own path in the message.
TEST_F(PluginFileTest, OnlyRegularFilesAreLoaded) {
  const fs::path good = Write("good.so", good_);
  ASSERT_EQ(::mkfifo((dir_ / "fifo.so").c_str(), 0644), 0);
  fs::create_directory(dir_ / "dir.so");
  fs::create_symlink(dir_ / "fifo.so", dir_ / "tofifo.so");
  fs::create_symlink(good, dir_ / "link.so");
  fs::create_symlink(dir_ / "absent.so", dir_ / "dangling.so");

  struct Case {
    const char* file;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"fifo.so", (dir_ / "fifo.so").string() + " is a FIFO, not a regular file; refusing to load it"},
      {"tofifo.so", (dir_ / "tofifo.so").string() + " is a FIFO, not a regular file; refusing to load it"},
      {"dir.so", (dir_ / "dir.so").string() + " is a directory, not a regular file; refusing to load it"},
      {"dangling.so", (dir_ / "dangling.so").string() + ": No such file or directory"},
      {"link.so", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A FIFO without a writer used to block the opening for good.
    auto r = OpenServicePlugin(dir_ / c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(PluginFileTest, FilesOtherUsersCanReplaceAreRefused) {
  // Only root can give a file to a group it does not belong to, so the group cases depend on who
  // runs the test.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    unsigned mode;
    bool foreign_group;  // owned by a group other than root's
    std::string error;   // after the path; empty: accepted
  };
  // Group write access is acceptable when the group is root's, so mode 0775 appears twice with
  // opposite results.
  const Case cases[] = {
      {"owner-writable", 0755, false, ""},
      {"read-only", 0444, false, ""},
      {"world-writable", 0666, false, " has mode 0666 and is writable by other users; refusing to load it"},
      {"world-writable only", 0757, false, " has mode 0757 and is writable by other users; refusing to load it"},
      {"group-writable, foreign group", 0775, true, " has mode 0775 and is writable by group "},
      {"group-writable, root's group", 0775, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = Write("svc.so", good_, fs::perms(c.mode));
    if (c.foreign_group && root) {
      // Files made by root normally have group 0, so a foreign group must be set; the -1 leaves
      // the owner alone. Other users' files keep the group they were created with.
      ASSERT_EQ(::chown(p.c_str(), static_cast<uid_t>(-1), 65534), 0);
    }
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Skips modes 0666 and 0775 where group 0 is expected but not present. Mode 0757 still runs,
    // as its group digit 5 has no write bit.
    if (!c.foreign_group && st.st_gid != 0 && (c.mode & S_IWGRP)) continue;  // needs root to own by group 0
    auto r = CheckPluginFile(p);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message().starts_with(p.string() + c.error)) << r.error().message();
      // The group number is known only after stat, so the table's text ends at "group " and the
      // number is checked here.
      if (c.foreign_group) {
        EXPECT_TRUE(r.error().message().find(std::to_string(st.st_gid)) != std::string::npos);
      }
    }
  }
}

// Code the root daemon maps must be root's (or the daemon user's) all the way: the file, the
// target of a link to it, and every directory above either. Another owner could rewrite it, or
// swap it, and have it run as root at the next load.
TEST_F(PluginFileTest, FilesOrDirectoriesOwnedByOthersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  constexpr uid_t kNobody = 65534;
  auto chownNobody = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0) << p; };

  const fs::path own = Write("own.so", good_, fs::perms(0755));
  const fs::path theirs = Write("theirs.so", good_, fs::perms(0755));
  chownNobody(theirs);
  fs::create_symlink(theirs, dir_ / "to-theirs.so");
  const fs::path ownLinkByNobody = dir_ / "nobodys-link.so";  // the link's own owner does not matter
  fs::create_symlink(own, ownLinkByNobody);
  chownNobody(ownLinkByNobody);

  const fs::path theirDir = dir_ / "theirdir";
  fs::create_directory(theirDir);
  fs::permissions(theirDir, fs::perms(0755));
  fs::copy_file(own, theirDir / "in-theirs.so");
  chownNobody(theirDir);
  fs::create_symlink(theirDir / "in-theirs.so", dir_ / "via-theirdir.so");

  const fs::path openDir = dir_ / "open";
  fs::create_directory(openDir);
  fs::permissions(openDir, fs::perms(0777));
  fs::copy_file(own, openDir / "in-open.so");
  const fs::path stickyDir = dir_ / "sticky";
  fs::create_directory(stickyDir);
  fs::permissions(stickyDir, fs::perms(01777));
  fs::copy_file(own, stickyDir / "in-sticky.so");

  struct Case {
    fs::path file;
    std::string error;  // empty: loads
  };
  const std::string tail = "), not by root or the daemon's user; refusing to load it";
  const Case cases[] = {
      {own, ""},
      {ownLinkByNobody, ""},
      {stickyDir / "in-sticky.so", ""},
      {theirs, theirs.string() + " is owned by uid 65534 (mode 0755" + tail},
      {dir_ / "to-theirs.so", (dir_ / "to-theirs.so").string() + " is owned by uid 65534 (mode 0755" + tail},
      {theirDir / "in-theirs.so",
       "directory " + theirDir.string() + " of " + (theirDir / "in-theirs.so").string() +
           " is owned by uid 65534 (mode 0755" + tail},
      {dir_ / "via-theirdir.so",
       "directory " + theirDir.string() + " of " + (dir_ / "via-theirdir.so").string() +
           " is owned by uid 65534 (mode 0755" + tail},
      {openDir / "in-open.so", "directory " + openDir.string() + " of " + (openDir / "in-open.so").string() +
                                   " has mode 0777 and is writable by other users; refusing to load it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto r = OpenServicePlugin(c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// What the hosts of an isolated service are started from: the file that passed the checks as it
// was opened, loaded through its descriptor whatever is put under its name later.
TEST_F(PluginFileTest, AnOpenPluginFileStaysTheFileThatWasChecked) {
  const fs::path p = Write("svc.so", good_, fs::perms(0755));
  auto good = OpenPluginFile(p);
  ASSERT_TRUE(good.has_value()) << good.error().message();
  // Replaced as install(1) does, by a plugin that can never be loaded.
  const fs::path next = Write("svc.so.new", ReadFile(fs::path(TEV_PLUGIN_DIR) / "testnoentry.so"), fs::perms(0755));
  fs::rename(next, p);
  const std::string noEntry = "plugin: symbol NewTEVService not found in plugin " + p.string();
  auto byPath = OpenServicePlugin(p);
  ASSERT_FALSE(byPath.has_value());
  EXPECT_EQ(byPath.error().message(), noEntry);
  auto byDescriptor = OpenServicePluginAt(good->get(), p);
  ASSERT_TRUE(byDescriptor.has_value()) << byDescriptor.error().message();
  EXPECT_NE(*byDescriptor, nullptr);
  // The new file opened the same way fails as a load by path does, naming the path.
  auto replaced = OpenPluginFile(p);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  auto failed = OpenServicePluginAt(replaced->get(), p);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), noEntry);

  // Refused as CheckPluginFile refuses, with its texts.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.so").c_str(), 0644), 0);
  const fs::path paths[] = {dir_ / "fifo.so", Write("open.so", good_, fs::perms(0666)),
                            Write("cut.so", good_.substr(0, 4096)), dir_ / "absent.so"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path.string());
    auto checked = CheckPluginFile(path);
    ASSERT_FALSE(checked.has_value());
    auto opened = OpenPluginFile(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), checked.error().message());
  }
}

}  // namespace
}  // namespace tev::node::testing
