# cmake -DMANIFEST=<install_manifest.txt> -P Uninstall.cmake: removes what
# that install put in place: its files, then the folders it created (listed
# after them, deepest first) once they are empty. Whatever is already gone
# is skipped; the manifest itself is removed last.
if(NOT MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: no install manifest ${MANIFEST} (run make install first)")
endif()
file(STRINGS "${MANIFEST}" entries)
foreach(entry IN LISTS entries)
  if(IS_SYMLINK "${entry}" OR (EXISTS "${entry}" AND NOT IS_DIRECTORY "${entry}"))
    message(STATUS "Removing ${entry}")
    file(REMOVE "${entry}")
  elseif(IS_DIRECTORY "${entry}")
    # rmdir removes a folder only when it is empty.
    execute_process(COMMAND rmdir "${entry}" RESULT_VARIABLE kept ERROR_QUIET)
    if(kept)
      message(STATUS "Keeping ${entry}/: not empty")
    else()
      message(STATUS "Removing ${entry}/")
    endif()
  endif()
endforeach()
file(REMOVE "${MANIFEST}")
