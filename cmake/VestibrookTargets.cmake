# Helpers shared by every target of the project: warnings, the precompiled
# header and the naming of the per-folder libraries and test executables.

set(VESTIBROOK_PCH "${PROJECT_SOURCE_DIR}/src/pch.h")

function(vestibrook_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(VESTIBROOK_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # In a batch no source is the main file, so GCC flags every type of an anonymous namespace
    # that a coroutine frame or a test fixture holds.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  target_compile_definitions(${target} PRIVATE
    QT_NO_URL_CAST_FROM_STRING QT_USE_QSTRINGBUILDER)
endfunction()

# vestibrook_library(<folder> SOURCES ... [DEPENDS ...])
# One static library per folder of src/, named vestibrook_<folder>.
function(vestibrook_library folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  set(target vestibrook_${folder})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
  vestibrook_target_defaults(${target})
  if(TARGET vestibrook_pch)
    target_precompile_headers(${target} REUSE_FROM vestibrook_pch)
  endif()
endfunction()

# vestibrook_test(<folder> SOURCES ... [DEPENDS ...])
# One GoogleTest executable per folder of tests/, named test_<folder>.
function(vestibrook_test folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  set(target test_${folder})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE vestibrook_testsupport ${ARG_DEPENDS})
  vestibrook_target_defaults(${target})
  target_precompile_headers(${target} REUSE_FROM vestibrook_testsupport)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS ${folder} TIMEOUT 300)
endfunction()
