# Warnings for the project's own targets.
add_library(morva_warnings INTERFACE)
target_compile_options(morva_warnings INTERFACE -Wall -Wextra -Wpedantic)

# Compiler work-arounds, in one place and carried by morva_warnings so no
# target repeats them. g++ 12 reports -Wmismatched-new-delete inside Asio's
# coroutine frames: Asio allocates a frame with its own recycling operator
# new and frees it with the matching delete, but g++ sees the frame's
# default delete and warns. Drop an entry here once the compiler is fixed.
add_library(morva_compiler_workarounds INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(morva_compiler_workarounds INTERFACE -Wno-mismatched-new-delete)
endif()
target_link_libraries(morva_warnings INTERFACE morva_compiler_workarounds)

# morva_area(NAME DIR [SOURCES dir...] [DEPS ...] [INCLUDES ...]): a static
# library from DIR/*.cpp (not recursive) and the *.cpp of each SOURCES
# folder, for an area whose parts sit in sub-folders.
function(morva_area name dir)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  set(globs ${dir}/*.cpp ${dir}/*.c)
  foreach(sub ${A_SOURCES})
    list(APPEND globs ${dir}/${sub}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  if(NOT srcs)
    message(FATAL_ERROR "morva_area(${name}): no sources in ${dir}")
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE morva_warnings)
  target_include_directories(${name} PUBLIC ${A_INCLUDES})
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
