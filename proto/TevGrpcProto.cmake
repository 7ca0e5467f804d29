# tev_grpc_proto(TARGET PROTO): generates the message and gRPC classes of PROTO (a path relative to
# the source root, which is also the import root, so descriptors carry names like
# "node/proto/local.proto") and builds them into the static library TARGET. Include the result as
# "<dir>/<name>.pb.h" and "<dir>/<name>.grpc.pb.h".
function(tev_grpc_proto target proto)
  set(gen_root ${CMAKE_BINARY_DIR}/gen)
  get_filename_component(dir ${proto} DIRECTORY)
  get_filename_component(stem ${proto} NAME_WE)
  set(out ${gen_root}/${dir}/${stem})
  set(outputs ${out}.pb.cc ${out}.pb.h ${out}.grpc.pb.cc ${out}.grpc.pb.h)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_root}
    COMMAND ${TEV_PROTOC}
            --proto_path=${CMAKE_SOURCE_DIR}
            --cpp_out=${gen_root}
            --grpc_out=${gen_root}
            --plugin=protoc-gen-grpc=${TEV_GRPC_CPP_PLUGIN}
            ${CMAKE_SOURCE_DIR}/${proto}
    DEPENDS ${CMAKE_SOURCE_DIR}/${proto}
    COMMENT "Generating C++ code for ${proto}"
    VERBATIM)
  add_library(${target} STATIC ${out}.pb.cc ${out}.grpc.pb.cc)
  target_include_directories(${target} PUBLIC ${gen_root})
  target_link_libraries(${target} PUBLIC tev_dep_protobuf tev_dep_grpcpp)
  # Generated code is not ours to keep warning-free.
  target_compile_options(${target} PRIVATE -w)
endfunction()
