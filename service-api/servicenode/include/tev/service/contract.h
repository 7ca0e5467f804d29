// The contract version: what a plugin exports next to NewTEVService and the node compares with its
// own before it calls into the plugin (a mismatch is "init TEVService failed").
//
// It is computed, not kept by hand: a hash over
//  - the compiler's spelling, size and alignment of every value type that crosses the boundary;
//  - every method of every interface that crosses it, by name and full signature, in slot order;
//  - kRevision, bumped by hand for a change of meaning that no type shows.
// So any change of a listed record or method changes the version, and both sides agree only when
// they were built from the same headers with the same compiler and standard library.
//
// The method lists below are the only hand-kept part. Each list's length is checked against the
// size of the interface's virtual table by a test of the SDK, so a method added to an interface
// but not to its list fails the build's tests instead of slipping past the version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tev/service/channel.h"
#include "tev/service/dbvalue.h"
#include "tev/service/docdb.h"
#include "tev/service/error.h"
#include "tev/service/log.h"
#include "tev/service/servicenode.h"
#include "tev/service/tsdb.h"
#include "tev/service/types.h"

namespace tev::service::contract {

// Bumped for a change of behaviour across the boundary that leaves every type as it was.
inline constexpr std::uint32_t kRevision = 1;

namespace detail {

// The compiler's own text naming T or the member M (with its full signature).
template <class T>
consteval std::string_view Spelling() {
  return __PRETTY_FUNCTION__;
}
template <class T, T M>
consteval std::string_view MemberSpelling() {
  return __PRETTY_FUNCTION__;
}

consteval std::uint64_t Mix(std::uint64_t h, std::string_view text) {
  for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;  // FNV-1a
  return h;
}
consteval std::uint64_t Mix(std::uint64_t h, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) h = (h ^ ((n >> (8 * i)) & 0xff)) * 1099511628211ull;
  return h;
}

}  // namespace detail

// The value types of the boundary.
template <class... T>
struct Records {
  static consteval std::uint64_t Hash(std::uint64_t h) {
    ((h = detail::Mix(detail::Mix(detail::Mix(h, detail::Spelling<T>()), sizeof(T)), alignof(T))), ...);
    return h;
  }
};

// One interface and its virtual methods in slot order (the destructor aside).
template <class I, auto... M>
struct Methods {
  using Interface = I;
  static constexpr std::size_t kCount = sizeof...(M);
  static consteval std::uint64_t Hash(std::uint64_t h) {
    h = detail::Mix(detail::Mix(h, detail::Spelling<I>()), kCount);
    ((h = detail::Mix(h, detail::MemberSpelling<decltype(M), M>())), ...);
    return h;
  }
};

using ValueTypes =
    Records<ServiceState, Build, ::tev::service::Version, Interface, Ipmi, Management, DeviceInfo, DeviceParam,
            common::NodeInfo, NodeInfo, SlaveNodeInfo, Error, OpsReply, SharedDataKeys, SharedDataReply,
            SharedDataSubscription, SharedValue, Channel<Error>, Channel<SharedValue>, Level, DBValue, DocRecord,
            DocIndexOptions, DocCollOptions, DocFiles, TSSamplePoint, TSSamples, TSQueryResult, TSPivotQueryResult,
            TSMongoOptions, TSFileDBOptions, TSCollOptions, TSRetentionPolicy, TSTagValue, TSClock::time_point>;

using TEVServiceMethods =
    Methods<TEVService, &TEVService::AddConfigOps, &TEVService::ApplyServiceOps, &TEVService::DeleteConfigOps,
            &TEVService::Finish, &TEVService::Init, &TEVService::OnQuerySharedData, &TEVService::OnSlaveMessage,
            &TEVService::OnSlaveServiceState, &TEVService::OnSlaveStateChange, &TEVService::OnSubscribeSharedData,
            &TEVService::Start, &TEVService::StaticResource, &TEVService::Stop, &TEVService::UpdateConfigOp>;

using StaticResourceMethods = Methods<StaticResource, &StaticResource::SharedData, &StaticResource::Version>;

using TEVServiceNodeMethods =
    Methods<TEVServiceNode, &TEVServiceNode::GetNodeInfo, &TEVServiceNode::GetNodeType,
            &TEVServiceNode::GetSharedData, &TEVServiceNode::GetSlaveNodes, &TEVServiceNode::InitDocDB,
            &TEVServiceNode::InitLogger, &TEVServiceNode::InitTSDB, &TEVServiceNode::QueryServiceSharedData,
            &TEVServiceNode::SendAddConfigOpsToSlave, &TEVServiceNode::SendApplyOpsToSlave,
            &TEVServiceNode::SendDeleteConfigOpsToSlave, &TEVServiceNode::SendMessageToController,
            &TEVServiceNode::SendStartToSlave, &TEVServiceNode::SendStopToSlave,
            &TEVServiceNode::SendUpdateConfigOpToSlave, &TEVServiceNode::SubscribeServiceSharedData>;

using TEVLoggerMethods = Methods<TEVLogger, &TEVLogger::Log, &TEVLogger::IsLevelEnabled>;

using LoggerMethods = Methods<Logger, &Logger::R, &Logger::A, &Logger::P, &Logger::E>;

using DocCollectionMethods =
    Methods<DocCollection, &DocCollection::AddRecord, &DocCollection::AddRecords, &DocCollection::ArrayAppend,
            &DocCollection::ArrayDelete, &DocCollection::DeleteRecord, &DocCollection::DeleteRecords,
            &DocCollection::FindRecord, &DocCollection::FindRecordWithRegex, &DocCollection::FindRecords,
            &DocCollection::FindRecordsWithRegex, &DocCollection::ListAllRecord, &DocCollection::UpdateRecord,
            &DocCollection::UpdateRecords>;

using DocDBHandlerMethods =
    Methods<DocDBHandler, &DocDBHandler::CreateFile, &DocDBHandler::DeleteCollection, &DocDBHandler::FindFiles,
            &DocDBHandler::FindOrCreateCollection, &DocDBHandler::ListCollections>;

using TSPointMethods =
    Methods<TSPoint, &TSPoint::AddField, &TSPoint::AddFields, &TSPoint::AddTag, &TSPoint::AddTags,
            &TSPoint::DeleteField, &TSPoint::DeleteFields, &TSPoint::DeleteTag, &TSPoint::DeleteTags,
            &TSPoint::ResetMeasurement, &TSPoint::ResetRPName, &TSPoint::ResetTime, &TSPoint::SetMeasurement,
            &TSPoint::SetRPName, &TSPoint::SetTime>;

using TSQueryMethods =
    Methods<TSQuery, &TSQuery::AddTag, &TSQuery::AddTags, &TSQuery::DeleteTag, &TSQuery::DeleteTags,
            &TSQuery::ResetRPName, &TSQuery::ResetStart, &TSQuery::ResetStep, &TSQuery::ResetStop,
            &TSQuery::SetDesc, &TSQuery::SetField, &TSQuery::SetLimit, &TSQuery::SetPage, &TSQuery::SetRPName,
            &TSQuery::SetStart, &TSQuery::SetStep, &TSQuery::SetStop>;

using TSCollectionMethods =
    Methods<TSCollection, &TSCollection::AddDataPoint, &TSCollection::AddDataPoints,
            &TSCollection::CountDataPoints, &TSCollection::CountDataPointsFromJson, &TSCollection::FindDataPoints,
            &TSCollection::FindDataPointsBySyntax, &TSCollection::FindDataPointsFromJson,
            &TSCollection::FindDataPointsWithRegex, &TSCollection::FindDataPointsWithRegexFromJson,
            &TSCollection::FindInfluxv2PivotDataPoints, &TSCollection::FindPivotDataPoints,
            &TSCollection::FindPivotDataPointsFromJson, &TSCollection::FindPivotDataPointsWithRegex,
            &TSCollection::FindPivotDataPointsWithRegexFromJson, &TSCollection::NewPoint,
            &TSCollection::NewQuery>;

using TSDBHandlerMethods =
    Methods<TSDBHandler, &TSDBHandler::AddDataPoint, &TSDBHandler::AddDataPoints,
            &TSDBHandler::AddRetentionPolicies, &TSDBHandler::DeleteCollection,
            &TSDBHandler::DeleteRetentionPolicies, &TSDBHandler::FindOrCreateCollection,
            &TSDBHandler::ListCollections, &TSDBHandler::NewPoint>;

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
  h = ValueTypes::Hash(h);
  h = AllInterfaces::Hash(h);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace tev::service::contract

namespace tev::service {

// The version of the contract these headers describe; see above.
inline constexpr std::uint32_t kServiceABIVersion = contract::Compute();

}  // namespace tev::service
