# wrenlet_unit_test(NAME SOURCES ... LIBS ...): a GoogleTest executable run by ctest, labelled
# "unit" so the sanitizer build can run exactly these.
function(wrenlet_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  add_test(NAME ${name} COMMAND ${name})
  # Nothing a unit test does may reach the public model hub: point it at a closed loopback port
  # unless the test starts its own stand-in.
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600 ENVIRONMENT "HF_ENDPOINT=http://127.0.0.1:9")
endfunction()

# wrenlet_pytest(NAME DIR [LABEL label]): a pytest suite run with the test environment's Python,
# told where the built program is.
function(wrenlet_pytest name dir)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL e2e)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 1200)
  endif()
  if(WRENLET_SANITIZE)
    return()
  endif()
  add_test(NAME ${name}
    COMMAND ${WRENLET_PYTHON} -m pytest -q -p no:cacheprovider "${dir}"
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "WRENLET_BIN=$<TARGET_FILE:wrenlet>;WRENLET_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
endfunction()

# wrenlet_fuzz_target(NAME SOURCES ... LIBS ... [CORPUS dir]): a libFuzzer target, built only in
# the clang fuzzing build (WRENLET_FUZZ). `make test-fuzz` runs each briefly; `make fuzz` longer.
function(wrenlet_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT WRENLET_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all ${name})
  set_property(GLOBAL APPEND PROPERTY WRENLET_FUZZ_TARGETS ${name})
endfunction()
