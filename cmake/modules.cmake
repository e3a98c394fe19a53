# Helpers shared by the module folders.
#
# Sources and test folders are picked up by globbing so that adding a file or a test folder needs no
# edit of a list that several modules share.

# cv_glob_sources(<var> <dir>...): every .cpp/.c below the given folders.
function(cv_glob_sources var)
  set(all)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND all ${found})
  endforeach()
  set(${var} ${all} PARENT_SCOPE)
endfunction()

# Libraries every test executable may need to check results against a reference implementation.
set(CV_TEST_REFERENCE_LIBS OpenSSL::Crypto ZLIB::ZLIB crypt Threads::Threads ${CMAKE_DL_LIBS})

# cv_add_tests([NAME <name>] LIBS <libs>... [SOURCES <extra>...] [LABELS <labels>...] [ISOLATED]): one
# GoogleTest executable for the .cpp files of the calling folder (not its subfolders), named after the
# folder's path below tests/; its tests carry the ctest labels given. ISOLATED runs each test in a
# network namespace of its own with only loopback up (tests whose programs start the browser).
function(cv_add_tests)
  cmake_parse_arguments(ARG "ISOLATED" "NAME" "LIBS;SOURCES;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" name "test_${rel}")
  endif()
  # The engine base is compiled in, as it is into the patcher: a test executable is a module of its own.
  add_executable(${name} ${srcs} ${ARG_SOURCES} $<TARGET_OBJECTS:cvbase>)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main ${CV_TEST_REFERENCE_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  if(ARG_ISOLATED)
    # Test discovery and every test run go through the wrapper.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
                          "sh;${PROJECT_SOURCE_DIR}/tests/patcher/ui_bridge/run_isolated.sh")
  endif()
  if(ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600 LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# cv_add_subfolders(): add_subdirectory for every direct subfolder of the calling folder that has a
# CMakeLists.txt.
function(cv_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# cv_add_fuzz_target(NAME <name> SOURCES <files>... LIBS <libs>...): a fuzz target, called from
# tests/fuzz/<name>/CMakeLists.txt. Its source defines
#   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
# and may define LLVMFuzzerInitialize(int*, char***). Its seed corpus sits in tests/fuzz/<name>/corpus/
# and the reproducers of faults found (kept once mended) in tests/fuzz/<name>/crashes/.
#  - Normal builds (g++): fuzz_<name> is a replay program (tests/fuzz/replay_main.cpp) that feeds
#    every file of corpus/ and crashes/ to the target once; ctest runs it as fuzz_<name>_replay, so
#    the sanitizer build replays them all and a mended fault stays mended.
#  - CV_FUZZ=ON (clang, see scripts/fuzz): fuzz_<name> is a libFuzzer program; the target
#    cv_fuzz_all builds every one of them.
function(cv_add_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_SOURCES)
    message(FATAL_ERROR "cv_add_fuzz_target needs NAME and SOURCES")
  endif()
  set(target fuzz_${ARG_NAME})
  if(CV_FUZZ)
    add_executable(${target} ${ARG_SOURCES} $<TARGET_OBJECTS:cvbase>)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    if(NOT TARGET cv_fuzz_all)
      add_custom_target(cv_fuzz_all)
    endif()
    add_dependencies(cv_fuzz_all ${target})
  else()
    add_executable(${target} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp
                             $<TARGET_OBJECTS:cvbase>)
    add_test(NAME ${target}_replay
             COMMAND ${target} ${CMAKE_CURRENT_SOURCE_DIR}/corpus ${CMAKE_CURRENT_SOURCE_DIR}/crashes)
    set_tests_properties(${target}_replay PROPERTIES TIMEOUT 300)
  endif()
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} ${CV_TEST_REFERENCE_LIBS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
endfunction()
