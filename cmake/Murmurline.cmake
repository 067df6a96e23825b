# Shared build rules: warnings (errors in scripts/test and CI), one library per source folder,
# one test executable per *Tests.cpp file.

# Off for a user's build, where a newer or older compiler's new warning must not stop it;
# scripts/test (and with it .ci/run) turns it on.
option(MURMURLINE_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
add_library(murmurline_warnings INTERFACE)
target_compile_options(murmurline_warnings INTERFACE -Wall -Wextra)
if(MURMURLINE_WARNINGS_AS_ERRORS)
  target_compile_options(murmurline_warnings INTERFACE -Werror)
  # At -O3 (Release) GCC 12's flow-based warnings misfire inside libstdc++'s std::string
  # (chains of operator+, strings in tables of cases); there they stay warnings. The build of
  # scripts/test (-O2) keeps them as errors.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(murmurline_warnings INTERFACE
      $<$<CONFIG:Release>:-Wno-error=restrict -Wno-error=maybe-uninitialized>)
  endif()
endif()
if(MURMURLINE_SANITIZE)
  # GCC 12's flow-based warnings misfire on sanitizer-instrumented code (std::optional and
  # std::string moves); the optimized build keeps them as errors.
  target_compile_options(murmurline_warnings INTERFACE
    -Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict)
endif()

add_library(murmurline_sanitizers INTERFACE)
if(MURMURLINE_SANITIZE)
  target_compile_options(murmurline_sanitizers INTERFACE
    -fsanitize=${MURMURLINE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(murmurline_sanitizers INTERFACE -fsanitize=${MURMURLINE_SANITIZE})
endif()

# Adds every subfolder of the current source folder that has a CMakeLists.txt, so that a
# new folder needs no edit here.
function(murmurline_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# murmurline_library(NAME [HOT] DEPS <public deps> PRIVATE_DEPS <private deps> EXCLUDE <files>)
# The library is made of the folder's own .cpp files; a folder of headers only becomes an
# interface library. HOT marks the inference kernels: their register tiles are small arrays
# indexed in fixed-count loops, which -O2 leaves on the stack and -O3 unrolls into registers,
# a factor of three or four in speed.
function(murmurline_library name)
  cmake_parse_arguments(ARG "HOT" "" "DEPS;PRIVATE_DEPS;EXTRA_SOURCES;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  list(APPEND sources ${ARG_EXTRA_SOURCES})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} murmurline_sanitizers
                          PRIVATE ${ARG_PRIVATE_DEPS} murmurline_warnings)
    if(ARG_HOT)
      target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O3>)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS} murmurline_sanitizers)
  endif()
endfunction()

# murmurline_test_folder(DEPS <libraries> LABELS <labels> PREFIX <name>)
# Every *Tests.cpp of the folder becomes one test executable; its GoogleTest cases are
# discovered when ctest runs. Tests are named after the folder (`Folder.Test...`), or after
# PREFIX where a source folder is split into sub-folders whose tests keep one name. Files named *StressTests.cpp also get the "concurrency" label,
# so the ThreadSanitizer pass picks them up wherever they live; files with X11 in their name
# share the lock of the one X display.
include(GoogleTest)
function(murmurline_test_folder)
  cmake_parse_arguments(ARG "" "TIMEOUT;PREFIX" "DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Tests.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(ARG_PREFIX)
    set(folder ${ARG_PREFIX})
  endif()
  foreach(test_source IN LISTS tests)
    get_filename_component(test_name ${test_source} NAME_WE)
    set(target ${folder}_${test_name})
    add_executable(${target} ${test_source})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main
                          murmurline_warnings murmurline_sanitizers)
    target_compile_definitions(${target} PRIVATE
      MURMURLINE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      MURMURLINE_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(labels ${ARG_LABELS})
    if(test_name MATCHES "StressTests$")
      list(APPEND labels concurrency)
    endif()
    set(properties TIMEOUT ${ARG_TIMEOUT})
    # Tests that type on the shared X display (focus, grabs, XTest) must not run side by side.
    # libxkbcommon-x11, under Qt's X11 connection, copies atom names with strndup from replies
    # that are not NUL-terminated, which ASan's strict string checks take for an overflow.
    if(test_name MATCHES "X11")
      list(APPEND properties RESOURCE_LOCK x11-display)
    endif()
    if(test_name MATCHES "X11|Wayland")
      list(APPEND properties ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::strict_string_checks=0")
    endif()
    if(labels)
      list(JOIN labels "\\;" joined_labels)
      list(APPEND properties LABELS "${joined_labels}")
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${folder}."
      PROPERTIES ${properties})
  endforeach()
endfunction()

# murmurline_bench(NAME SOURCES <files> DEPS <libraries>)
function(murmurline_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} murmurline_warnings murmurline_sanitizers)
endfunction()
