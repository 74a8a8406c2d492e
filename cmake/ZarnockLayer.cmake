# zarnock_layer(<layer> [ORDERED] DIRS <folders relative to src/>... [DEPS <targets>...])
#
# One static library zarnock_<layer> per layer of the tree, built from the
# sources of the folders listed for it. A layer whose folders hold only
# headers is an interface target, so later layers can already name it.
# The order of the calls in src/CMakeLists.txt is the layer order that the
# include check enforces. ORDERED says that the folders are listed in
# dependency order too: each may include only itself and the folders before
# it, which the include check enforces as well; the build is the same.
function(zarnock_layer layer)
  cmake_parse_arguments(L "ORDERED" "" "DIRS;DEPS" ${ARGN})
  set(target zarnock_${layer})
  set(sources "")
  foreach(d IN LISTS L_DIRS)
    if(NOT IS_DIRECTORY "${PROJECT_SOURCE_DIR}/src/${d}")
      message(FATAL_ERROR "layer ${layer}: no folder src/${d}")
    endif()
    file(GLOB found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${d}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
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
  set_property(GLOBAL APPEND PROPERTY ZARNOCK_LAYERS ${layer})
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

# zarnock_test(<layer>): one GoogleTest binary test_<layer> from the
# *_tests.cpp files under src/test/<layer>/, linked with the layer and the
# shared fixtures.
function(zarnock_test layer)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/test/${layer}/*_tests.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(test_${layer} ${sources} "${PROJECT_SOURCE_DIR}/src/test/test_home.cpp")
  target_compile_definitions(test_${layer} PRIVATE ZARNOCK_TEST_HOME="${CMAKE_BINARY_DIR}/test-home")
  target_link_libraries(test_${layer} PRIVATE zarnock_test_fixtures ${T_DEPS} GTest::gmock GTest::gtest_main)
  # Under ThreadSanitizer the uninstrumented libraries' own hand-offs are
  # suppressed (contrib/devtools/tsan-suppressions.txt says which and why).
  # A test never reaches the real home folder's default data directory: a
  # command of a test that falls back to the default data directory (no
  # -datadir given) writes into a folder of the build instead.
  set(test_home "HOME=${CMAKE_BINARY_DIR}/test-home")
  set(test_env ENVIRONMENT "${test_home}")
  if(ZARNOCK_TSAN)
    set(test_env ENVIRONMENT
      "${test_home}\\;TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/contrib/devtools/tsan-suppressions.txt")
  endif()
  gtest_discover_tests(test_${layer} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${layer} ${test_env})
endfunction()
