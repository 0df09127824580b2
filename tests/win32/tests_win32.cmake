# The Windows unit tests: the core's portable tests and the Windows edge,
# one console program run under Wine (CMAKE_CROSSCOMPILING_EMULATOR) in a
# Wine session that a fixture keeps warm for the whole run.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(LINKFIX_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to cross-build")
add_subdirectory(${LINKFIX_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# GoogleTest is not ours: our warning set is not its business.
set_target_properties(gtest gtest_main PROPERTIES COMPILE_OPTIONS "")

add_executable(linkfix_win32_tests
  ${LINKFIX_PORTABLE_TESTS}
  win32/byte_calls_win32_test.cpp
  win32/file_io_win32_test.cpp
  win32/code_page_win32_test.cpp
  win32/failure_report_win32_test.cpp
  win32/save_faults_win32_test.cpp
)
target_include_directories(linkfix_win32_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(linkfix_win32_tests PRIVATE linkfix_win32 gtest_main)
target_compile_options(linkfix_win32_tests PRIVATE -Wno-conversion -Wno-sign-conversion)
target_compile_definitions(linkfix_win32_tests PRIVATE LINKFIX_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
# Another process that holds a file open, for the file tests; it sits beside
# the tests, and the end-to-end script uses it too.
add_executable(hold_file_win32 win32/hold_file_win32.cpp)
add_dependencies(linkfix_win32_tests hold_file_win32)
# A save in a process of its own, which a file test ends from outside.
add_executable(save_file_win32 win32/save_file_win32.cpp)
target_link_libraries(save_file_win32 PRIVATE linkfix_ini)
add_dependencies(linkfix_win32_tests save_file_win32)

find_program(LINKFIX_WINESERVER NAMES wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH)
set(wine_env
  WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
  WINEDEBUG=-all
  WINEDLLOVERRIDES=mscoree,mshtml=)

# Stdio of the session goes nowhere: the wineserver inherits it, and an
# open pipe would keep whoever captures the output waiting.
add_test(NAME wine_session_start
  COMMAND sh -c "'${LINKFIX_WINESERVER}' -p </dev/null >/dev/null 2>&1; '${CMAKE_CROSSCOMPILING_EMULATOR}' cmd /c exit </dev/null >/dev/null 2>&1")
add_test(NAME wine_session_stop COMMAND ${LINKFIX_WINESERVER} -k)
set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${wine_env}" TIMEOUT 120)
set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${wine_env}" TIMEOUT 60)

# A case that skips because it runs in the wrong code page (or none was
# asked for) fails its run: every case meant for a code page runs in it.
set(code_page_skips "needs the Japanese code page|no code page asked for")

# Every case in the Japanese code page, the one the program's users have,
# and again in the western one, where the cases of double-byte text differ;
# there the cases that are about Shift-JIS itself are left out by name.
# LC_ALL selects the code page; the Japanese locale, which the test command
# generates, keeps Japanese names whole on their way to the Linux side.
set(japanese_only FileIoWin32.ShiftJisNamesWithBackslashTrailBytes)
foreach(pair ja_JP.UTF-8:932 C.UTF-8:1252)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 locale)
  list(GET pair 1 acp)
  if(acp STREQUAL 932)
    add_test(NAME win32_unit_${acp} COMMAND linkfix_win32_tests)
  else()
    add_test(NAME win32_unit_${acp} COMMAND linkfix_win32_tests --gtest_filter=-${japanese_only})
  endif()
  set_tests_properties(win32_unit_${acp} PROPERTIES
    FIXTURES_REQUIRED wine ENVIRONMENT "${wine_env};LANG=${locale};LC_ALL=${locale};LINKFIX_EXPECT_ACP=${acp}"
    FAIL_REGULAR_EXPRESSION "${code_page_skips}" TIMEOUT 300)
endforeach()

# The code-page tests also in the Chinese and Korean code pages (936, 949,
# 950). LC_ALL selects them even where the Linux locale is not generated.
foreach(pair zh_CN.UTF-8:936 ko_KR.UTF-8:949 zh_TW.UTF-8:950)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 locale)
  list(GET pair 1 acp)
  add_test(NAME win32_code_page_${acp} COMMAND linkfix_win32_tests --gtest_filter=CodePage*)
  set_tests_properties(win32_code_page_${acp} PROPERTIES
    FIXTURES_REQUIRED wine ENVIRONMENT "${wine_env};LANG=;LC_ALL=${locale};LINKFIX_EXPECT_ACP=${acp}"
    FAIL_REGULAR_EXPRESSION "${code_page_skips}" TIMEOUT 300)
endforeach()

# linkfix.exe itself, its boxes inspected through the window system; needs
# the display that scripts/test-windows.sh provides.
add_executable(linkfix_win32_program_tests win32/program_win32_test.cpp win32/notice_box_win32_test.cpp)
target_include_directories(linkfix_win32_program_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(linkfix_win32_program_tests PRIVATE linkfix_win32 gtest_main user32)
target_compile_options(linkfix_win32_program_tests PRIVATE -Wno-conversion -Wno-sign-conversion)
target_compile_definitions(linkfix_win32_program_tests PRIVATE LINKFIX_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
add_dependencies(linkfix_win32_program_tests linkfix)
add_test(NAME win32_program COMMAND linkfix_win32_program_tests)
set_tests_properties(win32_program PROPERTIES
  FIXTURES_REQUIRED wine ENVIRONMENT "${wine_env};LANG=ja_JP.UTF-8;LC_ALL=" TIMEOUT 300)
