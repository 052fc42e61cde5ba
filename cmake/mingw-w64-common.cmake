# Shared by the mingw-w64 toolchain files; TARNFIT_MINGW_TRIPLET names the target.
# The POSIX thread model gives std::thread; -static puts libstdc++, libgcc and
# winpthread inside every binary, so a module needs no DLL beyond the system's
# and the host's.
set(CMAKE_C_COMPILER ${TARNFIT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNFIT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNFIT_MINGW_TRIPLET}-windres)
set(CMAKE_DLLTOOL ${TARNFIT_MINGW_TRIPLET}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${TARNFIT_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
