# Linux desktop edge: the program, which links no toolkit, and the GTK
# module that it opens only when it shows a box.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
include(GNUInstallDirs)

# The icon's bytes as a C++ array, remade when the picture changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/data/linkfix.png)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/data/linkfix.png icon_hex HEX)
string(LENGTH "${icon_hex}" icon_hex_length)
math(EXPR icon_size "${icon_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," icon_bytes "${icon_hex}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/program_icon.cpp CONTENT
  "#include \"app/platform/posix/program_icon.h\"\nnamespace linkfix {\nconst unsigned char kProgramIconPng[] = {${icon_bytes}};\nconst std::size_t kProgramIconPngSize = ${icon_size};\n}\n")

# The module sits beside the program in the build folder, and in a folder
# of its own under the library folder once installed: the architecture's
# (lib/x86_64-linux-gnu/linkfix) where the system has one, as Debian keeps
# private modules, so that no package script runs ldconfig for it.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(LINKFIX_MODULE_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/linkfix)
else()
  set(LINKFIX_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/linkfix)
endif()
file(RELATIVE_PATH module_from_bin /${CMAKE_INSTALL_BINDIR} /${LINKFIX_MODULE_DIR})

add_library(linkfix_gtk MODULE
  app/platform/posix/box_gtk.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/generated/program_icon.cpp
)
set_target_properties(linkfix_gtk PROPERTIES OUTPUT_NAME linkfix-gtk PREFIX "" CXX_VISIBILITY_PRESET hidden)
target_include_directories(linkfix_gtk PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(linkfix_gtk PRIVATE PkgConfig::GTK3 PkgConfig::X11)

add_executable(linkfix
  app/platform/posix/main_posix.cpp
  app/platform/posix/terminal_posix.cpp
  app/platform/posix/box_posix.cpp
)
target_include_directories(linkfix PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(linkfix PRIVATE LINKFIX_MODULE_RELATIVE_DIR="${module_from_bin}")
target_link_libraries(linkfix PRIVATE linkfix_app ${CMAKE_DL_LIBS})
add_dependencies(linkfix linkfix_gtk)
# The C++ runtime is linked in: the libraries a run loads and relocates at
# start are a large part of a tiny repair's time (measured: 9.3 ms of CPU
# with a shared libstdc++, 6.3 ms without; cat takes 4.6 ms). The sanitizers
# want the shared runtime for their own operator new. Of that runtime only
# the parts the program calls stay (--gc-sections): the program goes from
# 2.0 MB to 0.5 MB, a tiny repair's peak memory from 2.4 MB to 1.9 MB, its
# page faults from 114 to 104 and its instructions from 279,000 to 244,000.
if(NOT LINKFIX_SANITIZE AND NOT LINKFIX_FUZZ)
  target_link_options(linkfix PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
endif()

# Desktop integration: documents dropped onto the launcher, or opened with
# linkfix from a file manager, arrive as the arguments (Exec=linkfix --gui
# %F). The module is a component of its own (the package linkfix-gtk):
# without it the program writes its texts on the terminal.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME program)
install(TARGETS linkfix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS linkfix_gtk LIBRARY DESTINATION ${LINKFIX_MODULE_DIR} COMPONENT gtk)
install(FILES data/linkfix.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES data/linkfix.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES data/linkfix.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps)
