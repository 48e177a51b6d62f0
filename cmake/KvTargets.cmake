# One static library per subsystem folder. Sources are found by globbing so that adding a file
# needs no edit here: every *.cpp that is not a *_test.cpp belongs to the library, and every
# *_test.cpp goes into the folder's test program, registered with CTest.
#
#   kv_subsystem(NAME kv_core DEPS kv_platform [EXTRA_SOURCES ...] [TEST_DEPS ...] [WINDOWS_TESTS ...])
#
# WINDOWS_TESTS names the *_test.cpp files that the Windows build runs so far (all of them when the
# list is not given); the others wait for the Windows side of the seam they test.
function(kv_subsystem)
  cmake_parse_arguments(KV "" "NAME" "DEPS;EXTRA_SOURCES;TEST_DEPS;EXCLUDE;WINDOWS_TESTS" ${ARGN})
  file(GLOB lib_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM lib_sources ${test_sources})
  # Developers working side by side may leave out each other's unfinished files in a private build.
  if(KV_EXCLUDE_REGEX)
    list(FILTER lib_sources EXCLUDE REGEX "${KV_EXCLUDE_REGEX}")
    list(FILTER test_sources EXCLUDE REGEX "${KV_EXCLUDE_REGEX}")
  endif()
  if(WIN32 AND DEFINED KV_WINDOWS_TESTS)
    list(TRANSFORM KV_WINDOWS_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set(test_sources ${KV_WINDOWS_TESTS})
  endif()
  foreach(ex IN LISTS KV_EXCLUDE)
    list(REMOVE_ITEM lib_sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(lib_sources OR KV_EXTRA_SOURCES)
    add_library(${KV_NAME} STATIC ${lib_sources} ${KV_EXTRA_SOURCES})
    target_include_directories(${KV_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${KV_NAME} PUBLIC ${KV_DEPS} Threads::Threads)
  else()
    # A folder of headers only.
    add_library(${KV_NAME} INTERFACE)
    target_include_directories(${KV_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${KV_NAME} INTERFACE ${KV_DEPS} Threads::Threads)
  endif()
  if(KV_TESTS AND test_sources)
    add_executable(${KV_NAME}_test ${test_sources})
    target_link_libraries(${KV_NAME}_test PRIVATE ${KV_NAME} ${KV_TEST_DEPS} kv_testing GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${KV_NAME}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "KV_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# Tests of a folder's test program that use something this machine has one of (the session
# camera and its broker) hold a machine-wide lock in the test itself; CTest is told too, by a lock
# of the same name on the tests whose names match, once they are discovered: it then runs another
# test in that slot instead of one that would only wait for the lock.
#   kv_test_resource_lock(TARGET kv_output_test LOCK camera-broker-tests MATCH "^CameraFeed\\.")
function(kv_test_resource_lock)
  cmake_parse_arguments(KV "" "TARGET;LOCK;MATCH" "" ${ARGN})
  kv_discovered_test_properties(TARGET ${KV_TARGET} NAME lock_${KV_LOCK} MATCH "${KV_MATCH}"
    PROPERTIES RESOURCE_LOCK "[==[${KV_LOCK}]==]")
endfunction()

# Properties for the discovered tests of a test program whose names match, as above:
#   kv_discovered_test_properties(TARGET t NAME serial MATCH "^Suite\\.Case$" PROPERTIES RUN_SERIAL ON)
function(kv_discovered_test_properties)
  cmake_parse_arguments(KV "" "TARGET;NAME;MATCH" "PROPERTIES" ${ARGN})
  if(NOT TARGET ${KV_TARGET})
    return()
  endif()
  # Run by CTest after the test program's discovery, which leaves its test names in <target>_TESTS.
  list(JOIN KV_PROPERTIES " " properties)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${KV_TARGET}_${KV_NAME}.cmake")
  file(WRITE "${script}"
    "foreach(kv_test IN LISTS ${KV_TARGET}_TESTS)\n"
    "  if(kv_test MATCHES [==[${KV_MATCH}]==])\n"
    "    set_tests_properties(\"\${kv_test}\" PROPERTIES ${properties})\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# A libFuzzer target: kv_fuzz_target(NAME fuzz_x SOURCE fuzz_x.cpp DEPS kv_core)
function(kv_fuzz_target)
  cmake_parse_arguments(KV "" "NAME;SOURCE" "DEPS" ${ARGN})
  add_executable(${KV_NAME} ${KV_SOURCE})
  target_link_libraries(${KV_NAME} PRIVATE ${KV_DEPS})
  target_link_options(${KV_NAME} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY KV_FUZZ_TARGETS ${KV_NAME})
endfunction()
