# Third-party packages nearly every module uses (Debian 12 packages); the others are found by the
# modules that use them.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)

find_program(TEV_PROTOC protoc REQUIRED)
find_program(TEV_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
include(TevStaticTools)
