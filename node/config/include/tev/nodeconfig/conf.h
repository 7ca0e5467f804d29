// Conf is the daemon's configuration record, read from "tev.conf" (YAML) once at start and
// shared read-only afterwards. Each section is a record with its field table (see
// tev/config/fields.h); fields ending in `Raw` hold the numbers as written (seconds, mebibytes,
// octal text) and the field of the same name without `Raw` holds the value derived from it by
// validation (nodeconfig.h). Derived fields are never read from the file.
//
// Conf is a plain value: after Init it is never written, so any number of threads may read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tev/config/fields.h"
#include "tev/util/paths.h"

namespace tev::nodeconfig {

using NodeMode = std::string;   // "cluster" or "standalone"
using NodeType = std::string;   // reported to the controller and to services, "server" by default
using NetIfType = std::string;  // "data", "control", "inbound", "outbound" or "management"

inline constexpr const char* kModeCluster = "cluster";
inline constexpr const char* kModeStandalone = "standalone";

template <class R>
using FieldList = config::FieldList<R>;

// ---- general --------------------------------------------------------------------------------

struct generalManagement {
  std::string Hostname;
  std::string IP;

  static FieldList<generalManagement> Fields() {
    return {
        {"hostname", &generalManagement::Hostname},
        {"ip", &generalManagement::IP},
    };
  }
};

struct generalIpmi {
  std::string IP;
  std::string Username;
  std::string Key;

  static FieldList<generalIpmi> Fields() {
    return {
        {"ip", &generalIpmi::IP},
        {"username", &generalIpmi::Username},
        {"key", &generalIpmi::Key},
    };
  }
};

struct generalInfo {
  std::string Vendor;
  std::string Model;
  std::string SerialNumber;

  static FieldList<generalInfo> Fields() {
    return {
        {"vendor", &generalInfo::Vendor},
        {"model", &generalInfo::Model},
        {"sn", &generalInfo::SerialNumber},
    };
  }
};

struct generalInterface {
  std::string Name;
  std::string IP;
  std::vector<NetIfType> Tags;

  static FieldList<generalInterface> Fields() {
    return {
        {"name", &generalInterface::Name},
        {"ip", &generalInterface::IP},
        {"tags", &generalInterface::Tags},
    };
  }
};

struct General {
  NodeMode Mode;
  std::string Network;
  std::string Parent;
  std::string NodeName;             // the host name when the file gives none
  bool NodeNameCustomized = false;  // derived: node_name was given
  NodeType Type;
  // Present after loading unless the file gives the key with an empty value.
  std::optional<generalManagement> Management;
  std::optional<generalIpmi> Ipmi;
  std::optional<generalInfo> Info;
  // An element given empty in the file ("- ") is nullopt.
  std::vector<std::optional<generalInterface>> Interfaces;

  static FieldList<General> Fields() {
    return {
        {"mode", &General::Mode, kModeCluster},
        {"network", &General::Network},
        {"parent", &General::Parent},
        {"node_name", &General::NodeName},
        {"type", &General::Type, "server"},
        {"management", &General::Management},
        {"ipmi", &General::Ipmi},
        {"info", &General::Info},
        {"interfaces", &General::Interfaces},
    };
  }
};

// ---- slaves ---------------------------------------------------------------------------------

struct Slave {
  std::string Name;
  std::string GrpcUrl;  // the slave's local stream server
  std::vector<std::string> Services;

  static FieldList<Slave> Fields() {
    return {
        {"name", &Slave::Name},
        {"grpc_url", &Slave::GrpcUrl},
        {"services", &Slave::Services},
    };
  }
};

// ---- mtls -----------------------------------------------------------------------------------

// The controller's trusted roots: every certificate that parsed from the CA file, as PEM (the
// form gRPC's SSL credentials take).
struct CertPool {
  std::string Pem;
  std::size_t Count = 0;
};

// The node's client identity: certificate chain and matching private key, as PEM.
struct KeyPair {
  std::string CertChainPem;
  std::string PrivateKeyPem;
};

struct MTls {
  std::string ServerCAPath;
  std::string NodeCertPath;
  std::string NodeKeyPath;
  CertPool ServerCA;  // derived, cluster mode only
  KeyPair NodeCert;   // derived, cluster mode only

  static FieldList<MTls> Fields() {
    const std::filesystem::path cert_dir = Paths::System().cert_dir;
    return {
        {"server_ca", &MTls::ServerCAPath, (cert_dir / "controller-ca.crt").string()},
        {"node_cert", &MTls::NodeCertPath, (cert_dir / "node.pem").string()},
        {"node_key", &MTls::NodeKeyPath, (cert_dir / "node.key").string()},
    };
  }
};

// ---- cli ------------------------------------------------------------------------------------

struct Cli {
  std::string Grpc;  // standalone listening address; the address the node tool dials
  std::int64_t MsgBufMaxSize = 0;
  std::int64_t MsgBufMaxAgeRaw = 0;  // s
  std::chrono::seconds MsgBufMaxAge{0};
  std::int64_t SessionTimeoutRaw = 0;  // s
  std::chrono::seconds SessionTimeout{0};
  // Local users besides root and the daemon's own who may use the local stream; empty: none.
  std::string AllowedGroup;
  std::int64_t MaxStreams = 64;         // open local streams at once, all peers together
  std::int64_t MaxStreamsPerPeer = 16;  // the same for one local user or one remote address

  static FieldList<Cli> Fields() {
    return {
        {"grpc", &Cli::Grpc, "localhost:52767"},
        {"msg_buf_max_size", &Cli::MsgBufMaxSize, "10000"},
        {"msg_buf_max_age", &Cli::MsgBufMaxAgeRaw, "600"},
        {"session_timeout", &Cli::SessionTimeoutRaw, "300"},
        {"allowed_group", &Cli::AllowedGroup, ""},
        {"max_streams", &Cli::MaxStreams, "64"},
        {"max_streams_per_peer", &Cli::MaxStreamsPerPeer, "16"},
    };
  }
};

// ---- controller -----------------------------------------------------------------------------

struct Controller {
  std::string Address;
  std::int64_t MaxRetry = 0;
  std::int64_t RetryIntervalRaw = 0;  // s
  std::chrono::seconds RetryInterval{0};
  std::int64_t RegistrationTimeoutRaw = 0;  // s
  std::chrono::seconds RegistrationTimeout{0};
  std::int64_t RpcTimeoutRaw = 0;  // s
  std::chrono::seconds RpcTimeout{0};

  static FieldList<Controller> Fields() {
    return {
        {"address", &Controller::Address, "127.0.0.1:12762"},
        {"max_retry", &Controller::MaxRetry, "3"},
        {"retry_interval", &Controller::RetryIntervalRaw, "5"},
        {"registration_timeout", &Controller::RegistrationTimeoutRaw, "10"},
        {"rpc_timeout", &Controller::RpcTimeoutRaw, "5"},
    };
  }
};

// ---- grpc -----------------------------------------------------------------------------------

// Client side: ping interval, ping acknowledgement timeout, pings allowed with no open call.
// A Time of zero leaves the transport's default.
struct GrpcClientKeepalive {
  std::int64_t TimeRaw = 0;     // s
  std::int64_t TimeoutRaw = 0;  // s
  bool PermitWithoutStream = false;
  std::chrono::seconds Time{0};
  std::chrono::seconds Timeout{0};

  static FieldList<GrpcClientKeepalive> Fields() {
    return {
        {"time", &GrpcClientKeepalive::TimeRaw, "5"},
        {"timeout", &GrpcClientKeepalive::TimeoutRaw, "5"},
        {"permit_without_stream", &GrpcClientKeepalive::PermitWithoutStream, "true"},
    };
  }
};

// Server side: Time and Timeout for the server's own pings; MinTime is the shortest ping interval
// accepted from a peer; PermitWithoutStream allows peer pings with no open call.
struct GrpcServerKeepalive {
  std::int64_t TimeRaw = 0;     // s
  std::int64_t TimeoutRaw = 0;  // s
  std::int64_t MinTimeRaw = 0;  // s
  bool PermitWithoutStream = false;
  std::chrono::seconds Time{0};
  std::chrono::seconds Timeout{0};
  std::chrono::seconds MinTime{0};

  static FieldList<GrpcServerKeepalive> Fields() {
    return {
        {"time", &GrpcServerKeepalive::TimeRaw, "5"},
        {"timeout", &GrpcServerKeepalive::TimeoutRaw, "5"},
        {"min_time", &GrpcServerKeepalive::MinTimeRaw, "1"},
        {"permit_without_stream", &GrpcServerKeepalive::PermitWithoutStream, "true"},
    };
  }
};

// Sizes are read in MB and derived in bytes; a window of 0 leaves the transport's default.
struct GrpcControllerClient {
  std::int64_t MaxRecvMsgSizeRaw = 0;         // MB
  std::int64_t MaxSendMsgSizeRaw = 0;         // MB
  std::int64_t InitialWindowSizeRaw = 0;      // MB
  std::int64_t InitialConnWindowSizeRaw = 0;  // MB
  std::string Compressor;                     // "" or "gzip"
  GrpcClientKeepalive Keepalive;
  std::int32_t MaxRecvMsgSize = 0;
  std::int32_t MaxSendMsgSize = 0;
  std::int32_t InitialWindowSize = 0;
  std::int32_t InitialConnWindowSize = 0;

  static FieldList<GrpcControllerClient> Fields() {
    return {
        {"max_recv_msg_size", &GrpcControllerClient::MaxRecvMsgSizeRaw, "1024"},
        {"max_send_msg_size", &GrpcControllerClient::MaxSendMsgSizeRaw, "1024"},
        {"initial_window_size", &GrpcControllerClient::InitialWindowSizeRaw, "4"},
        {"initial_conn_window_size", &GrpcControllerClient::InitialConnWindowSizeRaw, "16"},
        {"compressor", &GrpcControllerClient::Compressor},
        {"keepalive", &GrpcControllerClient::Keepalive},
    };
  }
};

struct GrpcCliServer {
  std::int64_t MaxRecvMsgSizeRaw = 0;         // MB
  std::int64_t MaxSendMsgSizeRaw = 0;         // MB
  std::int64_t InitialWindowSizeRaw = 0;      // MB, no default
  std::int64_t InitialConnWindowSizeRaw = 0;  // MB, no default
  GrpcServerKeepalive Keepalive;
  std::int32_t MaxRecvMsgSize = 0;
  std::int32_t MaxSendMsgSize = 0;
  std::int32_t InitialWindowSize = 0;
  std::int32_t InitialConnWindowSize = 0;

  static FieldList<GrpcCliServer> Fields() {
    return {
        {"max_recv_msg_size", &GrpcCliServer::MaxRecvMsgSizeRaw, "1024"},
        {"max_send_msg_size", &GrpcCliServer::MaxSendMsgSizeRaw, "1024"},
        {"initial_window_size", &GrpcCliServer::InitialWindowSizeRaw},
        {"initial_conn_window_size", &GrpcCliServer::InitialConnWindowSizeRaw},
        {"keepalive", &GrpcCliServer::Keepalive},
    };
  }
};

struct GrpcSlaveClient {
  std::int64_t MaxRecvMsgSizeRaw = 0;         // MB
  std::int64_t MaxSendMsgSizeRaw = 0;         // MB
  std::int64_t InitialWindowSizeRaw = 0;      // MB
  std::int64_t InitialConnWindowSizeRaw = 0;  // MB
  GrpcClientKeepalive Keepalive;
  std::int32_t MaxRecvMsgSize = 0;
  std::int32_t MaxSendMsgSize = 0;
  std::int32_t InitialWindowSize = 0;
  std::int32_t InitialConnWindowSize = 0;

  static FieldList<GrpcSlaveClient> Fields() {
    return {
        {"max_recv_msg_size", &GrpcSlaveClient::MaxRecvMsgSizeRaw, "1024"},
        {"max_send_msg_size", &GrpcSlaveClient::MaxSendMsgSizeRaw, "1024"},
        {"initial_window_size", &GrpcSlaveClient::InitialWindowSizeRaw, "4"},
        {"initial_conn_window_size", &GrpcSlaveClient::InitialConnWindowSizeRaw, "16"},
        {"keepalive", &GrpcSlaveClient::Keepalive},
    };
  }
};

struct Grpc {
  GrpcControllerClient Controller;  // the daemon's connection to the controller
  GrpcCliServer Cli;                // the local stream server
  GrpcSlaveClient Slave;            // the master's connections to its slaves

  static FieldList<Grpc> Fields() {
    return {
        {"controller", &Grpc::Controller},
        {"cli", &Grpc::Cli},
        {"slave", &Grpc::Slave},
    };
  }
};

// ---- log ------------------------------------------------------------------------------------

struct LogRotate {
  std::int64_t FileNum = 0;   // rotated files kept per log
  std::int64_t FileSize = 0;  // MB at which a log file is rotated

  static FieldList<LogRotate> Fields() {
    return {
        {"file_num", &LogRotate::FileNum, "100"},
        {"file_size", &LogRotate::FileSize, "100"},
    };
  }
};

struct LogConfig {
  std::string FileName;  // an empty name gets the log's default at validation
  std::string Level;

  static FieldList<LogConfig> Fields() {
    return {
        {"filename", &LogConfig::FileName},
        {"level", &LogConfig::Level, "info"},
    };
  }
};

struct Log {
  std::string Prefix;  // first part of the daemon's log file names
  LogRotate Rotate;
  LogConfig ALog;  // api
  LogConfig RLog;  // runtime
  LogConfig ELog;  // entity
  LogConfig PLog;  // performance

  static FieldList<Log> Fields() {
    return {
        {"prefix", &Log::Prefix, "tev"},
        {"rotate", &Log::Rotate},
        {"api_log", &Log::ALog},
        {"runtime_log", &Log::RLog},
        {"entity_log", &Log::ELog},
        {"perf_log", &Log::PLog},
    };
  }
};

// ---- dbs ------------------------------------------------------------------------------------

// Credentials have no built-in value: whoever enables a database sets them in the file.
struct DocDB {
  bool Enabled = false;
  std::string Provider;  // "mongodb" or "filedb"
  std::string Url;
  std::string Username;
  std::string Password;

  static FieldList<DocDB> Fields() {
    return {
        {"enabled", &DocDB::Enabled, "false"},
        {"provider", &DocDB::Provider, "mongodb"},
        {"url", &DocDB::Url, "localhost:27017"},
        {"username", &DocDB::Username, "ulvo"},
        {"password", &DocDB::Password},
    };
  }
};

struct TSDB {
  bool Enabled = false;
  std::string Provider;  // "influxdbv2", "influxdbv1", "prometheus", "mongodb" or "tsfiledb"
  std::string Url;
  std::string Username;
  std::string Password;
  std::string Organization;
  std::string Token;

  static FieldList<TSDB> Fields() {
    return {
        {"enabled", &TSDB::Enabled, "false"},
        {"provider", &TSDB::Provider, "influxdbv2"},
        {"url", &TSDB::Url, "localhost:8086"},
        {"username", &TSDB::Username, "ulvo"},
        {"password", &TSDB::Password},
        {"organization", &TSDB::Organization, "ulvo"},
        {"token", &TSDB::Token},
    };
  }
};

struct DBs {
  nodeconfig::DocDB DocDB;
  nodeconfig::TSDB TSDB;

  static FieldList<DBs> Fields() {
    return {
        {"doc", &DBs::DocDB},
        {"ts", &DBs::TSDB},
    };
  }
};

// ---- service --------------------------------------------------------------------------------

struct Service {
  std::int64_t TimeoutRaw = 0;  // s, limit of each plugin operation started at load time
  std::chrono::seconds Timeout{0};
  std::string ConfigFileModeRaw;     // octal digits, e.g. "0600"
  std::uint32_t ConfigFileMode = 0;  // permission bits of persisted service configuration files

  static FieldList<Service> Fields() {
    return {
        {"timeout", &Service::TimeoutRaw, "10"},
        {"config_file_mode", &Service::ConfigFileModeRaw, "0600"},
    };
  }
};

// ---- isolation ----------------------------------------------------------------------------

inline constexpr const char* kIsolationInProcess = "in-process";
inline constexpr const char* kIsolationIsolated = "isolated";
inline constexpr std::uint64_t kMaxIsolationPollUs = 10000;

// Where each service's plugin runs: inside the daemon, or in a plugin host process of its own
// (tevsnhost), under the user, group and limits below.
struct Isolation {
  std::string Mode;                             // the default of every service
  std::map<std::string, std::string> Services;  // service name -> mode, overriding Mode
  std::string Host;                             // path of tevsnhost; empty: the installed one
  std::string User;
  std::string Group;
  std::uint64_t AddressSpaceMB = 0;  // MB, 0: unlimited
  std::uint64_t OpenFiles = 0;       // 0: inherited
  std::uint64_t Processes = 0;       // 0: inherited
  // How long a plugin host polls its busy link for the next call before it sleeps: trades CPU
  // while calls come in quick succession for round trips that wake no sleeping host. 0: never.
  std::uint64_t PollUs = 200;

  // Whether `service` runs in a plugin host.
  bool Isolated(const std::string& service) const {
    auto it = Services.find(service);
    return (it != Services.end() ? it->second : Mode) == kIsolationIsolated;
  }

  static FieldList<Isolation> Fields() {
    return {
        {"mode", &Isolation::Mode, kIsolationInProcess},
        {"services", &Isolation::Services},
        {"host", &Isolation::Host},
        {"user", &Isolation::User},
        {"group", &Isolation::Group},
        {"address_space_mb", &Isolation::AddressSpaceMB, "0"},
        {"open_files", &Isolation::OpenFiles, "0"},
        {"processes", &Isolation::Processes, "0"},
        {"poll_us", &Isolation::PollUs, "200"},
    };
  }
};

// ---- metrics ----------------------------------------------------------------------------------

struct Metrics {
  // "host:port" of the metrics endpoint; loopback hosts only (127.x.x.x, [::1], localhost). Empty:
  // no endpoint.
  std::string Listen;

  static FieldList<Metrics> Fields() {
    return {
        {"listen", &Metrics::Listen, ""},
    };
  }
};

// ---- the whole file -------------------------------------------------------------------------

struct Conf {
  nodeconfig::General General;
  std::vector<nodeconfig::Slave> Slaves;
  nodeconfig::MTls MTls;
  nodeconfig::Cli Cli;
  nodeconfig::Controller Controller;
  nodeconfig::Grpc Grpc;
  nodeconfig::Log Log;
  nodeconfig::DBs DBs;
  nodeconfig::Service Service;
  nodeconfig::Metrics Metrics;
  nodeconfig::Isolation Isolation;

  static FieldList<Conf> Fields() {
    return {
        {"general", &Conf::General},
        {"slaves", &Conf::Slaves},
        {"mtls", &Conf::MTls},
        {"cli", &Conf::Cli},
        {"controller", &Conf::Controller},
        {"grpc", &Conf::Grpc},
        {"log", &Conf::Log},
        {"dbs", &Conf::DBs},
        {"service", &Conf::Service},
        {"metrics", &Conf::Metrics},
        {"isolation", &Conf::Isolation},
    };
  }
};

}  // namespace tev::nodeconfig
