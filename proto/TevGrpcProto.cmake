# tev_grpc_proto(TARGET PROTO [WIRE_NAME NAME]): generates the message and gRPC classes of PROTO (a
# path relative to the source root, which is also the import root, so descriptors carry names like
# "proto/controller.proto") and builds them into the static library TARGET. WIRE_NAME gives the
# descriptor another file name than the schema's place in the tree: peers see it through server
# reflection, so a schema that moves keeps the name it has always had. Include the result as
# "<dir of the name>/<stem>.pb.h" and "<dir of the name>/<stem>.grpc.pb.h".
function(tev_grpc_proto target proto)
  cmake_parse_arguments(ARG "" "WIRE_NAME" "" ${ARGN})
  set(gen_root ${CMAKE_BINARY_DIR}/gen)
  set(name ${proto})
  set(import_root ${CMAKE_SOURCE_DIR})
  if(ARG_WIRE_NAME)
    set(name ${ARG_WIRE_NAME})
    # A virtual import root: the file on disk is compiled as if it lay at the wire name.
    get_filename_component(wire_dir ${ARG_WIRE_NAME} DIRECTORY)
    get_filename_component(disk_dir ${CMAKE_SOURCE_DIR}/${proto} DIRECTORY)
    set(import_root ${wire_dir}=${disk_dir})
  endif()
  get_filename_component(dir ${name} DIRECTORY)
  get_filename_component(stem ${name} NAME_WE)
  set(out ${gen_root}/${dir}/${stem})
  set(outputs ${out}.pb.cc ${out}.pb.h ${out}.grpc.pb.cc ${out}.grpc.pb.h)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_root}
    COMMAND ${TEV_PROTOC}
            --proto_path=${import_root}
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
