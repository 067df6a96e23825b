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

# The main-thread checks (Concurrency/SequenceChecker.h): on in every build the tests run, the
# sanitizer builds included; compiled out of the builds users run.
set(MURMURLINE_SEQUENCE_CHECKS AUTO CACHE STRING
    "Check that main-thread objects are used on their thread: ON, OFF or AUTO (off in Release and MinSizeRel builds without sanitizers)")
if(MURMURLINE_SEQUENCE_CHECKS STREQUAL "AUTO")
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$" AND NOT MURMURLINE_SANITIZE)
    set(murmurline_sequence_checks OFF)
  else()
    set(murmurline_sequence_checks ON)
  endif()
else()
  set(murmurline_sequence_checks ${MURMURLINE_SEQUENCE_CHECKS})
endif()
if(murmurline_sequence_checks)
  add_compile_definitions(MURMURLINE_SEQUENCE_CHECKS=1)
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
# The layers. src/LAYERS says which folder of src/ may include which, and scripts/check-layers
# holds every quoted include to it. The build holds each library to it too: a folder's headers
# are reached through an include root of that folder alone (under the build folder, links to
# its headers and nothing else, so Platform's root holds no Platform/Linux), and a library is
# given the roots of its own folder and of the folders it may use. An include that runs up a
# layer then names a file the compiler cannot find, while every include keeps its one
# spelling, "Folder/File.h".
file(STRINGS ${PROJECT_SOURCE_DIR}/src/LAYERS murmurline_layer_lines)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/src/LAYERS)
foreach(line IN LISTS murmurline_layer_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^([^:]+):(.*)$")
    message(FATAL_ERROR "src/LAYERS: \"${line}\" is not \"Folder: folders it may include\"")
  endif()
  string(STRIP "${CMAKE_MATCH_1}" folder)
  separate_arguments(named UNIX_COMMAND "${CMAKE_MATCH_2}")
  string(MAKE_C_IDENTIFIER "${folder}" key)
  set_property(GLOBAL PROPERTY MURMURLINE_LAYER_${key} "${named}")
endforeach()

# Sets `out_var` to the include roots of the given folders of src/ and of every folder they
# may include, near or far.
function(murmurline_layer_roots out_var)
  set(reach)
  set(pending ${ARGN})
  while(pending)
    list(POP_FRONT pending folder)
    if(folder IN_LIST reach)
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${folder}" key)
    get_property(known GLOBAL PROPERTY MURMURLINE_LAYER_${key} SET)
    if(NOT known OR NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${folder})
      message(FATAL_ERROR "src/${folder}: no line in src/LAYERS says which layer it is and what it may include")
    endif()
    list(APPEND reach ${folder})
    get_property(named GLOBAL PROPERTY MURMURLINE_LAYER_${key})
    list(APPEND pending ${named})
  endwhile()
  set(roots)
  foreach(folder IN LISTS reach)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    set(root ${PROJECT_BINARY_DIR}/layers/${key})
    get_property(made GLOBAL PROPERTY MURMURLINE_LAYER_ROOT_${key} SET)
    if(NOT made)
      # Made afresh on every configure; a header added or removed configures again.
      file(REMOVE_RECURSE ${root})
      file(MAKE_DIRECTORY ${root}/${folder})
      file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src/${folder}
           ${PROJECT_SOURCE_DIR}/src/${folder}/*.h ${PROJECT_SOURCE_DIR}/src/${folder}/*.inc)
      foreach(header IN LISTS headers)
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder}/${header} ${root}/${folder}/${header} SYMBOLIC)
      endforeach()
      set_property(GLOBAL PROPERTY MURMURLINE_LAYER_ROOT_${key} ${root})
    endif()
    list(APPEND roots ${root})
  endforeach()
  set(${out_var} ${roots} PARENT_SCOPE)
endfunction()

# Sets `out_var` to the include roots a folder of tests/ may use: those of the folder of src/
# it mirrors, with the lines src/LAYERS adds for tests; all of src/ for a folder that mirrors
# none (the fakes, the end-to-end runs).
function(murmurline_test_roots out_var)
  file(RELATIVE_PATH mirrored ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${mirrored}" key)
  get_property(mirrors GLOBAL PROPERTY MURMURLINE_LAYER_${key} SET)
  string(MAKE_C_IDENTIFIER "tests/${mirrored}" test_key)
  get_property(own_line GLOBAL PROPERTY MURMURLINE_LAYER_${test_key})
  if(NOT mirrors OR own_line STREQUAL "*")
    set(${out_var} ${PROJECT_SOURCE_DIR}/src PARENT_SCOPE)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "tests/*" every_test_key)
  get_property(every_test GLOBAL PROPERTY MURMURLINE_LAYER_${every_test_key})
  set(folders ${mirrored} ${every_test} ${own_line})
  list(REMOVE_ITEM folders Support)
  murmurline_layer_roots(roots ${folders})
  set(${out_var} ${roots} PARENT_SCOPE)
endfunction()

function(murmurline_library name)
  cmake_parse_arguments(ARG "HOT" "" "DEPS;PRIVATE_DEPS;EXTRA_SOURCES;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  list(APPEND sources ${ARG_EXTRA_SOURCES})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  murmurline_layer_roots(roots ${folder})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${roots})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} murmurline_sanitizers
                          PRIVATE ${ARG_PRIVATE_DEPS} murmurline_warnings)
    if(ARG_HOT)
      target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O3>)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${roots})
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
  murmurline_test_roots(roots)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(ARG_PREFIX)
    set(folder ${ARG_PREFIX})
  endif()
  foreach(test_source IN LISTS tests)
    get_filename_component(test_name ${test_source} NAME_WE)
    set(target ${folder}_${test_name})
    add_executable(${target} ${test_source})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${roots})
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
    # Tests that type on the shared X display (focus, grabs, XTest) must not run side by side,
    # nor beside the test that starts the whole program there through scripts/run (its window
    # takes the focus). libxkbcommon-x11, under Qt's X11 connection, copies atom names with
    # strndup from replies that are not NUL-terminated, which ASan's strict string checks take
    # for an overflow.
    if(test_name MATCHES "X11|RunScript")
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
