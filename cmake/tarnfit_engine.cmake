# The engine library tarnfit_engine, for each CMake build that compiles it:
# the top folder's CMakeLists.txt and the Python package's own build
# (python/CMakeLists.txt, as an sdist builds it).  TARNFIT_ENGINE_DIR is the
# folder that holds fit/, progress/ and resample/.
#
# The engine is every .cpp in the folders of fit/, in progress/ and in
# resample/, found anew at each configure: a new source file there needs no
# edit here, nor in the R package's configure or the Octave package's
# Makefile, which take the same files.
file(GLOB tarnfit_engine_sources CONFIGURE_DEPENDS
  ${TARNFIT_ENGINE_DIR}/fit/*/*.cpp
  ${TARNFIT_ENGINE_DIR}/progress/*.cpp
  ${TARNFIT_ENGINE_DIR}/resample/*.cpp)
if(NOT tarnfit_engine_sources)
  message(FATAL_ERROR "no engine sources in ${TARNFIT_ENGINE_DIR}/fit")
endif()
add_library(tarnfit_engine STATIC ${tarnfit_engine_sources})
target_include_directories(tarnfit_engine PUBLIC $<BUILD_INTERFACE:${TARNFIT_ENGINE_DIR}>)

# The AVX2 kernels (*_avx2.cpp), and only they, are built for AVX2; the engine
# picks them at run time when the CPU has it.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag("-mavx2 -mfma" TARNFIT_HAVE_AVX2_FLAGS)
if(TARNFIT_HAVE_AVX2_FLAGS)
  set(tarnfit_avx2_options -mavx2 -mfma)
  if(WIN32)
    # GCC cannot align Windows stack frames to 32 bytes (its bug 54412): have
    # the assembler emit every aligned vector move as an unaligned one.
    list(APPEND tarnfit_avx2_options -Wa,-muse-unaligned-vector-move)
  endif()
  set(tarnfit_avx2_sources ${tarnfit_engine_sources})
  list(FILTER tarnfit_avx2_sources INCLUDE REGEX "_avx2\\.cpp$")
  set_source_files_properties(${tarnfit_avx2_sources}
                              PROPERTIES COMPILE_OPTIONS "${tarnfit_avx2_options}")
endif()
find_package(Threads REQUIRED)
target_link_libraries(tarnfit_engine PUBLIC Threads::Threads)
