# Every third-party dependency comes from a Debian package; this file turns
# each into one target name the packages link against.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(tl-expected REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system)
find_package(X11 REQUIRED)
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
# Generates the client glue of the protocol definitions in src/clipboard/protocols.
pkg_get_variable(WAYLAND_SCANNER_FROM_PC wayland-scanner wayland_scanner)
find_program(WAYLAND_SCANNER NAMES wayland-scanner HINTS ${WAYLAND_SCANNER_FROM_PC} REQUIRED)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
# libssh comes in two flavours that share one interface; the one built on
# libgcrypt (libssh-gcrypt-dev) keeps the daemon about 3 MB smaller than the
# one built on OpenSSL, whose library alone is that large once loaded. Both
# work; say which one this build gets.
find_library(DARV_LIBSSH_FILE NAMES ssh HINTS ${LIBSSH_LIBRARY_DIRS})
get_filename_component(DARV_LIBSSH_REAL "${DARV_LIBSSH_FILE}" REALPATH)
if(NOT DARV_LIBSSH_REAL MATCHES "gcrypt")
  message(WARNING "libssh here is the OpenSSL build (${DARV_LIBSSH_REAL}); "
                  "libssh-gcrypt-dev makes a smaller daemon")
endif()
pkg_check_modules(LIBGCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
if(DARV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # The test compositor (tests/clipboard) is a Wayland server.
  pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
endif()

# Adds a package library: darv_add_package(NAME sources... DEPS targets...)
function(darv_add_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(darv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(darv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(darv_${name} PUBLIC ${ARG_DEPS})
  add_library(darv::${name} ALIAS darv_${name})
endfunction()

# Adds a GoogleTest executable registered with ctest under a label
# (unit or integration): darv_add_test(NAME sources... DEPS targets... LABEL l [TIMEOUT s])
function(darv_add_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "DARV_TEST_BIN_DIR=${CMAKE_BINARY_DIR};DARV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# The program links C++ dependencies statically (and libstdc++ itself, see
# src/darv) so that no shared C++ runtime is mapped into the daemon: fmt as
# header-only, RE2 from its archive, Boost.Asio/Beast as headers.
add_library(darv_fmt INTERFACE)
target_link_libraries(darv_fmt INTERFACE fmt::fmt-header-only)
add_library(darv::fmt ALIAS darv_fmt)
find_library(DARV_RE2_STATIC NAMES libre2.a REQUIRED)
add_library(darv_re2 STATIC IMPORTED GLOBAL)
set_target_properties(darv_re2 PROPERTIES IMPORTED_LOCATION ${DARV_RE2_STATIC}
  INTERFACE_INCLUDE_DIRECTORIES "${RE2_INCLUDE_DIRS}"
  INTERFACE_LINK_LIBRARIES Threads::Threads)
add_library(darv::re2 ALIAS darv_re2)
