# Helpers that turn a folder into a target: the sources of a folder are the
# target, so adding a module is adding a file.

# CI builds with gcc and treats a warning as an error, so a new one stops the
# change that brought it. Off by default: another compiler release may warn
# about code this one accepts, which must not break a build from source.
option(VNT_WERROR "Treat compiler warnings as errors (gcc only)" OFF)
if(VNT_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Werror)
endif()

# vnt_library(<name> [DEPS <targets>...]): static library vnt_<name> from the
# .cpp files of the current folder (not its subfolders).
function(vnt_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(vnt_${name} STATIC ${sources})
    target_include_directories(vnt_${name} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(vnt_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(vnt_${name} INTERFACE)
    target_include_directories(vnt_${name} INTERFACE ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(vnt_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Every file and folder of the install is made by vnt-install-file
# (install_file.cpp), which refuses a link, or a folder that an account other
# than the installer's could change, anywhere from / (through DESTDIR) down,
# and writes each file under a fresh name, sets its owner and mode on the
# descriptor and renames it into place: root installs the sendmail wrapper
# set-uid, and cmake's own copy writes by path and chmods by path. Missing
# folders are made 0755 whatever the umask (a hardened root's 027 or 077
# would leave folders that popuser, Postfix and local senders cannot enter);
# folders that pass the check are kept as they are: they may belong to the
# system or the panel.
add_executable(vnt-install-file ${PROJECT_SOURCE_DIR}/cmake/install_file.cpp)

# The install-time call of vnt-install-file with its arguments (a CMake list);
# a refusal stops the install.
function(vnt_install_step component)
  string(REPLACE ";" "\" \"" args "${ARGN}")
  install(CODE "execute_process(COMMAND \"$<TARGET_FILE:vnt-install-file>\" \"\$ENV{DESTDIR}\" \"${args}\"
                                RESULT_VARIABLE vnt_install_result)
if(NOT vnt_install_result EQUAL 0)
  message(FATAL_ERROR \"install stopped: vnt-install-file refused or failed (see above)\")
endif()" COMPONENT ${component})
endfunction()

# vnt_install_folders(<dir> <component> [<mode>]): <dir> and the folders on
# its way; with <mode> (octal) <dir> gets that mode whether made or found.
function(vnt_install_folders dir component)
  vnt_install_step(${component} folder ${dir} ${ARGN})
endfunction()

# vnt_install_file(<source> <destination> <mode> <component>): <source> (a
# path or a generator expression) copied to the absolute path <destination>
# with mode <mode> (octal), root's when root installs, the folders on its way
# as vnt_install_folders makes them. Always copied anew: a file already there
# is replaced whatever its time, owner or content.
function(vnt_install_file source destination mode component)
  vnt_install_step(${component} ${mode} ${source} ${destination})
  install(CODE "list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\$ENV{DESTDIR}${destination}\")" COMPONENT ${component})
endfunction()

# vnt_program(<name> DESTINATION <dir> [SETUID] [DEPS <targets>...]): the
# program of tools/<name>, built from main.cpp and the other .cpp files of its
# folder, installed into <dir> in the "programs" component (the component the
# test sandbox installs) with mode 0755, or 04755 with SETUID, by
# vnt_install_file: no file of another owner, or with other content, ever
# gets the mode, and no folder or link in the program's place is followed.
function(vnt_program name)
  cmake_parse_arguments(ARG "SETUID" "DESTINATION" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    return()
  endif()
  # Everything but main goes into tool_<name> so that the program's own
  # tests can link it.
  if(sources)
    add_library(tool_${name} STATIC ${sources})
    target_include_directories(tool_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(tool_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(tool_${name} INTERFACE)
    target_include_directories(tool_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(tool_${name} INTERFACE ${ARG_DEPS})
  endif()
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_link_libraries(${name} PRIVATE tool_${name})
  # The panel starts these programs for every change and every message;
  # loading and relocating the shared C++ runtime costs each start more
  # than a millisecond. The sanitizers bring their own runtime and need the
  # shared one.
  if(NOT VNT_SANITIZE AND NOT VNT_FUZZ)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  set(mode 0755)
  if(ARG_SETUID)
    set(mode 04755)
  endif()
  vnt_install_file($<TARGET_FILE:${name}> ${ARG_DESTINATION}/${name} ${mode} programs)
endfunction()

# vnt_test(<name> SOURCES_DIR <dir> [SHARDS <n>] [DEPS <targets>...]): one
# GoogleTest executable from the *_test.cpp files of <dir>, run by CTest
# inside the test sandbox so that it sees scratch copies of the fixed system
# paths. With SHARDS above 1 the executable's tests are dealt out over n CTest
# entries <name>.<i>, each running its share in a sandbox of its own, so that
# `ctest -j` runs a long suite's shares side by side: a test program runs its
# tests one after another.
#
# A suite's files are compiled together, VNT_TEST_UNITY_BATCH at a time: most
# of a test file's compile is GoogleTest's and the standard library's headers
# and the templates they instantiate, which a batch pays for once. So the
# files of one suite must not define the same name at file scope, even in an
# anonymous namespace; 0 puts a whole suite in one batch, which shows every
# such clash at once.
set(VNT_TEST_UNITY_BATCH 8 CACHE STRING "How many test files of a suite compile as one (0: all)")
function(vnt_test name)
  cmake_parse_arguments(ARG "" "SOURCES_DIR;SHARDS" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_SOURCES_DIR}/*_test.cpp ${ARG_SOURCES_DIR}/test_*.cpp)
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  add_executable(test_${name} ${sources})
  set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VNT_TEST_UNITY_BATCH})
  # The tests' own code gains nothing from optimisation: the libraries and
  # programs they drive keep their level. Optimising instrumented code is
  # most of the sanitizer build's time, and unoptimised it hides no fault
  # from the sanitizers; elsewhere -O1 compiles a quarter faster than -O2
  # and still runs the flow analysis that gcc's warnings need.
  if(VNT_SANITIZE)
    target_compile_options(test_${name} PRIVATE -O0)
  else()
    target_compile_options(test_${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
  endif()
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tools)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} vnt_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  set(command ${PROJECT_SOURCE_DIR}/tests/sandbox/vnt-sandbox --build ${PROJECT_BINARY_DIR}
              -- $<TARGET_FILE:test_${name}>)
  if(ARG_SHARDS EQUAL 1)
    add_test(NAME ${name} COMMAND ${command})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
    return()
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${name}.${index} COMMAND ${command})
    set_tests_properties(${name}.${index} PROPERTIES TIMEOUT 600
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()
