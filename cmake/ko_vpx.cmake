# The engine's VP8 library: Debian's libvpx 1.12 source with Debian's and
# patches/libvpx's patches, unpacked by scripts/setup.sh into the cache and
# built here, at configure time, with libvpx's own configure and make. VP8
# only, with Debian's VP8 switches, as a static library. One build per
# flavour (compiler, sanitizer and fuzzer flags) in .cache/vpx-<key>/, the
# key hashing the source mark, the switches, the flags and the compiler, so
# the plain, ASan and TSan folders share a build each and a changed patch or
# compiler builds afresh. Exposed as the imported target ko_vpx_lib; only
# the patched headers of the cache's tree are seen (never /usr/include/vpx).

set(KO_VPX_DIR "${KO_CACHE_DIR}/libvpx")
if(NOT EXISTS "${KO_VPX_DIR}/.complete")
  message(FATAL_ERROR "libvpx source missing in ${KO_VPX_DIR}: run scripts/setup.sh")
endif()

file(GLOB ko_vpx_patches CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/patches/libvpx/*.patch")
list(SORT ko_vpx_patches)
set(ko_vpx_patch_text "")
foreach(p IN LISTS ko_vpx_patches)
  file(READ "${p}" text)
  string(APPEND ko_vpx_patch_text "${text}")
endforeach()
string(SHA256 ko_vpx_patch_sha "${ko_vpx_patch_text}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${ko_vpx_patches} "${KO_VPX_DIR}/.complete")
file(STRINGS "${KO_VPX_DIR}/.complete" ko_vpx_mark LIMIT_COUNT 1)
if(NOT ko_vpx_mark MATCHES " ${ko_vpx_patch_sha}$")
  message(FATAL_ERROR "${KO_VPX_DIR} was patched from other patch files than "
                      "patches/libvpx/: run scripts/setup.sh")
endif()

find_program(KO_YASM yasm)
if(NOT KO_YASM)
  message(FATAL_ERROR "yasm not found: run scripts/setup.sh")
endif()

set(ko_vpx_switches
  --disable-vp9 --enable-static --disable-shared --enable-pic --enable-postproc
  --enable-multi-res-encoding --enable-temporal-denoising --as=yasm
  --disable-examples --disable-tools --disable-docs --disable-unit-tests
  --disable-install-bins --disable-install-srcs)

# The flavour's flags: what the top level adds to every compile. UBSan is
# left out for libvpx: its stock C shifts negative values, which the
# engine's abort-on-first-report setting would turn into failures of code
# that is not ours; ASan and TSan still see every access.
set(ko_vpx_flags "")
if(KO_SANITIZE)
  list(APPEND ko_vpx_flags -fsanitize=address -fno-omit-frame-pointer)
endif()
if(KO_TSAN)
  list(APPEND ko_vpx_flags ${KO_TSAN_FLAGS})
endif()
if(KO_FUZZ)
  list(APPEND ko_vpx_flags -fsanitize=fuzzer-no-link)
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND ko_vpx_flags -g)
endif()
string(JOIN " " ko_vpx_flag_text ${ko_vpx_flags})

set(ko_vpx_key_text "${ko_vpx_mark}|${ko_vpx_switches}|${ko_vpx_flag_text}|"
  "${CMAKE_C_COMPILER}|${CMAKE_C_COMPILER_ID}|${CMAKE_C_COMPILER_VERSION}|"
  "${CMAKE_CXX_COMPILER}")
string(SHA256 ko_vpx_key "${ko_vpx_key_text}")
string(SUBSTRING "${ko_vpx_key}" 0 16 ko_vpx_key)
set(KO_VPX_BUILD "${KO_CACHE_DIR}/vpx-${ko_vpx_key}")

# Folders of several worktrees may configure the same flavour at once: the
# lock lets one build while the others wait, and a build lands under its
# key only once complete.
file(LOCK "${KO_CACHE_DIR}/vpx-${ko_vpx_key}.lock" GUARD FILE TIMEOUT 1800)
if(NOT EXISTS "${KO_VPX_BUILD}/.complete")
  set(work "${KO_VPX_BUILD}.work")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  message(STATUS "Building libvpx (${ko_vpx_flag_text}) in ${KO_VPX_BUILD}")
  cmake_host_system_information(RESULT ko_vpx_cores QUERY NUMBER_OF_LOGICAL_CORES)
  # A shared machine: at most four jobs.
  if(ko_vpx_cores GREATER 4)
    set(ko_vpx_cores 4)
  endif()
  set(env "${CMAKE_COMMAND}" -E env "CC=${CMAKE_C_COMPILER}" "CXX=${CMAKE_CXX_COMPILER}"
    "CFLAGS=${ko_vpx_flag_text}" "CXXFLAGS=${ko_vpx_flag_text}"
    "LDFLAGS=${ko_vpx_flag_text}" "AS=${KO_YASM}")
  execute_process(COMMAND ${env} "${KO_VPX_DIR}/configure" ${ko_vpx_switches}
    WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc OUTPUT_FILE "${work}/configure.log"
    ERROR_FILE "${work}/configure.log")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "libvpx configure failed: see ${work}/configure.log and config.log")
  endif()
  execute_process(COMMAND ${env} make -j${ko_vpx_cores} libvpx.a
    WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc OUTPUT_FILE "${work}/make.log"
    ERROR_FILE "${work}/make.log")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "libvpx build failed: see ${work}/make.log")
  endif()
  # The public headers the engine includes, as <vpx/...>, beside the library.
  file(GLOB headers "${KO_VPX_DIR}/vpx/*.h")
  file(COPY ${headers} DESTINATION "${work}/include/vpx")
  file(WRITE "${work}/.complete" "${ko_vpx_key_text}\n")
  file(REMOVE_RECURSE "${KO_VPX_BUILD}")
  file(RENAME "${work}" "${KO_VPX_BUILD}")
endif()
file(LOCK "${KO_CACHE_DIR}/vpx-${ko_vpx_key}.lock" RELEASE)

add_library(ko_vpx_lib STATIC IMPORTED GLOBAL)
set_target_properties(ko_vpx_lib PROPERTIES
  IMPORTED_LOCATION "${KO_VPX_BUILD}/libvpx.a"
  INTERFACE_INCLUDE_DIRECTORIES "${KO_VPX_BUILD}/include"
  INTERFACE_LINK_LIBRARIES "m;Threads::Threads")
find_package(Threads REQUIRED)
