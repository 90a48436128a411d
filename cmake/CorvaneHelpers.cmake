# corvane_library(NAME <target> [DEPS ...])
#   A component library from src/*.cc with public headers in include/.
function(corvane_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                             PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# corvane_tests(NAME <target> [DEPS ...])
#   One GoogleTest binary from tests/*_test.cc, each case registered with CTest.
function(corvane_tests)
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(${ARG_NAME} ${sources})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                             ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} corvane_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endfunction()

# corvane_run_alone(<target> <test>...)
#   Has CTest run each named test of <target> (as discovered) with no other
#   test beside it.
function(corvane_run_alone target)
  if(NOT TARGET ${target})
    return()
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_run_alone.cmake)
  set(content "")
  foreach(test IN LISTS ARGN)
    string(APPEND content "set_tests_properties([=[${test}]=] PROPERTIES RUN_SERIAL TRUE)\n")
  endforeach()
  file(WRITE ${script} "${content}")
  # After the discovery's own include file, which defines the tests.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# corvane_fuzz_target(NAME <target> SOURCE <file.cc> SEEDS <dir> [DEPS ...] [MUTATIONS n])
#   A fuzz target defining LLVMFuzzerTestOneInput. By default it is linked with
#   a replay driver and registered as a test that runs the seeds and a fixed
#   set of their mutations (under the sanitizers in CI). With
#   CORVANE_BUILD_FUZZ=ON (clang; the "fuzz" preset, run by scripts/fuzz) it
#   is linked with libFuzzer instead, for open-ended coverage-guided fuzzing;
#   the whole tree is then built with coverage instrumentation (see the top
#   CMakeLists.txt), so libFuzzer sees the libraries under test and not the
#   harness alone. Each target records its seed folder in
#   <build>/fuzz-targets/<target>, which scripts/fuzz reads.
function(corvane_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME;SOURCE;SEEDS;MUTATIONS" "DEPS" ${ARGN})
  if(NOT ARG_MUTATIONS)
    set(ARG_MUTATIONS 3000)
  endif()
  if(CORVANE_BUILD_FUZZ)
    add_executable(${ARG_NAME} ${ARG_SOURCE})
    target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${ARG_NAME}
         CONTENT "binary=$<TARGET_FILE:${ARG_NAME}>\nseeds=${ARG_SEEDS}\n")
    return()
  endif()
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCE} ${CMAKE_SOURCE_DIR}/platform/fuzz/replay_main.cc)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  add_test(NAME ${ARG_NAME}.replay
           COMMAND ${ARG_NAME} --mutations=${ARG_MUTATIONS} ${ARG_SEEDS})
  set_tests_properties(${ARG_NAME}.replay PROPERTIES TIMEOUT 600)
endfunction()
