# Configure-time proof that a dropped tl::expected result does not compile: the same file is built with
# the project's warning flags once keeping the result (it must build) and once dropping it (it must not).
find_package(tl-expected REQUIRED)
get_target_property(_tl_expected_includes tl::expected INTERFACE_INCLUDE_DIRECTORIES)
set(_check_source "${CMAKE_CURRENT_LIST_DIR}/checks/dropped_result.cpp")
set(_check_includes "${PROJECT_SOURCE_DIR}/common/include" ${_tl_expected_includes})
# Compiled only: the functions it calls are not linked in.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
foreach(_variant kept dropped)
  if(_variant STREQUAL "kept")
    set(_defines -DTESSARY_KEEP_RESULT)
  else()
    set(_defines "")
  endif()
  try_compile(_compiled "${CMAKE_BINARY_DIR}/nodiscard-check-${_variant}"
    SOURCES "${_check_source}"
    COMPILE_DEFINITIONS -Wall -Wextra -Wpedantic -Werror ${_defines}
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${_check_includes}"
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    OUTPUT_VARIABLE _check_output)
  if(_variant STREQUAL "kept" AND NOT _compiled)
    message(FATAL_ERROR "The dropped-result check cannot build its control case:\n${_check_output}")
  endif()
  if(_variant STREQUAL "dropped" AND _compiled)
    message(FATAL_ERROR "A dropped tl::expected result compiles: [[nodiscard]] is missing")
  endif()
endforeach()
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)
message(STATUS "Dropped tl::expected results fail to compile")
