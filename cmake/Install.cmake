# Installing the desktop host as a Linux desktop application, and its Debian
# package. The rules are in the component "morva-desktop" (the Debian
# package's own documents in "morva-desktop-deb", which a plain install
# leaves out): `cmake --install --component morva-desktop` (the tests, CPack)
# records its files in install_manifest_morva-desktop.txt and so leaves
# install_manifest.txt, which `make uninstall` reads, to `make install`.
include(GNUInstallDirs)

set(packaging ${PROJECT_SOURCE_DIR}/desktop/host/packaging)
set(generated ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(READ ${PROJECT_SOURCE_DIR}/desktop/host/app.json app_json)
string(JSON MORVA_ID GET "${app_json}" identifier)
string(JSON MORVA_VERSION GET "${app_json}" version)
string(JSON MORVA_PACKAGE GET "${app_json}" package packageName)
set(MORVA_RELEASE_DATE 2026-12-16)
set(MORVA_CHANGELOG_DATE "Wed, 16 Dec 2026 12:00:00 +0000")
set(MORVA_MAINTAINER "Morva <desktop@morva.io>")
set(component morva-desktop)
# The keep-awake watcher goes where the host looks for it, relative to its
# own folder.
cmake_path(SET watcher NORMALIZE "${CMAKE_INSTALL_BINDIR}/${MORVA_INSTALLED_WATCHER}")
cmake_path(GET watcher PARENT_PATH watcher_dir)
set(icon_dir ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
set(icons 32x32 32x32.png 128x128 128x128.png 256x256 128x128@2x.png)

# The folders an install creates are recorded after its files, so that
# uninstalling removes them too, and only them.
set(dest_dirs ${CMAKE_INSTALL_BINDIR} ${watcher_dir} ${CMAKE_INSTALL_DATADIR}/applications
    ${CMAKE_INSTALL_DATADIR}/metainfo ${icon_dir}/32x32/apps ${icon_dir}/128x128/apps
    ${icon_dir}/256x256/apps)
install(CODE "
  set(morva_new_dirs)
  foreach(d ${dest_dirs})
    set(p \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${d}\")
    # (no IN_LIST: install scripts run under the oldest policies)
    list(FIND morva_new_dirs \"\${p}\" seen)
    while(NOT EXISTS \"\${p}\" AND seen EQUAL -1)
      list(APPEND morva_new_dirs \"\${p}\")
      get_filename_component(p \"\${p}\" DIRECTORY)
      list(FIND morva_new_dirs \"\${p}\" seen)
    endwhile()
  endforeach()" COMPONENT ${component})

install(TARGETS morva-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
install(TARGETS morva-keep-awake RUNTIME DESTINATION ${watcher_dir} COMPONENT ${component})

while(icons)
  list(POP_FRONT icons size file)
  install(FILES ${PROJECT_SOURCE_DIR}/desktop/host/icons/${file} DESTINATION ${icon_dir}/${size}/apps
    RENAME ${MORVA_ID}.png COMPONENT ${component})
endwhile()

configure_file(${packaging}/${MORVA_ID}.metainfo.xml.in ${generated}/${MORVA_ID}.metainfo.xml @ONLY)
install(FILES ${generated}/${MORVA_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
  COMPONENT ${component})

# The desktop entry starts the installed program by its full path (a user's
# ~/.local/bin is not always on the desktop's PATH), known only when
# installing, as `cmake --install --prefix` may change it: written then, in a
# folder per destination so that two installs at once do not share a file.
install(CODE "
  string(MD5 key \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
  set(entry \"${generated}/\${key}/${MORVA_ID}.desktop\")
  set(MORVA_ID ${MORVA_ID})
  set(MORVA_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/morva-desktop\")
  configure_file(\"${packaging}/${MORVA_ID}.desktop.in\" \"\${entry}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\"
    TYPE FILE FILES \"\${entry}\")" COMPONENT ${component})

install(CODE "
  # Children sort after their parents: descending, each comes first.
  list(SORT morva_new_dirs ORDER DESCENDING)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \${morva_new_dirs})" COMPONENT ${component})

# The Debian package: what the package tools expect beside the program.
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${MORVA_PACKAGE})
configure_file(${packaging}/changelog.in ${generated}/changelog @ONLY)
install(CODE "
  execute_process(COMMAND gzip -9nc \"${generated}/changelog\"
    OUTPUT_FILE \"${generated}/changelog.gz\" COMMAND_ERROR_IS_FATAL ANY)"
  COMPONENT ${component}-deb EXCLUDE_FROM_ALL)
install(FILES ${packaging}/copyright ${generated}/changelog.gz DESTINATION ${doc_dir}
  COMPONENT ${component}-deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${MORVA_PACKAGE})
set(CPACK_PACKAGE_VERSION ${MORVA_VERSION})
set(CPACK_PACKAGE_CONTACT ${MORVA_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Let the Morva service work on this computer")
set(CPACK_PACKAGE_DESCRIPTION "Morva shows the Morva service's web client in its own window and gives it
controlled access to this computer: a runner that carries out the service's
requests (commands, files, searches and terminals), local terminal sessions,
computer use and keeping the computer awake while work runs.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://morva.io/)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries it links, as dpkg-shlibdeps finds them; the keep-awake
# program and the system's opener are run, not linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Installed with DESTDIR under the package's own prefix, so that the desktop
# entry names /usr/bin/morva-desktop.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS
  ${CMAKE_BINARY_DIR} ${PROJECT_NAME} ${component} /
  ${CMAKE_BINARY_DIR} ${PROJECT_NAME} ${component}-deb /)
include(CPack)
