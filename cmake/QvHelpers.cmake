# Warnings for our own code (generated protobuf sources are compiled without them).
function(qv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor)
  if(QV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# qv_add_library(<target> [DEPS <libs...>])
# Every .cpp/.h in the calling folder belongs to the library, so adding a file needs no list edit.
function(qv_add_library target)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${L_DEPS})
  qv_warnings(${target})
endfunction()

# A system bus address where nothing listens: no test reaches the machine's own logind unless it
# starts a private bus and points the variable there itself.
set(QV_DEAD_SYSTEM_BUS "unix:path=/nonexistent/qv-test-no-system-bus" CACHE INTERNAL "")

# qv_add_test(<name> SOURCES <files...> LIBS <libs...> [NETNS] [GUI] [TIMEOUT s] [HARNESS script])
# NETNS runs the test inside a private network namespace with only loopback up, so
# nothing a test sends can leave the machine.
# GUI marks a test that (or whose child program) creates a QApplication on the offscreen
# platform: that plugin leaks its screen at exit, and its frames only show in fully unwound
# stacks, which the leak suppression needs.
# HARNESS (with NETNS) runs the test program through a script inside the namespace that sets up
# what it needs around it and takes it down afterwards.
function(qv_add_test name)
  cmake_parse_arguments(T "NETNS;GUI" "TIMEOUT;HARNESS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt5::Test ${T_LIBS})
  target_compile_definitions(${name} PRIVATE QV_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}/tests")
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  qv_warnings(${name})
  if(T_HARNESS AND NOT T_NETNS)
    message(FATAL_ERROR "${name}: HARNESS needs NETNS")
  endif()
  if(T_NETNS)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/netns-run.sh ${T_HARNESS} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(lsan_options "suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")
  if(T_GUI)
    string(APPEND lsan_options ":fast_unwind_on_malloc=0")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;DBUS_SYSTEM_BUS_ADDRESS=${QV_DEAD_SYSTEM_BUS};ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;LSAN_OPTIONS=${lsan_options};UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()
