# The libFuzzer build (-DMORVA_FUZZ=ON, clang): every target is built with
# AddressSanitizer and UBSan, and each fuzz target compiles the sources of
# the parser it reads instead of linking the program's libraries, so the
# fuzz build needs neither the desktop's toolkit nor the runner's network
# code. `make fuzz` configures it in build-fuzz.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "MORVA_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++-16)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
# clang 16 reports __cpp_concepts below what libstdc++ 12 asks of <expected>,
# although it handles what <expected> uses.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined> $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)

add_custom_target(morva_fuzzers)
set(MORVA_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
file(WRITE ${MORVA_FUZZ_DIR}/targets.txt "")

# morva_fuzzer(NAME SOURCES ... [LIBS ...] [INCLUDES ...]): the binary
# fuzz/NAME_fuzzer from NAME_fuzzer.cpp in the calling folder and the given
# sources; its seeds are corpus/NAME beside it. fuzz/targets.txt lists
# "NAME SEED-FOLDER" for tools/fuzz-smoke.sh.
function(morva_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  set(target ${name}_fuzzer)
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp ${F_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/runner/fuzz
    ${PROJECT_SOURCE_DIR}/runner/include ${F_INCLUDES})
  target_link_libraries(${target} PRIVATE ${F_LIBS} fmt::fmt morva_warnings)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${MORVA_FUZZ_DIR})
  add_dependencies(morva_fuzzers ${target})
  file(APPEND ${MORVA_FUZZ_DIR}/targets.txt "${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}\n")
endfunction()
