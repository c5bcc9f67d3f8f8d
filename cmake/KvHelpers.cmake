# Shared build settings for every target of the project.

find_program(KV_CCACHE ccache)
if(KV_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${KV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KV_CCACHE})
endif()

# mold links the tests' executables several times faster than the default linker; the build is the
# same without it.
find_program(KV_MOLD ld.mold)
if(KV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

set(KV_SAN_FLAGS "")
if(KV_SANITIZE STREQUAL "address")
  set(KV_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(KV_SANITIZE STREQUAL "thread")
  set(KV_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KV_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(KV_SAN_FLAGS)
  # What a test may ask of the build it runs in (gcc and clang name their sanitizers differently).
  if(KV_SANITIZE STREQUAL "address")
    add_compile_definitions(KV_SANITIZER_ADDRESS=1)
  else()
    add_compile_definitions(KV_SANITIZER_THREAD=1)
  endif()
  add_compile_options(${KV_SAN_FLAGS})
  add_link_options(${KV_SAN_FLAGS})
endif()

# How a loadable module (a plug-in) is built: every symbol resolved at link time, and nothing bound
# as a unique global, so that a host's dlclose really unmaps it. Only gcc binds globals as unique;
# under clang's sanitizers the runtime is linked into the program that loads the module, so the
# module's references to it stay open until it is loaded.
set(KV_MODULE_COMPILE_OPTIONS -fvisibility=hidden -fvisibility-inlines-hidden)
set(KV_MODULE_LINK_OPTIONS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KV_MODULE_COMPILE_OPTIONS -fno-gnu-unique)
endif()
if(NOT (KV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  list(APPEND KV_MODULE_LINK_OPTIONS -Wl,--no-undefined)
endif()

# Warnings for our own code; third-party headers come in as SYSTEM includes.
function(kv_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-unused-parameter>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wno-unused-parameter>)
endfunction()

# kv_library(<name> [INTERFACE] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INCLUDE_DIRS ...])
# One static library per subsystem folder; its folder is its public include directory.
function(kv_library name)
  cmake_parse_arguments(A "INTERFACE" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;INCLUDE_DIRS" ${ARGN})
  if(A_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR} ${A_INCLUDE_DIRS})
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${A_INCLUDE_DIRS})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} Threads::Threads PRIVATE ${A_PRIVATE_LIBS})
  kv_warnings(${name})
endfunction()

# kv_test(<name> SOURCES ... LIBS ... [LABELS unit|integration ...] [TIMEOUT s] [OWN_NETWORK|HOST_NETWORK]
#         [INCLUDE_DIRS ...] [DEFINITIONS NAME="value" ...] [DEPENDS target ...] [COMPILE_OPTIONS ...]
#         [NO_LEAK_CHECK] [REAL_TIME] [SANITIZERS address|thread ...])
# One GoogleTest executable, linked with the shared test support (testsupport/); each test case
# becomes its own CTest test (discovered when run), except in the sanitizer builds, where a `unit`
# program is one CTest test that runs all its cases, unless it is REAL_TIME (some of its cases run
# calls, devices or pictures at their own pace).
# Each test case runs in a network namespace of its own with only loopback (OWN_NETWORK, the
# default, says so where it matters); HOST_NETWORK keeps a test on the machine's own network, for the
# few that need an interface other than loopback.
# INCLUDE_DIRS, DEFINITIONS and COMPILE_OPTIONS are private to the test; DEPENDS names programs or
# data the test needs built first (peer programs, drawn pictures). NO_LEAK_CHECK turns LeakSanitizer
# off for a test whatever ASAN_OPTIONS says (for tests that load and unload libraries which keep
# blocks on purpose).
# SANITIZERS names the sanitizer trees the test runs in besides the plain one (by default both): a
# call that runs in real time runs under the one sanitizer that checks what it exercises (the rule is
# in scripts/test). In the other sanitizer tree the program is neither built by default nor run.
function(kv_test name)
  if(NOT KV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "OWN_NETWORK;HOST_NETWORK;NO_LEAK_CHECK;REAL_TIME" "TIMEOUT"
    "SOURCES;LIBS;LABELS;INCLUDE_DIRS;DEFINITIONS;DEPENDS;COMPILE_OPTIONS;SANITIZERS" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kv_test(${name}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  foreach(sanitizer IN LISTS A_SANITIZERS)
    if(NOT sanitizer MATCHES "^(address|thread)$")
      message(FATAL_ERROR "kv_test(${name}): SANITIZERS takes address and thread, not ${sanitizer}")
    endif()
  endforeach()
  set(registered ON)
  if(KV_SANITIZE AND A_SANITIZERS AND NOT KV_SANITIZE IN_LIST A_SANITIZERS)
    # Still a target, so that what its folder says of it afterwards holds; only built when asked for.
    set(registered OFF)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  else()
    add_executable(${name} ${A_SOURCES})
  endif()
  # A test program's sources compile together, a few at a time: each file's own code is small beside
  # the headers it reads (GoogleTest's above all), which are then read once for the batch.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Included into the batch's file, a test file's fixtures in an unnamed namespace look to gcc like
    # a header's, and every test derived from one would be warned about.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  # A test's own code runs little and compiles long (every assertion is a macro); -O1 takes a fifth
  # off each test file's compile, and under gcc's UBSan -O0 takes two fifths. The code under test
  # keeps its libraries' settings.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    if(KV_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -O0)
    else()
      target_compile_options(${name} PRIVATE -O1)
    endif()
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} kv_testsupport GTest::gtest GTest::gmock GTest::gtest_main
    Threads::Threads)
  kv_warnings(${name})
  if(A_INCLUDE_DIRS)
    target_include_directories(${name} PRIVATE ${A_INCLUDE_DIRS})
  endif()
  if(A_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${A_DEFINITIONS})
  endif()
  if(A_COMPILE_OPTIONS)
    target_compile_options(${name} PRIVATE ${A_COMPILE_OPTIONS})
  endif()
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  if(NOT registered)
    return()
  endif()
  if(NOT A_HOST_NETWORK)
    # Each test process gets a network namespace of its own (see scripts/own-network): a port that a
    # test takes, or a range above a free port that it hands to a bridge, can then never be held by
    # another test, a benchmark or a program of the machine's running at the same time.
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/own-network)
  endif()
  set(extra_properties "")
  if(KV_SANITIZE STREQUAL "thread")
    # Reports of glibc's own doings that ThreadSanitizer cannot follow (see the file); the programs
    # a test starts inherit it.
    set(extra_properties ENVIRONMENT_MODIFICATION
      "TSAN_OPTIONS=string_append::suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan-suppressions.txt")
  elseif(KV_SANITIZE STREQUAL "address")
    # Reports from inside the Debian libraries that are not ours to mend (see the file); the
    # programs a test starts inherit it. The last setting of an option wins, so NO_LEAK_CHECK holds
    # after the suite's own ASAN_OPTIONS.
    set(asan_append ":suppressions=${PROJECT_SOURCE_DIR}/scripts/asan-suppressions.txt")
    if(A_NO_LEAK_CHECK)
      string(APPEND asan_append ":detect_leaks=0")
    endif()
    set(extra_properties ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append:${asan_append}")
  elseif(A_NO_LEAK_CHECK)
    set(extra_properties ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0")
  endif()
  if(KV_SANITIZE AND NOT A_LABELS STREQUAL "unit")
    # Sanitized, a test that runs calls in real time needs two cores' worth to keep its pace: CTest
    # counts it as two jobs, and the quick unit tests fill the cores it leaves.
    list(APPEND extra_properties PROCESSORS 2)
  endif()
  if(KV_SANITIZE AND A_LABELS STREQUAL "unit" AND NOT A_REAL_TIME)
    # Sanitized, a process costs a few tenths of a second to start and to end (the runtime's maps, the
    # leak check) where most unit cases take a few milliseconds: the program runs its cases in one
    # process, as one CTest test, and its log names each case that failed. A program with cases that
    # keep a pace stays case by case: run whole beside seven others under TSan, one starved.
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT 900 ${extra_properties})
    return()
  endif()
  # Listing a program's cases is no judgement of it: on a machine busy with other work the listing
  # may wait seconds for a core, and a listing that times out stops the whole ctest run.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ${extra_properties}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# kv_bench(<name> SOURCES ... LIBS ...): Google Benchmark driver, never run by CTest.
function(kv_bench name)
  if(NOT KV_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} kv_testsupport benchmark::benchmark Threads::Threads)
  kv_warnings(${name})
endfunction()

include(KvPluginBundle)
