# Cross build for 64-bit Windows with mingw-w64. The -posix compilers carry
# the threading support that GoogleTest needs; everything is linked
# statically so that the programs need no DLL beyond the system's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under Wine; the wine64 loader is called directly (the wrapper
# script prints hints about a missing 32-bit Wine).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(LINKFIX_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  if(NOT LINKFIX_WINE64)
    find_program(LINKFIX_WINE64 NAMES wine64 wine)
  endif()
  if(LINKFIX_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${LINKFIX_WINE64})
  endif()
endif()
