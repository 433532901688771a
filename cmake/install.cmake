# What `cmake --install` puts under the prefix, so that a program outside this
# tree builds against the library with
#   cc program.c $(pkg-config --cflags --libs veltrix)
# (PKG_CONFIG_PATH naming <prefix>/lib/pkgconfig for a prefix pkg-config does
# not search): the static library, the archives of the tensor library it is
# built on (in lib/veltrix/, beside no other copy of them), the public header,
# the option-key list the header points to, and the pkg-config file.
include(GNUInstallDirs)

install(TARGETS veltrix ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
# In link order: each archive uses only those after it.
set(VX_INSTALLED_GGML ggml)
if(TARGET ggml-blas)
  list(APPEND VX_INSTALLED_GGML ggml-blas)
endif()
list(APPEND VX_INSTALLED_GGML ggml-cpu ggml-base)
set(VX_PC_GGML_LIBS "")
foreach(archive ${VX_INSTALLED_GGML})
  install(FILES "$<TARGET_FILE:${archive}>" DESTINATION "${CMAKE_INSTALL_LIBDIR}/veltrix")
  string(APPEND VX_PC_GGML_LIBS " -l${archive}")
endforeach()
install(FILES "${PROJECT_SOURCE_DIR}/include/veltrix.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/docs/option_keys.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The system libraries the archives need come through their own pkg-config
# files (Debian's -dev packages); the C++ run time and the threads last.
# A sanitizer build's archives need the sanitizer's run time in the program.
set(VX_PC_SANITIZE "")
if(VX_SANITIZE STREQUAL "address")
  set(VX_PC_SANITIZE " -fsanitize=address,undefined")
elseif(VX_SANITIZE STREQUAL "thread")
  set(VX_PC_SANITIZE " -fsanitize=thread")
endif()
# The file finds the prefix from its own folder (so that any --prefix works):
# up from <libdir>/pkgconfig.
string(REGEX REPLACE "[^/]+" ".." VX_PC_PREFIX_FROM_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/veltrix.pc.in" "${PROJECT_BINARY_DIR}/veltrix.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/veltrix.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
