# Sanitizer builds apply to everything, the tensor library included, so that
# reports cover calls across the boundary.
if(VX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # OpenMP runtimes are not instrumented; the library's own thread pool is.
  set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
elseif(NOT VX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VX_SANITIZE must be empty, 'address' or 'thread' (got '${VX_SANITIZE}')")
endif()
