# Warnings for the project's own targets.
add_library(morva_warnings INTERFACE)
target_compile_options(morva_warnings INTERFACE -Wall -Wextra -Wpedantic)

# morva_area(NAME DIR [DEPS ...]): a static library from DIR/*.cpp (not
# recursive). An area without sources yet is an interface library, so the
# tree builds at every stage.
function(morva_area name dir)
  cmake_parse_arguments(A "" "" "DEPS;INCLUDES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE morva_warnings)
    target_include_directories(${name} PUBLIC ${A_INCLUDES})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    target_include_directories(${name} INTERFACE ${A_INCLUDES})
  endif()
endfunction()

# morva_test(NAME DIR [LIBS ...]): one GoogleTest binary from DIR/*.cpp,
# each test registered with CTest.
function(morva_test name dir)
  if(NOT MORVA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main morva_warnings)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
endfunction()

# Adds every immediate subdirectory of DIR that has a CMakeLists.txt.
function(morva_add_subdirectories dir)
  file(GLOB children CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(d ${child} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()

# morva_runner_area(NAME [DEPS ...]): an area of the runner library built
# from the calling folder's sources, registered in morva_runner.
macro(morva_runner_area name)
  morva_area(${name} ${CMAKE_CURRENT_SOURCE_DIR} INCLUDES ${MORVA_RUNNER_INCLUDE} ${ARGN})
  set(MORVA_RUNNER_AREAS ${MORVA_RUNNER_AREAS} ${name} PARENT_SCOPE)
endmacro()
