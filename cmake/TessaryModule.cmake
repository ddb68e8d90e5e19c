# Helpers shared by every module.
#
#   tessary_warnings(<target>)
#     Project warnings, as errors (not in the clang fuzz build); the one place where warning flags are set.
#
#   tessary_module(<folder-name> TARGET <target> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#     A static library from <dir>/src/**.cpp (tests excluded) with public headers in <dir>/include, plus its
#     tests, found by file name beside the sources:
#       src/**_test.cpp             -> <target>_test              (CTest label "unit")
#       src/**_integration_test.cpp -> <target>_integration_test  (label "integration")
#       src/**_gui_test.cpp         -> <target>_gui_test          (label "gui")
#     GUI test binaries list and run their tests under "xvfb-run -a".
#     Each test is named "<folder-name>.<Suite>.<Case>". Test binaries link the library, GTest/GMock and,
#     when it exists, tessary_test_support. Tests run with TESSARY_TEST=1, the test-run marker: the backend
#     configuration then ignores the process's own arguments (the gtest options).
#
#   tessary_tests(<folder-name> TARGET <binary> LABEL <label> SOURCES <files...> LIBS <targets...>)
#     One more gtest binary registered the same way.

function(tessary_warnings target)
  if(TESSARY_FUZZ)
    # Clang warns where GCC does not; the GCC build is the one that holds the line.
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  else()
    # GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete (a false positive).
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
      $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
  endif()
endfunction()

function(tessary_tests folder)
  cmake_parse_arguments(T "" "TARGET;LABEL;LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_TARGET} ${T_SOURCES})
  tessary_warnings(${T_TARGET})
  # GUI tests list and run themselves on a display of their own; one at a time, since two xvfb-run -a
  # started together can pick the same display number.
  set(_extra_properties "")
  if(T_LABEL STREQUAL "gui")
    set_target_properties(${T_TARGET} PROPERTIES CROSSCOMPILING_EMULATOR "xvfb-run;-a")
    set(_extra_properties RESOURCE_LOCK xvfb)
  elseif(T_LOCK)
    set(_extra_properties RESOURCE_LOCK ${T_LOCK})
  endif()
  target_link_libraries(${T_TARGET} PRIVATE ${T_LIBS} $<TARGET_NAME_IF_EXISTS:tessary_test_support>
    GTest::gmock GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${T_TARGET}
    TEST_PREFIX "${folder}."
    PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "TESSARY_TEST=1" TIMEOUT 300 ${_extra_properties}
    DISCOVERY_TIMEOUT 60)
endfunction()

function(tessary_module folder)
  # INTEGRATION_LOCK: a resource its integration tests hold one at a time; "xvfb" runs them one at a time
  # with the GUI tests as well.
  cmake_parse_arguments(M "" "TARGET;INTEGRATION_LOCK" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  set(_lib "")
  set(_unit "")
  set(_integration "")
  set(_gui "")
  foreach(f IN LISTS _all)
    if(f MATCHES "_integration_test\\.cpp$")
      list(APPEND _integration ${f})
    elseif(f MATCHES "_gui_test\\.cpp$")
      list(APPEND _gui ${f})
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND _unit ${f})
    else()
      list(APPEND _lib ${f})
    endif()
  endforeach()
  if(_lib)
    add_library(${M_TARGET} STATIC ${_lib})
    target_include_directories(${M_TARGET} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${M_TARGET} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(${M_TARGET} INTERFACE)
    target_include_directories(${M_TARGET} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${M_TARGET} INTERFACE ${M_DEPS})
  endif()
  if(_lib)
    tessary_warnings(${M_TARGET})
  endif()
  if(_unit)
    tessary_tests(${folder} TARGET ${M_TARGET}_test LABEL unit SOURCES ${_unit} LIBS ${M_TARGET})
  endif()
  if(_integration)
    tessary_tests(${folder} TARGET ${M_TARGET}_integration_test LABEL integration LOCK "${M_INTEGRATION_LOCK}"
      SOURCES ${_integration} LIBS ${M_TARGET})
  endif()
  if(_gui)
    tessary_tests(${folder} TARGET ${M_TARGET}_gui_test LABEL gui SOURCES ${_gui} LIBS ${M_TARGET})
  endif()
endfunction()
