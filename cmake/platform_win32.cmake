# Windows desktop edge: a GUI-subsystem program with the hidden application
# window, the notice box and the failure report, and its main icon.
enable_language(RC)

add_library(linkfix_win32 STATIC
  app/platform/win32/failure_report_win32.cpp
  app/platform/win32/notice_box_win32.cpp
)
target_link_libraries(linkfix_win32 PUBLIC linkfix_app user32 gdi32)

add_executable(linkfix WIN32
  app/platform/win32/main_win32.cpp
  app/platform/win32/linkfix.rc
)
target_link_libraries(linkfix PRIVATE linkfix_win32)
# The zip holds the program at its top, beside its read-me.
install(TARGETS linkfix RUNTIME DESTINATION .)
