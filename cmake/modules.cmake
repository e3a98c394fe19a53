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

# cv_add_tests([NAME <name>] LIBS <libs>... [SOURCES <extra>...] [LABELS <labels>...]): one GoogleTest
# executable for the .cpp files of the calling folder (not its subfolders), named after the folder's
# path below tests/; its tests carry the ctest labels given.
function(cv_add_tests)
  cmake_parse_arguments(ARG "" "NAME" "LIBS;SOURCES;LABELS" ${ARGN})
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
