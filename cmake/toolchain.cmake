# Compiler launcher, dependencies and the shared precompiled header.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers and ccache only agree with this sloppiness.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${CCACHE_PROGRAM})
endif()

find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
# Boost is used header-only. TARNWICK_BOOST_INCLUDE_DIR names another copy
# of its headers than the distribution's (a directory holding boost/, with no
# CMake package beside it), so the same tree is proven on a newer Boost too.
set(TARNWICK_BOOST_INCLUDE_DIR "" CACHE PATH "Boost headers to build against instead of the installed Boost package")
if(TARNWICK_BOOST_INCLUDE_DIR)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${TARNWICK_BOOST_INCLUDE_DIR}")
  set(tarnwick_boost_include "${TARNWICK_BOOST_INCLUDE_DIR}")
else()
  find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
  get_target_property(tarnwick_boost_include Boost::headers INTERFACE_INCLUDE_DIRECTORIES)
  list(GET tarnwick_boost_include 0 tarnwick_boost_include)
endif()
# The version the build compiles against, from the headers themselves; the
# precompiled header checks that the compiler finds these very headers.
file(STRINGS "${tarnwick_boost_include}/boost/version.hpp" tarnwick_boost_line REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE "^#define BOOST_VERSION ([0-9]+).*" "\\1" TARNWICK_BOOST_VERSION "${tarnwick_boost_line}")
if(NOT TARNWICK_BOOST_VERSION MATCHES "^[0-9]+$" OR TARNWICK_BOOST_VERSION LESS 108100)
  message(FATAL_ERROR "Boost 1.81 or newer is needed; ${tarnwick_boost_include} has '${tarnwick_boost_line}'")
endif()
math(EXPR tarnwick_boost_major "${TARNWICK_BOOST_VERSION} / 100000")
math(EXPR tarnwick_boost_minor "${TARNWICK_BOOST_VERSION} / 100 % 1000")
math(EXPR tarnwick_boost_patch "${TARNWICK_BOOST_VERSION} % 100")
message(NOTICE "built against Boost ${tarnwick_boost_major}.${tarnwick_boost_minor}.${tarnwick_boost_patch} (${tarnwick_boost_include})")
add_compile_definitions(TARNWICK_BOOST_VERSION=${TARNWICK_BOOST_VERSION})

# Asio keeps freed coroutine frames, operations and cancellation handlers
# per thread for reuse, two of each kind by default: a request's frames and
# operations outnumber that, and the rest went to the heap and back. A
# handler request keeps more frames of differing sizes than a static one:
# eight still sent about six per request to the heap, and sixteen about
# thirteen per echo of a 64 KiB body, thirty-two about seven (one or two of
# them frames over the 1020 bytes the cache takes, which always go there).
# Measured: allocations per 64 KiB echo 43 -> 36 and per hello 21 -> 18 from
# sixteen to thirty-two; a static GET unchanged (11.63k instructions either way).
set(TARNWICK_ASIO_RECYCLED_BLOCKS 32)
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=${TARNWICK_ASIO_RECYCLED_BLOCKS}
  BOOST_ASIO_NO_DEPRECATED
  BOOST_BEAST_SEPARATE_COMPILATION
  FMT_HEADER_ONLY)
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# The module's thread-locals take their room in the static thread-local
# block, which the C library sets up as it makes a thread (a thread that
# cannot have it is not made). In the dynamic model a loaded module's block
# is allocated on a thread's first touch instead, and when memory is out by
# then the C library ends the process. The block is small (a few hundred
# bytes, base/thread_owned.hpp keeps larger per-thread state on the heap),
# against the 1664 bytes glibc keeps spare for modules loaded later.
add_compile_options(-ftls-model=initial-exec)
# A unity build (the trees built only to be tested) includes each source
# into a batch file, where GCC takes the source for a header and reports its
# own classes holding members of its anonymous namespace: the warning guards
# headers that several translation units share, which a source is not.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()
# CI builds turn every warning into an error, so the count stays at zero.
option(TARNWICK_WERROR "Treat compiler warnings as errors" OFF)
if(TARNWICK_WERROR)
  add_compile_options(-Werror)
endif()

if(TARNWICK_TSAN AND (TARNWICK_SANITIZE OR TARNWICK_FUZZ))
  message(FATAL_ERROR "TARNWICK_TSAN cannot be combined with AddressSanitizer (TARNWICK_SANITIZE, TARNWICK_FUZZ)")
endif()

if(TARNWICK_FUZZ)
  # The libraries are instrumented for coverage; only the fuzz executables link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TARNWICK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TARNWICK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # ThreadSanitizer does not see atomic_thread_fence. Asio fences its handler
  # calls (the queues hand handlers over under a mutex already) and orders
  # the last release of its reference counts with a fence after a release
  # decrement; here its counts use Boost's, with acquire-release on the
  # decrement itself, and its fences are left out.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK BOOST_ASIO_DISABLE_STD_ATOMIC)
endif()

# Static libraries list their objects instead of copying them (thin
# archives): every build links them where they lie, and the copies took a
# fifth of a sanitizer tree's disk.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qc --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> q --thin <TARGET> <LINK_FLAGS> <OBJECTS>")

# One translation unit compiles Asio, Beast and Asio's TLS layer; it also owns the
# precompiled header that every other library reuses.
add_library(tarnwick_asio STATIC ${PROJECT_SOURCE_DIR}/native/base/asio_impl.cpp)
target_include_directories(tarnwick_asio PUBLIC ${PROJECT_SOURCE_DIR}/native)
target_link_libraries(tarnwick_asio PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_precompile_headers(tarnwick_asio PRIVATE ${PROJECT_SOURCE_DIR}/native/base/pch.hpp)
