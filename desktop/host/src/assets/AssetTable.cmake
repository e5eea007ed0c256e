# morva_asset_table(<target> <folder> [FUNCTION <name>])
#
# Makes the static library <target> holding every file below <folder> as an
# embedded AssetTable. Its header "<name>.hpp" declares
#   const morva_desktop::assets::AssetTable& morva_desktop::assets::<name>();
# <name> defaults to <target> made into a C identifier. The table is made
# again whenever a file in the folder is added, removed or changed.
include_guard(GLOBAL)

function(morva_asset_table target folder)
  cmake_parse_arguments(A "" "FUNCTION" "" ${ARGN})
  if(NOT A_FUNCTION)
    string(MAKE_C_IDENTIFIER ${target} A_FUNCTION)
  endif()
  get_filename_component(folder ${folder} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  # CONFIGURE_DEPENDS: an added or removed file re-runs the glob at build time.
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${folder}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_generated)
  # The list is rewritten only when it changes: a removed file re-runs the
  # generator too, though no remaining dependency is newer.
  string(REPLACE ";" "\n" listing "${files}")
  if(EXISTS ${out}/files.txt)
    file(READ ${out}/files.txt old_listing)
  endif()
  if(NOT EXISTS ${out}/files.txt OR NOT old_listing STREQUAL listing)
    file(WRITE ${out}/files.txt "${listing}")
  endif()
  set(outputs ${out}/${A_FUNCTION}.cpp ${out}/${A_FUNCTION}.bin ${out}/include/${A_FUNCTION}.hpp)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND morva_asset_gen ${folder} ${out} ${A_FUNCTION}
    DEPENDS morva_asset_gen ${files} ${out}/files.txt
    COMMENT "Embedding ${folder} as asset table ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out}/${A_FUNCTION}.cpp)
  target_include_directories(${target} PUBLIC ${out}/include)
  target_link_libraries(${target} PUBLIC morva_desktop_assets PRIVATE morva_warnings)
endfunction()
