# Third-party code: ggml and cpp-httplib come from third_party/ (prepared by
# scripts/setup.sh), everything else from Debian packages.

if(NOT EXISTS "${VX_THIRD_PARTY_DIR}/ggml/CMakeLists.txt" OR
   NOT EXISTS "${VX_THIRD_PARTY_DIR}/cpp-httplib/httplib.h")
  message(FATAL_ERROR "third-party sources are missing in ${VX_THIRD_PARTY_DIR}: run scripts/setup.sh first")
endif()

# --- ggml -----------------------------------------------------------------------
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
# The CPU back-end's tiled matrix-product kernels (half-precision and
# quantised weights, and the unfold-and-product convolutions).
set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
set(GGML_BLAS ON CACHE BOOL "" FORCE)
set(GGML_BLAS_VENDOR "OpenBLAS" CACHE STRING "" FORCE)
set(GGML_METAL OFF CACHE BOOL "" FORCE)
set(GGML_ACCELERATE OFF CACHE BOOL "" FORCE)
# The CPU back-end's own worker pool rather than OpenMP's: its waits spin a few
# microseconds, then yield, then sleep (patches/ggml), so processes that share
# the machine slow each other down in proportion instead of spinning against
# each other at every graph barrier; OpenMP's runtime spins for milliseconds.
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(GGML_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
add_subdirectory("${VX_THIRD_PARTY_DIR}/ggml" "${CMAKE_BINARY_DIR}/ggml" EXCLUDE_FROM_ALL)

# Graph-cut names need up to 159 characters; every user of ggml.h must agree
# on the struct layout, hence a public definition.
target_compile_definitions(ggml-base PUBLIC GGML_MAX_NAME=160)

# Operations of the tensor library the LLM text encoders need. Configuration
# stops with the list of missing ones; an operation that can be composed from
# others is optional and only switches to the composed form.
file(READ "${VX_THIRD_PARTY_DIR}/ggml/include/ggml.h" VX_GGML_HEADER)
set(VX_GGML_REQUIRED ggml_rope_ext ggml_rope_multi ggml_soft_max_add_sinks ggml_mul_mat_id ggml_add_id
    ggml_argsort_top_k ggml_swiglu_oai ggml_softplus ggml_gated_delta_net)
set(VX_GGML_COMPOSABLE ggml_geglu_split ggml_swiglu_split)
set(VX_GGML_MISSING "")
foreach(fn IN LISTS VX_GGML_REQUIRED VX_GGML_COMPOSABLE)
  if(NOT VX_GGML_HEADER MATCHES "[ *]${fn}[ \t\r\n]*\\(")
    list(APPEND VX_GGML_MISSING ${fn})
  endif()
endforeach()
set(VX_GGML_MISSING_REQUIRED ${VX_GGML_MISSING})
list(REMOVE_ITEM VX_GGML_MISSING_REQUIRED ${VX_GGML_COMPOSABLE})
if(VX_GGML_MISSING_REQUIRED)
  string(REPLACE ";" ", " VX_GGML_MISSING_TEXT "${VX_GGML_MISSING_REQUIRED}")
  message(FATAL_ERROR "the tensor library in ${VX_THIRD_PARTY_DIR}/ggml lacks required functions: ${VX_GGML_MISSING_TEXT}")
endif()
if(NOT "ggml_geglu_split" IN_LIST VX_GGML_MISSING AND NOT "ggml_swiglu_split" IN_LIST VX_GGML_MISSING)
  target_compile_definitions(ggml-base PUBLIC VX_GGML_HAS_GLU_SPLIT=1)
endif()

# The project's extension layer and graph utilities are part of the tensor
# library: they are built into ggml-base, where the library's internal headers
# are visible, and their headers are public to every user of ggml.
file(GLOB VX_GGML_EXT_SOURCES CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/ggml-ext/*.cpp" "${PROJECT_SOURCE_DIR}/ggml-graph/*.cpp")
target_sources(ggml-base PRIVATE ${VX_GGML_EXT_SOURCES})
target_include_directories(ggml-base PUBLIC
  "${PROJECT_SOURCE_DIR}/ggml-ext" "${PROJECT_SOURCE_DIR}/ggml-graph")

# GCC 12 warns falsely inside its own AVX-512 headers when ggml-cpu is built
# for the native machine.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND TARGET ggml-cpu)
  target_compile_options(ggml-cpu PRIVATE -Wno-maybe-uninitialized)
endif()

# --- cpp-httplib (no TLS) -------------------------------------------------------------
find_package(Threads REQUIRED)
add_library(vx_httplib STATIC "${VX_THIRD_PARTY_DIR}/cpp-httplib/httplib.cpp")
target_include_directories(vx_httplib SYSTEM PUBLIC "${VX_THIRD_PARTY_DIR}/cpp-httplib")
target_compile_options(vx_httplib PRIVATE -w)
target_link_libraries(vx_httplib PUBLIC Threads::Threads)
# The listening socket's queue holds a burst of connections (the kernel caps
# it at net.core.somaxconn): with the library's 128, a burst from one client
# overflows it and every other client's connection attempt then waits for a
# SYN retransmission, a second or more, before the accept loop even sees it.
target_compile_definitions(vx_httplib PUBLIC CPPHTTPLIB_LISTEN_BACKLOG=4096)
set_target_properties(vx_httplib PROPERTIES EXCLUDE_FROM_ALL ON)

# --- Debian packages ----------------------------------------------------------------
find_package(nlohmann_json 3.11 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(VX_STB REQUIRED IMPORTED_TARGET stb)
# Input images: PNG and JPEG through their reference decoders; the other
# formats through stb_image with the mends in patches/stb applied to a copy of
# the packaged header (examples/common builds it).
pkg_check_modules(VX_PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(VX_JPEG REQUIRED IMPORTED_TARGET libjpeg)
find_file(VX_STB_IMAGE_HEADER stb_image.h PATHS ${VX_STB_INCLUDE_DIRS} NO_DEFAULT_PATH)
find_program(VX_PATCH_EXECUTABLE patch)
if(NOT VX_STB_IMAGE_HEADER OR NOT VX_PATCH_EXECUTABLE)
  message(FATAL_ERROR "stb_image.h (Debian package libstb-dev) or patch is missing: run scripts/setup.sh first")
endif()
pkg_check_modules(VX_ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(VX_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(VX_LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The double-array trie of the unigram tokenizer: header only (package darts).
find_path(VX_DARTS_INCLUDE_DIR darts.h)
if(NOT VX_DARTS_INCLUDE_DIR)
  message(FATAL_ERROR "darts.h (Debian package darts) is missing: run scripts/setup.sh first")
endif()
# Large matrix products of the CPU back-end (src/core/cpu/mul_mat_blas).
pkg_check_modules(VX_OPENBLAS REQUIRED IMPORTED_TARGET openblas)
