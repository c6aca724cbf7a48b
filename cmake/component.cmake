# tarnwick_quiet_false_positive(<warning> <files...>)
# Optimising GCC reports false positives in a few files that make Asio
# coroutine frames: -Wmismatched-new-delete where it inlines the release of a
# frame (the frame's own operator new and delete pair up, GCC sees only the
# delete) and -Wmaybe-uninitialized on std::optional moves inside a frame.
# Only the named files drop only that warning, only in optimised GCC builds;
# every other warning stays on everywhere.
function(tarnwick_quiet_false_positive warning)
  foreach(src IN LISTS ARGN)
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS
                 "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-${warning}>")
  endforeach()
endfunction()

# tarnwick_component(<folder> DEPS <libs...>)
# Every folder under native/ is one static library made of its *.cpp files;
# its *_test.cpp files form one GoogleTest executable registered with CTest.
function(tarnwick_component folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  list(FILTER sources EXCLUDE REGEX "/asio_impl\\.cpp$")
  set(lib tarnwick_${folder})
  if(sources)
    add_library(${lib} STATIC ${sources})
    target_link_libraries(${lib} PUBLIC tarnwick_asio ${ARG_DEPS})
    target_precompile_headers(${lib} REUSE_FROM tarnwick_asio)
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE tarnwick_asio ${ARG_DEPS})
  endif()
  if(TARNWICK_TESTS AND tests)
    add_executable(${lib}_test ${tests})
    target_link_libraries(${lib}_test PRIVATE ${lib} GTest::gtest GTest::gtest_main)
    target_precompile_headers(${lib}_test REUSE_FROM tarnwick_asio)
    # Linked position-dependent: its objects are PIC only to share the
    # precompiled header. As a PIE it carried millions of relative
    # relocations (UBSan's check data, mostly) that the loader applied anew
    # in each of the suite's processes, one a test.
    target_link_options(${lib}_test PRIVATE -no-pie)
    target_compile_definitions(${lib}_test PRIVATE TARNWICK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${lib}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
