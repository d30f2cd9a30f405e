# Instrumented builds, each in a build folder of its own:
#   QUILLO_ASAN  AddressSanitizer and UndefinedBehaviorSanitizer
#   QUILLO_TSAN  ThreadSanitizer
#   QUILLO_FUZZ  libFuzzer targets under fuzz/ (clang only; implies QUILLO_ASAN)
# Flags go on every target, since a sanitizer must see both sides of a call
# into our own libraries. Qt and the system libraries stay uninstrumented.
option(QUILLO_ASAN "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QUILLO_TSAN "Build with ThreadSanitizer" OFF)
option(QUILLO_FUZZ "Build the libFuzzer targets (clang)" OFF)

if(QUILLO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLO_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  set(QUILLO_ASAN ON)
  # Coverage feedback for the code under test; fuzz/ links the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

if(QUILLO_ASAN AND QUILLO_TSAN)
  message(FATAL_ERROR "QUILLO_ASAN and QUILLO_TSAN cannot be combined: use two build folders")
endif()

if(QUILLO_ASAN)
  # Any report fails the run: no recovering after undefined behaviour.
  set(quillo_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(QUILLO_TSAN)
  set(quillo_sanitize -fsanitize=thread)
endif()

if(quillo_sanitize)
  # GCC 12 warns of uninitialized members inside libstdc++'s std::regex and
  # std::function once ASan instruments them (GoogleTest uses both): false
  # alarms that the uninstrumented build does not give.
  if(QUILLO_ASAN AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  # -g1 after the build type's -g: line tables and function names, all that a
  # report's stack needs, at a fraction of the full debug information's
  # compile and link time.
  add_compile_options(${quillo_sanitize} -fno-omit-frame-pointer -g1)
  add_link_options(${quillo_sanitize})
endif()
