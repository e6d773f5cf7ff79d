# The portable runtime: stock pjlib and pjlib-util files from the setup
# cache, with the engine's own log, pool, string and I/O queue in place of
# their stock counterparts, and the engine's own configuration headers.

set(KO_PJLIB_STOCK_FILES
  addr_resolv_sock array config ctype errno except fifobuf
  file_access_unistd file_io_ansi guid guid_simple hash ip_helper_generic
  list lock os_core_unix os_error_unix os_info os_time_common os_time_unix
  os_timestamp_common os_timestamp_posix rand rbtree sock_bsd sock_common
  sock_qos_bsd sock_qos_common sock_select timer types)

set(KO_PJLIB_UTIL_STOCK_FILES crc32 errno hmac_sha1 json scanner sha1 string)

# The engine's own runtime files: pjlib/src/*.cpp and pjlib/src/pj/*.cpp,
# and nothing deeper (a deeper file would be refused, not dropped).
include("${CMAKE_SOURCE_DIR}/cmake/ko_glob.cmake")
ko_glob_flat(own_pj "${CMAKE_SOURCE_DIR}/pjlib/src/pj" "*.cpp")
file(GLOB own_top CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/pjlib/src/*.cpp")
set(KO_PJLIB_OWN_SOURCES ${own_pj} ${own_top})

set(stock_sources)
foreach(f IN LISTS KO_PJLIB_STOCK_FILES)
  list(APPEND stock_sources "${KO_STOCK_DIR}/pjlib/src/pj/${f}.c")
endforeach()
set(stock_util_sources)
foreach(f IN LISTS KO_PJLIB_UTIL_STOCK_FILES)
  list(APPEND stock_util_sources "${KO_STOCK_DIR}/pjlib-util/src/pjlib-util/${f}.c")
endforeach()

set_source_files_properties(${stock_sources} ${stock_util_sources}
  PROPERTIES COMPILE_OPTIONS "-w")

find_package(Threads REQUIRED)

# The stock active socket, compiled through the engine's C wrapper that adds
# pj_activesock_get_send_stat (it needs the socket's private key).
set(ko_stock_activesock "${KO_STOCK_DIR}/pjlib/src/pj/activesock.c")
set(ko_activesock_wrapper "${CMAKE_SOURCE_DIR}/pjlib/src/pj/activesock_stat.c")
set_source_files_properties(${ko_activesock_wrapper} PROPERTIES
  COMPILE_OPTIONS "-w"
  COMPILE_DEFINITIONS "KO_STOCK_ACTIVESOCK_C=\"${ko_stock_activesock}\""
  OBJECT_DEPENDS "${ko_stock_activesock}")

add_library(pjlib STATIC ${stock_sources} ${KO_PJLIB_OWN_SOURCES} ${ko_activesock_wrapper})
# Ours first: our headers replace the stock ones of the same name.
target_include_directories(pjlib PUBLIC
  "${CMAKE_SOURCE_DIR}/pjlib/include"
  "${KO_STOCK_DIR}/pjlib/include")
target_compile_definitions(pjlib PUBLIC PJ_AUTOCONF=1)
target_link_libraries(pjlib PUBLIC Threads::Threads m)
set_source_files_properties(${KO_PJLIB_OWN_SOURCES} PROPERTIES COMPILE_OPTIONS "${KO_WARNINGS}")

add_library(pjlib_util STATIC ${stock_util_sources})
target_include_directories(pjlib_util PUBLIC "${KO_STOCK_DIR}/pjlib-util/include")
target_link_libraries(pjlib_util PUBLIC pjlib)
