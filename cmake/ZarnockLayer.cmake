# zarnock_layer(<target> GLOBS <patterns relative to src/>... [EXCLUDE <regex>] [DEPS <targets>...])
#
# One static library per layer of the tree. Sources are found by pattern so
# that a new unit needs no edit here; CONFIGURE_DEPENDS re-runs the glob on
# every build. A layer with no sources yet is an interface target, so later
# layers can already name it.
function(zarnock_layer target)
  cmake_parse_arguments(L "" "EXCLUDE" "GLOBS;DEPS" ${ARGN})
  set(patterns "")
  foreach(g IN LISTS L_GLOBS)
    list(APPEND patterns "${PROJECT_SOURCE_DIR}/src/${g}")
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  if(L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${L_DEPS} Threads::Threads)
    zarnock_simd_flags("${sources}")
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${L_DEPS} Threads::Threads)
  endif()
endfunction()

# Units that use processor extensions are compiled with the matching target
# flags alone; the choice among them is made at run time from CPUID.
function(zarnock_simd_flags sources)
  foreach(s IN LISTS sources)
    if(s MATCHES "_sse41\\.cpp$")
      set_source_files_properties(${s} PROPERTIES COMPILE_OPTIONS "-msse4.1")
    elseif(s MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${s} PROPERTIES COMPILE_OPTIONS "-mavx;-mavx2")
    elseif(s MATCHES "_shani\\.cpp$")
      set_source_files_properties(${s} PROPERTIES COMPILE_OPTIONS "-msse4.1;-msha")
    elseif(s MATCHES "_sse4\\.cpp$")
      set_source_files_properties(${s} PROPERTIES COMPILE_OPTIONS "-msse4.1")
    endif()
  endforeach()
endfunction()

# zarnock_test(<layer>): one GoogleTest binary test_<layer> from
# src/test/<layer>/*_tests.cpp, linked with the layer and the shared fixtures.
function(zarnock_test layer)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/test/${layer}/*_tests.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(test_${layer} ${sources})
  target_link_libraries(test_${layer} PRIVATE zarnock_test_fixtures ${T_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${layer} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${layer})
endfunction()
