# Compiler flags shared by every target of the tree.
add_compile_options(-Wall -Wextra)
if(ZARNOCK_WERROR)
  add_compile_options(-Werror)
endif()
# Source locations in checks and log lines read "./util/..." rather than an
# absolute build-machine path.
add_compile_options("-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/src/=./")
# A compiler cache with a base directory hands the compiler the source path
# relative to the build folder ("../src/..."); that form maps the same way.
file(RELATIVE_PATH ZARNOCK_SRC_FROM_BUILD "${CMAKE_BINARY_DIR}" "${CMAKE_SOURCE_DIR}/src")
add_compile_options("-fmacro-prefix-map=${ZARNOCK_SRC_FROM_BUILD}/=./")
# Under clang every build checks the lock annotations (util/threads/
# threadsafety.h) at compile time; a missing lock fails the build. The fuzz
# build is the clang build that compiles every layer.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()
if(ZARNOCK_FUZZ)
  # Coverage feedback for libFuzzer in every library; the targets add the
  # fuzzer's own main at link time.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ZARNOCK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ZARNOCK_TSAN)
  # Data races between the node's threads (validation signals, script-check
  # workers, background checks) are reported by the tests that run them.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# Assertions guard consensus and storage invariants; they stay on in every
# build type.
foreach(v CMAKE_C_FLAGS_RELEASE CMAKE_CXX_FLAGS_RELEASE CMAKE_C_FLAGS_RELWITHDEBINFO CMAKE_CXX_FLAGS_RELWITHDEBINFO)
  string(REPLACE "-DNDEBUG" "" ${v} "${${v}}")
endforeach()
# The run-time lock-order check (util/threads/sync.h) runs in the test
# build; release builds take their locks unchecked.
add_compile_definitions($<$<CONFIG:Debug>:ZARNOCK_DEBUG_LOCKORDER>)
