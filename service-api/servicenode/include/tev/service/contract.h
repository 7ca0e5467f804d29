// The contract version: what a plugin exports next to NewTEVService and the node compares with its
// own before it calls into the plugin. A mismatch is refused at load with
// "init TEVService failed: plugin contract 0x... differs from the node's 0x... (built against
// another SDK release or compiler)".
//
// It depends on the contract alone, never on how a plugin was compiled (include order,
// optimisation, -g, -std=c++23 or gnu++23, library assertions, other macros). It is a hash over
//  - the SDK release and a digest of the SDK's header texts, both taken by the SDK's build
//    (contract_release.h): any change of a record, a signature or a comment of another release;
//  - the size and alignment of every value type that crosses the boundary, as this compiler and
//    standard library lay it out: a header edited by hand, another standard library ABI or a
//    debug-mode container changes them;
//  - every interface that crosses it, by name, and its methods by name, in slot order;
//  - kRevision, bumped by hand for a change of meaning that no text shows.
//
// The method lists below are the only hand-kept part. Each list's length is checked against the
// size of the interface's virtual table by a test of the SDK, so a method added to an interface
// but not to its list fails the build's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "tev/service/channel.h"
#include "tev/service/contract_release.h"
#include "tev/service/dbvalue.h"
#include "tev/service/docdb.h"
#include "tev/service/error.h"
#include "tev/service/log.h"
#include "tev/service/servicenode.h"
#include "tev/service/tsdb.h"
#include "tev/service/types.h"

namespace tev::service::contract {

// Bumped for a change of behaviour across the boundary that leaves every text as it was.
inline constexpr std::uint32_t kRevision = 2;

namespace detail {

consteval std::uint64_t Mix(std::uint64_t h, std::string_view text) {
  for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;  // FNV-1a
  return (h ^ 0xff) * 1099511628211ull;  // ends the text, so "ab","c" differs from "a","bc"
}
consteval std::uint64_t Mix(std::uint64_t h, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) h = (h ^ ((n >> (8 * i)) & 0xff)) * 1099511628211ull;
  return h;
}

}  // namespace detail

// The value types of the boundary, by layout.
template <class... T>
struct Records {
  static consteval std::uint64_t Hash(std::uint64_t h) {
    h = detail::Mix(h, std::uint64_t{sizeof...(T)});
    ((h = detail::Mix(detail::Mix(h, std::uint64_t{sizeof(T)}), std::uint64_t{alignof(T)})), ...);
    return h;
  }
};

// One interface and the names of its virtual methods in slot order (the destructor aside), made
// by TEV_CONTRACT_METHODS.
template <class I>
struct MethodsOf {
  using Interface = I;
};

// TEV_CONTRACT_METHODS(List, Interface, Method...) declares List for one interface: each name
// must be a member of Interface (checked by the compiler) and is hashed as written.
#define TEV_CONTRACT_PARENS ()
#define TEV_CONTRACT_EXPAND(...) TEV_CONTRACT_EXPAND3(TEV_CONTRACT_EXPAND3(TEV_CONTRACT_EXPAND3(__VA_ARGS__)))
#define TEV_CONTRACT_EXPAND3(...) TEV_CONTRACT_EXPAND2(TEV_CONTRACT_EXPAND2(TEV_CONTRACT_EXPAND2(__VA_ARGS__)))
#define TEV_CONTRACT_EXPAND2(...) TEV_CONTRACT_EXPAND1(TEV_CONTRACT_EXPAND1(TEV_CONTRACT_EXPAND1(__VA_ARGS__)))
#define TEV_CONTRACT_EXPAND1(...) __VA_ARGS__
#define TEV_CONTRACT_NAMES(I, ...) __VA_OPT__(TEV_CONTRACT_EXPAND(TEV_CONTRACT_NAMES_STEP(I, __VA_ARGS__)))
#define TEV_CONTRACT_NAMES_STEP(I, m, ...)          \
  (static_cast<void>(&I::m), std::string_view(#m)), \
      __VA_OPT__(TEV_CONTRACT_NAMES_AGAIN TEV_CONTRACT_PARENS(I, __VA_ARGS__))
#define TEV_CONTRACT_NAMES_AGAIN() TEV_CONTRACT_NAMES_STEP
#define TEV_CONTRACT_METHODS(List, I, ...)                                                         \
  struct List : ::tev::service::contract::MethodsOf<I> {                                           \
    static constexpr std::string_view kName = #I;                                                  \
    static constexpr std::string_view kMethods[] = {TEV_CONTRACT_NAMES(I, __VA_ARGS__)};           \
    static constexpr std::size_t kCount = std::size(kMethods);                                     \
    static consteval std::uint64_t Hash(std::uint64_t h) {                                         \
      h = ::tev::service::contract::detail::Mix(::tev::service::contract::detail::Mix(h, kName), \
                                                std::uint64_t{kCount});                           \
      for (std::string_view m : kMethods) h = ::tev::service::contract::detail::Mix(h, m);        \
      return h;                                                                                    \
    }                                                                                              \
  }

using ValueTypes =
    Records<ServiceState, Build, ::tev::service::Version, Interface, Ipmi, Management, DeviceInfo, DeviceParam,
            common::NodeInfo, NodeInfo, SlaveNodeInfo, Error, OpsReply, SharedDataKeys, SharedDataReply,
            SharedDataSubscription, SharedValue, Channel<Error>, Channel<SharedValue>, Level, DBValue, DocRecord,
            DocIndexOptions, DocCollOptions, DocFiles, TSSamplePoint, TSSamples, TSQueryResult, TSPivotQueryResult,
            TSMongoOptions, TSFileDBOptions, TSCollOptions, TSRetentionPolicy, TSTagValue, TSClock::time_point>;

TEV_CONTRACT_METHODS(TEVServiceMethods, TEVService,
                     AddConfigOps, ApplyServiceOps, DeleteConfigOps, Finish, Init, OnQuerySharedData, OnSlaveMessage,
                     OnSlaveServiceState, OnSlaveStateChange, OnSubscribeSharedData, Start, StaticResource, Stop,
                     UpdateConfigOp);

TEV_CONTRACT_METHODS(StaticResourceMethods, StaticResource, SharedData, Version);

TEV_CONTRACT_METHODS(TEVServiceNodeMethods, TEVServiceNode,
                     GetNodeInfo, GetNodeType, GetSharedData, GetSlaveNodes, InitDocDB, InitLogger, InitTSDB,
                     QueryServiceSharedData,
                     SendAddConfigOpsToSlave, SendApplyOpsToSlave, SendDeleteConfigOpsToSlave, SendMessageToController,
                     SendStartToSlave,
                     SendStopToSlave, SendUpdateConfigOpToSlave, SubscribeServiceSharedData);

TEV_CONTRACT_METHODS(TEVLoggerMethods, TEVLogger, Log, IsLevelEnabled);

TEV_CONTRACT_METHODS(LoggerMethods, Logger, R, A, P, E);

TEV_CONTRACT_METHODS(DocCollectionMethods, DocCollection,
                     AddRecord, AddRecords, ArrayAppend, ArrayDelete, DeleteRecord, DeleteRecords, FindRecord,
                     FindRecordWithRegex,
                     FindRecords, FindRecordsWithRegex, ListAllRecord, UpdateRecord, UpdateRecords);

TEV_CONTRACT_METHODS(DocDBHandlerMethods, DocDBHandler,
                     CreateFile, DeleteCollection, FindFiles, FindOrCreateCollection, ListCollections);

TEV_CONTRACT_METHODS(TSPointMethods, TSPoint,
                     AddField, AddFields, AddTag, AddTags, DeleteField, DeleteFields, DeleteTag, DeleteTags,
                     ResetMeasurement,
                     ResetRPName, ResetTime, SetMeasurement, SetRPName, SetTime);

TEV_CONTRACT_METHODS(TSQueryMethods, TSQuery,
                     AddTag, AddTags, DeleteTag, DeleteTags, ResetRPName, ResetStart, ResetStep, ResetStop, SetDesc,
                     SetField, SetLimit,
                     SetPage, SetRPName, SetStart, SetStep, SetStop);

TEV_CONTRACT_METHODS(TSCollectionMethods, TSCollection,
                     AddDataPoint, AddDataPoints, CountDataPoints, CountDataPointsFromJson, FindDataPoints,
                     FindDataPointsBySyntax,
                     FindDataPointsFromJson, FindDataPointsWithRegex, FindDataPointsWithRegexFromJson,
                     FindInfluxv2PivotDataPoints,
                     FindPivotDataPoints, FindPivotDataPointsFromJson, FindPivotDataPointsWithRegex,
                     FindPivotDataPointsWithRegexFromJson, NewPoint, NewQuery);

TEV_CONTRACT_METHODS(TSDBHandlerMethods, TSDBHandler,
                     AddDataPoint, AddDataPoints, AddRetentionPolicies, DeleteCollection, DeleteRetentionPolicies,
                     FindOrCreateCollection, ListCollections, NewPoint);

template <class... L>
struct Interfaces {
  static consteval std::uint64_t Hash(std::uint64_t h) {
    ((h = L::Hash(h)), ...);
    return h;
  }
};

using AllInterfaces = Interfaces<TEVServiceMethods, StaticResourceMethods, TEVServiceNodeMethods, TEVLoggerMethods,
                                 LoggerMethods, DocCollectionMethods, DocDBHandlerMethods, TSPointMethods,
                                 TSQueryMethods, TSCollectionMethods, TSDBHandlerMethods>;

consteval std::uint32_t Compute() {
  std::uint64_t h = 14695981039346656037ull;  // FNV offset basis
  h = detail::Mix(h, std::uint64_t{kRevision});
  h = detail::Mix(h, std::string_view(kSdkRelease));
  h = detail::Mix(h, kHeaderDigest);
  h = ValueTypes::Hash(h);
  h = AllInterfaces::Hash(h);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace tev::service::contract

namespace tev::service {

// The version of the contract these headers describe; see above.
inline constexpr std::uint32_t kServiceABIVersion = contract::Compute();

}  // namespace tev::service
