# cmake -DROOT=FOLDER -DTESTS=NAME;... -P MakeTestFolders.cmake
# Empties ROOT and makes each test's home, runtime and temporary folders in
# it. Home and runtime folders are their owner's alone (a runtime folder must
# be). The temporary folder is open to all, sticky, as /tmp is: some tests
# read their files as another user. ROOT and each test's folder may be passed
# through but not listed, so the names in there stay unknown to others.
file(REMOVE_RECURSE "${ROOT}")
set(private)
set(open)
set(passable "${ROOT}")
foreach(test IN LISTS TESTS)
  file(MAKE_DIRECTORY "${ROOT}/${test}/home" "${ROOT}/${test}/runtime" "${ROOT}/${test}/tmp")
  list(APPEND passable "${ROOT}/${test}")
  list(APPEND private "${ROOT}/${test}/home" "${ROOT}/${test}/runtime")
  list(APPEND open "${ROOT}/${test}/tmp")
endforeach()
foreach(mode_and_list IN ITEMS "0711;passable" "0700;private" "1777;open")
  list(GET mode_and_list 0 mode)
  list(GET mode_and_list 1 list)
  if(${list})
    execute_process(COMMAND chmod ${mode} ${${list}} COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
