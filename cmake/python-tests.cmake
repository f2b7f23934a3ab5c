# Registers every test method of every tests/<folder>/test_*.py module as a CTest test of
# its own, so that CTest runs them in parallel and names each one.
find_program(HOST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

function(tovik_add_python_tests label)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ENVIRONMENT")
  file(GLOB modules CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.py)
  foreach(module_file IN LISTS modules)
    get_filename_component(module ${module_file} NAME_WE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${module_file})
    file(STRINGS ${module_file} lines REGEX "^class [A-Za-z]+\\(|^    def test_")
    foreach(line IN LISTS lines)
      if(line MATCHES "^class ([A-Za-z]+)\\(")
        set(test_class ${CMAKE_MATCH_1})
      elseif(line MATCHES "def (test_[a-z0-9_]+)")
        set(name ${module}.${test_class}.${CMAKE_MATCH_1})
        add_test(NAME ${label}.${name} COMMAND ${HOST_PYTHON} -m unittest -v ${name}
                 WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
        set_tests_properties(${label}.${name} PROPERTIES LABELS ${label} TIMEOUT 600
                             ENVIRONMENT "${arg_ENVIRONMENT};PYTHONDONTWRITEBYTECODE=1")
      endif()
    endforeach()
  endforeach()
endfunction()
