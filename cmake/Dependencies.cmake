# Every outside library the code base uses, found once. Modules link the imported targets below.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS json url)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)

pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
# Installed by scripts/setup for the areas still to come; no target links them yet, so a machine
# without them still builds. The issue whose module links one makes it REQUIRED.
find_package(pugixml CONFIG QUIET)
pkg_check_modules(STATGRAB QUIET IMPORTED_TARGET libstatgrab)
pkg_check_modules(JWT QUIET IMPORTED_TARGET libjwt)
pkg_check_modules(NCURSESW QUIET IMPORTED_TARGET ncursesw)
pkg_check_modules(AVAHI QUIET IMPORTED_TARGET avahi-client)
if(KIV_SANITIZE OR KIV_SANITIZE_THREAD)
  set(KIV_JEMALLOC OFF)
endif()
if(KIV_JEMALLOC)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()

if(KIV_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
  include(GoogleTest)
endif()
if(KIV_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()

# Flags shared by every target of ours.
add_library(kiv_options INTERFACE)
target_compile_options(kiv_options INTERFACE -Wall -Wextra)
# GCC 12 reports false -Wrestrict/-Wstringop-overflow hits inside libstdc++ string copies at -O2
# (GCC bug 105329); they are not ours to fix, so they never fail a -Werror build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(kiv_options INTERFACE -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread)
endif()
if(KIV_WARNINGS_AS_ERRORS)
  target_compile_options(kiv_options INTERFACE -Werror)
endif()
if(KIV_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KIV_THREAD_SAFETY needs clang (the thread-safety preset uses clang++-16)")
  endif()
  target_compile_options(kiv_options INTERFACE -Wthread-safety)
  # The analysis needs no code, and clang 16 crashes generating the code of the JSON field writers:
  # each source is only checked, and an empty object stands for it.
  set(CMAKE_CXX_COMPILE_OBJECT
      "<CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -fsyntax-only <SOURCE> && ${CMAKE_COMMAND} -E touch <OBJECT>")
endif()
if(KIV_SANITIZE)
  target_compile_options(kiv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(kiv_options INTERFACE -fsanitize=address,undefined)
endif()
if(KIV_SANITIZE_THREAD)
  if(KIV_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  # Asio's handler fences draw "atomic_thread_fence is not supported" warnings; its queues hand
  # handlers over under a mutex, which the sanitizer does see.
  target_compile_options(kiv_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(kiv_options INTERFACE -fsanitize=thread)
endif()
if(KIV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KIV_FUZZ needs clang (the fuzz preset uses clang-16)")
  endif()
  if(KIV_SANITIZE OR KIV_SANITIZE_THREAD)
    message(FATAL_ERROR "KIV_FUZZ brings its own sanitizers")
  endif()
  # Coverage for the fuzzer and the sanitizers in every library; undefined behaviour aborts, so
  # that the fuzzer records it as a finding. The targets link -fsanitize=fuzzer (fuzz/).
  target_compile_options(kiv_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kiv_options INTERFACE -fsanitize=address,undefined)
endif()
# Keep deprecated Asio interfaces out of our code.
target_compile_definitions(kiv_options INTERFACE BOOST_ASIO_NO_DEPRECATED)
