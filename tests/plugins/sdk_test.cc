// The plugin SDK's promises that only the built files show: what a plugin library and the daemon
// export, and that the contract version covers every method of every interface.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <string_view>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "tev/service/contract.h"

namespace tev::service::testing {
namespace {

struct Symbol {
  std::string name;
  std::uint64_t size = 0;
  unsigned char bind = 0;
  std::uint16_t section = 0;
};

// The symbols of the ELF file's table of section type `type` (SHT_SYMTAB or SHT_DYNSYM), or
// nullopt when the file or the table cannot be read.
std::optional<std::vector<Symbol>> ReadSymbols(const std::string& path, std::uint32_t type) {
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = [&](std::uint64_t off, std::uint64_t len) -> const char* {
    return off <= file.size() && len <= file.size() - off ? file.data() + off : nullptr;
  };
  ElfW(Ehdr) eh;
  if (at(0, sizeof eh) == nullptr) return std::nullopt;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_shentsize != sizeof(ElfW(Shdr))) return std::nullopt;
  std::vector<ElfW(Shdr)> sections(eh.e_shnum);
  const char* table = at(eh.e_shoff, sections.size() * sizeof(ElfW(Shdr)));
  if (table == nullptr) return std::nullopt;
  std::memcpy(sections.data(), table, sections.size() * sizeof(ElfW(Shdr)));
  for (const auto& sh : sections) {
    if (sh.sh_type != type || sh.sh_link >= sections.size()) continue;
    const auto& strtab = sections[sh.sh_link];
    const char* names = at(strtab.sh_offset, strtab.sh_size);
    const char* syms = at(sh.sh_offset, sh.sh_size);
    if (names == nullptr || syms == nullptr) return std::nullopt;
    std::vector<Symbol> out;
    for (std::uint64_t off = 0; off + sizeof(ElfW(Sym)) <= sh.sh_size; off += sizeof(ElfW(Sym))) {
      ElfW(Sym) s;
      std::memcpy(&s, syms + off, sizeof s);
      if (s.st_name >= strtab.sh_size) return std::nullopt;
      out.push_back({std::string(names + s.st_name, strnlen(names + s.st_name, strtab.sh_size - s.st_name)),
                     s.st_size, static_cast<unsigned char>(ELF64_ST_BIND(s.st_info)), s.st_shndx});
    }
    return out;
  }
  return std::nullopt;
}

// The names a file offers other objects: its defined global and weak dynamic symbols.
std::set<std::string> Exported(const std::string& path) {
  auto syms = ReadSymbols(path, SHT_DYNSYM);
  EXPECT_TRUE(syms.has_value()) << "no dynamic symbol table in " << path;
  std::set<std::string> names;
  for (const auto& s : syms.value_or(std::vector<Symbol>{})) {
    if (s.section != SHN_UNDEF && !s.name.empty() && (s.bind == STB_GLOBAL || s.bind == STB_WEAK)) {
      names.insert(s.name);
    }
  }
  return names;
}

TEST(PluginExports, OnlyTheEntryPoints) {
  const std::set<std::string> entry{"NewTEVService", "TEVServiceABIVersion"};
  const std::set<std::string> probe{"NewTEVService", "TEVServiceABIVersion", "TEVProbeBusy", "TEVProbeRelease"};
  struct Case {
    const char* plugin;
    std::set<std::string> exports;
  };
  const Case cases[] = {
      {"example", entry},
      {"testnoop", entry},
      {"testbadabi", entry},
      // Marked default visibility in its source; the SDK's version script still keeps it in.
      {"testnoentry", {}},
      // The probes add their test hooks through a version script of their own.
      {"testprobe", probe},
      {"testhangop", probe},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exported(std::string(TEV_PLUGIN_DIR) + "/" + c.plugin + ".so"), c.exports) << c.plugin;
  }
}

// The daemon exports none of its own or the SDK's code. (It still exports a few library template
// instantiations, such as fmt's, that the shared libraries it links refer to; a plugin binds its
// own copies of those, being linked with the SDK's version script.)
TEST(DaemonExports, NoCodeForPlugins) {
  std::vector<std::string> lent;
  for (const auto& name : Exported(TEVSND_PATH)) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                      &std::free);
    if (status != 0) continue;
    if (std::string_view(plain.get()).find("tev::") != std::string_view::npos) lent.push_back(plain.get());
  }
  EXPECT_TRUE(lent.empty()) << lent.size() << " symbols of the node exported, the first: " << lent.front();
}

// Every interface's list in contract.h names as many methods as its virtual table has slots (two
// of them the destructor's, two the table's header): a method added to an interface but not to
// its list would not change the contract version.
template <class... L>
void ExpectListsCoverVTables(contract::Interfaces<L...>*, const std::vector<Symbol>& symtab) {
  auto size_of = [&](const std::string& name) -> std::optional<std::uint64_t> {
    for (const auto& s : symtab) {
      if (s.name == name) return s.size;
    }
    return std::nullopt;
  };
  auto check = [&]<class M>(M*) {
    using I = typename M::Interface;
    const std::string vtable = std::string("_ZTV") + typeid(I).name();
    const auto size = size_of(vtable);
    ASSERT_TRUE(size.has_value()) << vtable << " not in the test program";
    EXPECT_EQ(*size / sizeof(void*), M::kCount + 4) << typeid(I).name();
  };
  (check(static_cast<L*>(nullptr)), ...);
}

TEST(ContractVersion, ListsCoverEveryVirtualMethod) {
  auto symtab = ReadSymbols("/proc/self/exe", SHT_SYMTAB);
  ASSERT_TRUE(symtab.has_value()) << "the test program needs its symbol table";
  ExpectListsCoverVTables(static_cast<contract::AllInterfaces*>(nullptr), *symtab);
}

// testbadabi exports this number as its contract version, to be refused.
static_assert(kServiceABIVersion != 0xbad);

// The version follows the records' layouts and every interface's methods by name and order. (A
// changed signature changes the headers' digest, which the build takes; the plugin builds of the
// node's tests show that.)
struct Shape {
  virtual ~Shape() = default;
  virtual void Move(int) = 0;
  virtual void Turn(int) = 0;
};
struct Figure {
  virtual ~Figure() = default;
  virtual void Move(int) = 0;
};
struct Small {
  int a;
};
struct Large {
  long a;
};

TEV_CONTRACT_METHODS(MoveOnly, Shape, Move);
TEV_CONTRACT_METHODS(TurnOnly, Shape, Turn);
TEV_CONTRACT_METHODS(MoveTurn, Shape, Move, Turn);
TEV_CONTRACT_METHODS(TurnMove, Shape, Turn, Move);
TEV_CONTRACT_METHODS(FigureMove, Figure, Move);

TEST(ContractVersion, FollowsMethodListsAndRecords) {
  constexpr std::uint64_t seed = 1;
  static_assert(MoveTurn::kCount == 2 && MoveTurn::kMethods[1] == "Turn");
  EXPECT_NE(MoveOnly::Hash(seed), TurnOnly::Hash(seed)) << "method name";
  EXPECT_NE(MoveOnly::Hash(seed), MoveTurn::Hash(seed)) << "method added";
  EXPECT_NE(MoveTurn::Hash(seed), TurnMove::Hash(seed)) << "slot order";
  EXPECT_NE(MoveOnly::Hash(seed), FigureMove::Hash(seed)) << "interface";
  EXPECT_NE(contract::Records<Small>::Hash(seed), contract::Records<Large>::Hash(seed)) << "another layout";
  EXPECT_NE((contract::Records<Small, Large>::Hash(seed)), (contract::Records<Large, Small>::Hash(seed))) << "order";
  EXPECT_NE((contract::Records<Small>::Hash(seed)), (contract::Records<Small, Small>::Hash(seed))) << "record added";
}

}  // namespace
}  // namespace tev::service::testing
