# Cross build for 32-bit Windows with Debian's mingw-w64 (POSIX thread model):
#   cmake -S . -B build-w32 --toolchain cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TARNFIT_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# SSE2 arithmetic instead of the x87 unit, so that doubles round as they do on
# x86-64 (and every 32-bit MATLAB host has SSE2).  Callers built with MSVC keep
# the stack only 4-byte aligned: realign it where SSE spills need more.
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
