# Windows desktop edge: a GUI-subsystem program with the hidden application
# window, the notice box and the failure report, and its main icon.
enable_language(RC)

# The program's own memcpy, memmove, memchr and memcmp, linked before the C
# runtime's. The compiler must not make a call of memcpy out of their loops.
target_sources(linkfix_ini PRIVATE ini/platform/win32/byte_calls_win32.cpp)
set_source_files_properties(ini/platform/win32/byte_calls_win32.cpp PROPERTIES
  COMPILE_OPTIONS "-fno-builtin;-fno-tree-loop-distribute-patterns")

add_library(linkfix_win32 STATIC
  app/platform/win32/failure_report_win32.cpp
  app/platform/win32/notice_box_win32.cpp
)
target_link_libraries(linkfix_win32 PUBLIC linkfix_app user32 gdi32)

# The application manifest, with the project's version, beside the
# generated version header where the resource script finds it.
configure_file(app/platform/win32/linkfix.manifest.in ${CMAKE_CURRENT_BINARY_DIR}/generated/linkfix.manifest @ONLY)
set_source_files_properties(app/platform/win32/linkfix.rc PROPERTIES
  OBJECT_DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/generated/linkfix.manifest;${CMAKE_CURRENT_SOURCE_DIR}/app/platform/win32/linkfix.ico")

add_executable(linkfix WIN32
  app/platform/win32/main_win32.cpp
  app/platform/win32/linkfix.rc
)
target_link_libraries(linkfix PRIVATE linkfix_win32)
# The zip holds the program at its top, beside its read-me.
install(TARGETS linkfix RUNTIME DESTINATION .)
