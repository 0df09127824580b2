# What a user installs: a Debian package on Linux (cpack -G DEB in a release
# build folder), a zip on Windows (cpack -G ZIP in build/windows). Both take
# the project's one version number.
set(CPACK_PACKAGE_NAME linkfix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "linkfix developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "repair the link table of an INI document")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # linkfix-<version>-win64.zip: linkfix.exe, a short Japanese read-me and
  # the licence, in Shift-JIS and CR LF as Notepad on a Japanese system reads
  # them.
  find_program(LINKFIX_ICONV iconv REQUIRED)
  set(pkg ${CMAKE_CURRENT_BINARY_DIR}/package)
  set(readme ${pkg}/README.txt)
  set(licence ${pkg}/LICENSE.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS docs/readme-windows.ja.txt LICENSE)
  file(READ docs/readme-windows.ja.txt text)
  string(CONFIGURE "${text}" text @ONLY)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${pkg}/readme.utf8.txt "${text}")
  execute_process(COMMAND ${LINKFIX_ICONV} -f UTF-8 -t CP932 INPUT_FILE ${pkg}/readme.utf8.txt
                  OUTPUT_FILE ${readme} RESULT_VARIABLE converted)
  if(NOT converted EQUAL 0)
    message(FATAL_ERROR "docs/readme-windows.ja.txt does not convert to Shift-JIS")
  endif()
  file(READ LICENSE text)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${licence} "${text}")
  install(FILES ${readme} ${licence} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME linkfix-${PROJECT_VERSION}-win64)
  include(CPack)
  return()
endif()

# The manual page linkfix(1) in English and Japanese, the AppStream metadata
# that software centres list, the copyright and changelog that Debian wants.
set(pkg ${CMAKE_CURRENT_BINARY_DIR}/package)
configure_file(docs/linkfix.1 ${pkg}/en/linkfix.1 @ONLY)
configure_file(docs/linkfix.ja.1 ${pkg}/ja/linkfix.1 @ONLY)
configure_file(data/linkfix.metainfo.xml ${pkg}/linkfix.metainfo.xml @ONLY)
# A native package: its changelog is changelog.gz.
configure_file(data/changelog ${pkg}/changelog @ONLY)
set(gzipped)
foreach(f en/linkfix.1 ja/linkfix.1 changelog)
  add_custom_command(OUTPUT ${pkg}/${f}.gz
    COMMAND gzip -9 -n -c ${pkg}/${f} > ${pkg}/${f}.gz
    DEPENDS ${pkg}/${f})
  list(APPEND gzipped ${pkg}/${f}.gz)
endforeach()
add_custom_target(linkfix_package_texts ALL DEPENDS ${gzipped})
install(FILES ${pkg}/en/linkfix.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${pkg}/ja/linkfix.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/ja/man1)
install(FILES ${pkg}/linkfix.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES data/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README and the pages it links to, where the manual page's SEE ALSO
# points.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/saving.md docs/speed.md docs/development.md docs/notice.png
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${pkg}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Each package carries its own.
install(FILES data/copyright ${pkg}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/linkfix-gtk COMPONENT gtk)

# Two packages: linkfix, the program, which needs only the C library (a
# headless --check needs no toolkit), and linkfix-gtk, the box module with
# the GTK stack, which linkfix recommends: apt installs it by default, and
# --no-install-recommends leaves it out.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program gtk)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME linkfix)
set(CPACK_DEBIAN_GTK_PACKAGE_NAME linkfix-gtk)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS "linkfix-gtk (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_GTK_PACKAGE_DEPENDS "linkfix (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_GTK_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_GTK_DESCRIPTION "This package holds the GTK module with which linkfix --gui shows its
messages in small boxes, as the desktop launcher asks. Without it, linkfix
writes them on the terminal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "linkfix developers <linkfix@example.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The synopsis is the summary above; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "linkfix repairs the link table of an INI document dropped onto its icon:
every link whose Origin or Final is unset is dropped, the rest are
renumbered from 0 in their order, the new count is written and the
document is saved over itself. Its messages are Japanese; it writes them
on the terminal, or, run from the launcher, shows them in small GTK boxes
(package linkfix-gtk).")
include(CPack)
