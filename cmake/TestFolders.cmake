# Every test runs with a home, a runtime folder and a temporary folder of its
# own, made empty before the run and removed after it. What a test or the
# programs it starts make there (QtTest's ~/.qttest/config, Qt's
# /tmp/runtime-USER, a browser's profile, a held transcript's chat lines,
# Python's temporary files) never reaches the user's home or /tmp.
#
# The folders sit under /tmp (or $TMPDIR at configure time), not in the build
# folder, so that the Unix sockets that tests make in them stay within the
# 108 bytes a socket's path may take.

if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(quillo_test_tmp "$ENV{TMPDIR}")
else()
  set(quillo_test_tmp /tmp)
endif()
string(SHA1 quillo_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${quillo_build_hash}" 0 10 quillo_build_hash)
set(QUILLO_TEST_FOLDERS "${quillo_test_tmp}/quillo-tests-${quillo_build_hash}")

# Gives every test of the calling folder, those it adds after the call too,
# folders of its own and the import path of the Python tests. quillo_add_test and quillo_add_server_test call it; a
# folder that adds tests with add_test calls it once.
function(quillo_private_test_folders)
  get_directory_property(scheduled QUILLO_PRIVATE_TEST_FOLDERS)
  if(NOT scheduled)
    set_directory_properties(PROPERTIES QUILLO_PRIVATE_TEST_FOLDERS ON)
    cmake_language(DEFER CALL quillo_give_tests_private_folders)
  endif()
endfunction()

function(quillo_give_tests_private_folders)
  get_directory_property(tests TESTS)
  foreach(test IN LISTS tests)
    set(folder ${QUILLO_TEST_FOLDERS}/${test})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      HOME=${folder}/home
      XDG_CONFIG_HOME=${folder}/home/.config
      XDG_CACHE_HOME=${folder}/home/.cache
      XDG_DATA_HOME=${folder}/home/.local/share
      XDG_STATE_HOME=${folder}/home/.local/state
      XDG_RUNTIME_DIR=${folder}/runtime
      TMPDIR=${folder}/tmp
      # The Python tests import from the repository's root (tests.harness),
      # and leave no __pycache__ in the sources.
      PYTHONPATH=${PROJECT_SOURCE_DIR}
      PYTHONDONTWRITEBYTECODE=1)
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED quillo_test_folders)
    set_property(GLOBAL APPEND PROPERTY QUILLO_TESTS_WITH_FOLDERS ${test})
  endforeach()
endfunction()

# Once every folder has added its tests: the two steps that make the folders
# before the tests and remove them after.
function(quillo_add_test_folder_steps)
  get_property(tests GLOBAL PROPERTY QUILLO_TESTS_WITH_FOLDERS)
  add_test(NAME test_folders_make
           COMMAND ${CMAKE_COMMAND} -DROOT=${QUILLO_TEST_FOLDERS} "-DTESTS=${tests}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/MakeTestFolders.cmake)
  add_test(NAME test_folders_remove COMMAND ${CMAKE_COMMAND} -E rm -rf ${QUILLO_TEST_FOLDERS})
  set_tests_properties(test_folders_make PROPERTIES FIXTURES_SETUP quillo_test_folders)
  set_tests_properties(test_folders_remove PROPERTIES FIXTURES_CLEANUP quillo_test_folders)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL quillo_add_test_folder_steps)
