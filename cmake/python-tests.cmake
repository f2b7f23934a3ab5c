# Registers every test that unittest finds in tests/<folder>/test_*.py as a CTest test of its
# own, so that CTest runs them in parallel and names each one. The list is made at build time,
# in the tests' own environment, as gtest_discover_tests does for the unit tests. With FIXTURE,
# every one of them requires that CTest fixture; with TIMEOUT, CTest ends each after that many
# seconds instead of 600.
find_program(HOST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

function(tovik_add_python_tests label)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FIXTURE;TIMEOUT" "ENVIRONMENT")
  set(options "")
  if(arg_FIXTURE)
    list(APPEND options "--fixture=${arg_FIXTURE}")
  endif()
  if(arg_TIMEOUT)
    list(APPEND options "--timeout=${arg_TIMEOUT}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.py)
  set(lister ${PROJECT_SOURCE_DIR}/cmake/list-python-tests.py)
  set(registration ${CMAKE_CURRENT_BINARY_DIR}/${label}-tests.cmake)
  add_custom_command(
    OUTPUT ${registration}
    COMMAND ${CMAKE_COMMAND} -E env ${arg_ENVIRONMENT}
            ${HOST_PYTHON} ${lister} ${options} ${label} ${CMAKE_CURRENT_SOURCE_DIR} ${registration}
            ${arg_ENVIRONMENT}
    DEPENDS ${sources} ${lister}
    COMMENT "Listing the ${label} tests"
    VERBATIM)
  add_custom_target(${label}-tests ALL DEPENDS ${registration})

  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${label}-include.cmake)
  file(WRITE ${include_file}
       "if(EXISTS \"${registration}\")\n  include(\"${registration}\")\nelse()\n"
       "  add_test(${label}_NOT_BUILT ${label}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
