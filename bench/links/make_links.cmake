# cmake -DDIR=<folder> -DPROGRAM=<file name> -DNAMES=<a>|<b>|... -P make_links.cmake
# Makes DIR/<name> a symbolic link to PROGRAM (in DIR) for every name,
# replacing what is there.
string(REPLACE "|" ";" names "${NAMES}")
foreach(name ${names})
  file(REMOVE "${DIR}/${name}")
  file(CREATE_LINK "${PROGRAM}" "${DIR}/${name}" SYMBOLIC)
endforeach()
