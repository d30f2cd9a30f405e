# cmake -DROOT=FOLDER -DTESTS=NAME;... -P MakeTestFolders.cmake
# Empties ROOT and makes each test's home, runtime and temporary folders in
# it, readable by their owner alone (a runtime folder must be, and the others
# hold chat lines and keys).
file(REMOVE_RECURSE "${ROOT}")
file(MAKE_DIRECTORY "${ROOT}")
file(CHMOD "${ROOT}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
foreach(test IN LISTS TESTS)
  foreach(folder home runtime tmp)
    file(MAKE_DIRECTORY "${ROOT}/${test}/${folder}")
    file(CHMOD "${ROOT}/${test}" "${ROOT}/${test}/${folder}"
         DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endforeach()
endforeach()
