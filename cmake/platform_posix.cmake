# Linux desktop edge: terminal output now, the GTK box where a display exists.
add_executable(linkfix
  app/platform/posix/main_posix.cpp
  app/platform/posix/terminal_posix.cpp
)
target_link_libraries(linkfix PRIVATE linkfix_app)
install(TARGETS linkfix RUNTIME DESTINATION bin)
