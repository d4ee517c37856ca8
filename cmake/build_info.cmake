# The version, git revision and compiler the exporter reports in
# spacetally_build_info. They are written into one small generated source
# file, rewritten only when a value changes, so a new commit recompiles that
# file and relinks, nothing more.
#
# The revision is read when CMake configures. In a git checkout CMake
# configures again after each commit or checkout (it watches HEAD and its
# log); outside one (a source tarball) the revision is "unknown".
set(SPACETALLY_REVISION unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE revision
                  RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE git_dir
                  OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(status EQUAL 0 AND revision MATCHES "^[0-9a-f]+$")
    set(SPACETALLY_REVISION ${revision})
    # A commit appends to logs/HEAD, a checkout rewrites HEAD. A file that
    # does not exist would make CMake configure again on every build.
    foreach(watched HEAD logs/HEAD)
      if(EXISTS ${git_dir}/${watched})
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                     ${git_dir}/${watched})
      endif()
    endforeach()
  endif()
endif()
set(SPACETALLY_COMPILER "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
set(SPACETALLY_BUILD_INFO_SOURCE ${PROJECT_BINARY_DIR}/generated/build_info_values.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info_values.cpp.in ${SPACETALLY_BUILD_INFO_SOURCE} @ONLY)
