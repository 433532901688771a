# Compiling a target's files in batches by folder: the files of one folder, in
# name order, go VX_UNITY_BATCH at a time into one compiler run (CMake's unity
# build, one generated file that includes them). The shared headers (the
# standard library, json, ggml) are then read once a batch instead of once a
# file, while an error still names the file it is in. Files of different
# folders never share a batch. VX_UNITY_BATCH 1 compiles every file on its
# own, as does any file given in SKIP_FILES.
#
# The files of a batch are one translation unit: their file-local names
# (anonymous namespaces, static functions and constants, macros left
# defined) must differ between the files of a folder. When a new file clashes
# with a neighbour ("redefinition of ..." in the generated unity file, naming
# both files), rename the file-local name in the new file, or give the file
# in SKIP_FILES.
#
# The library's code that runs while a graph computes stays out of the batches
# (src/CMakeLists.txt): with it batched by 8, the upscaler ran ~30 % slower
# (the optimiser's choices change with the translation unit).
set(VX_UNITY_BATCH 8 CACHE STRING "Files of one folder compiled together in one batch (1: each on its own)")

# vx_unity_batches_by_folder(<target> BASE <dir> [SKIP_FOLDERS <regex>] [SKIP_FILES <file>...])
#   Batches the target's C and C++ sources under BASE by folder. Folders
#   (relative to BASE) matching SKIP_FOLDERS, and the SKIP_FILES, compile file
#   by file. Call it in the folder that creates the target.
function(vx_unity_batches_by_folder target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BASE;SKIP_FOLDERS" "SKIP_FILES")
  if(VX_UNITY_BATCH LESS_EQUAL 1)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(SORT sources)
  # The folders and their files, in name order.
  set(folders "")
  foreach(source ${sources})
    if(NOT source MATCHES "\\.(c|cpp)$" OR source IN_LIST arg_SKIP_FILES)
      continue()
    endif()
    get_filename_component(folder "${source}" DIRECTORY)
    file(RELATIVE_PATH folder "${arg_BASE}" "${folder}")
    if(arg_SKIP_FOLDERS AND folder MATCHES "${arg_SKIP_FOLDERS}")
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${folder}_" key)
    if(NOT key IN_LIST folders)
      list(APPEND folders ${key})
      set(files_${key} "")
    endif()
    list(APPEND files_${key} "${source}")
  endforeach()
  # A folder of n files makes ceil(n / VX_UNITY_BATCH) batches of about equal
  # size.
  foreach(key ${folders})
    list(LENGTH files_${key} count)
    math(EXPR batches "(${count} + ${VX_UNITY_BATCH} - 1) / ${VX_UNITY_BATCH}")
    set(index 0)
    foreach(source ${files_${key}})
      math(EXPR batch "${index} * ${batches} / ${count}")
      math(EXPR index "${index} + 1")
      set_property(SOURCE "${source}" PROPERTY UNITY_GROUP "${key}${batch}")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
