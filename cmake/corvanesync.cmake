# One static library per subsystem. Sources are found by folder so that a
# new file needs no build edit: every *.cpp below the listed folders (not
# recursing) belongs to the library, every *_test.cpp to its test program.
set(CORVANESYNC_WARNINGS -Wall -Wextra -Wpedantic)
if(CORVANESYNC_WERROR)
  list(APPEND CORVANESYNC_WARNINGS -Werror)
endif()
# In a batch every source is an included file, so a class defined in a
# source with a member from that source's anonymous namespace would be
# reported as if a header did it.
if(CMAKE_UNITY_BUILD)
  list(APPEND CORVANESYNC_WARNINGS -Wno-subobject-linkage)
endif()

# A test program runs as one process per test file's worth of its tests
# (the framework's shards), not one process per test: a sanitized program
# takes most of a second to start, which across a thousand short tests cost
# more than the tests. A shard's output names each test that failed; run
# one test alone with the program's --gtest_filter.
#
# `cost` orders a cold `ctest -j` (one without the times of an earlier run
# in its build folder, as in CI), which otherwise starts the tests in the
# order they are declared: the shards of a program whose tests run long
# (cost 1) start before the others (cost 0), instead of at the end where
# the run would wait on them alone.
function(corvanesync_test_shards target cost)
  list(LENGTH ARGN shards)
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${target}.${index} COMMAND ${target})
    set_tests_properties(${target}.${index} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}" TIMEOUT 900 COST ${cost})
  endforeach()
endfunction()

# SLOW_TESTS: the test program's shards run long (child processes,
# simulated clusters and platforms); see corvanesync_test_shards.
function(corvanesync_library name)
  cmake_parse_arguments(ARG "SLOW_TESTS" "" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  set(sources)
  set(tests)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    foreach(f IN LISTS found)
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      else()
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${CORVANESYNC_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(CORVANESYNC_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${CORVANESYNC_WARNINGS})
    if(CORVANESYNC_SANITIZE)
      # The product's code is checked for undefined behaviour where it is
      # compiled, in its library. In the tests' own code (half of a cold
      # build) the checks cost a quarter more compile time; the address
      # checks stay.
      target_compile_options(${name}_test PRIVATE -fno-sanitize=undefined)
    endif()
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(ARG_SLOW_TESTS)
      corvanesync_test_shards(${name}_test 1 ${tests})
    else()
      corvanesync_test_shards(${name}_test 0 ${tests})
    endif()
  endif()
endfunction()
