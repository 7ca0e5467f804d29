// Emits the virtual table of every interface of the contract into the test program, so that the
// contract test can read each table's size from the program's symbol table. Built without
// optimisation: an optimising build drops a base class's table once no object keeps pointing to it.
#include "tev/service/contract.h"

namespace tev::service::testing {

template <class I>
struct EmitVTable : I {
  EmitVTable();
};
template <class I>
EmitVTable<I>::EmitVTable() = default;

template <class List>
struct EmitAll;
template <class... L>
struct EmitAll<contract::Interfaces<L...>> : EmitVTable<typename L::Interface>... {
  EmitAll();
};
template <class... L>
EmitAll<contract::Interfaces<L...>>::EmitAll() = default;

template struct EmitAll<contract::AllInterfaces>;

}  // namespace tev::service::testing
