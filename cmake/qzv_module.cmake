# qzv_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [SUBDIRS <folders>...])
# One static library per server folder, built from every .cpp in it that is not a
# test; the folder's *_test.cpp files form one test binary <name>_tests. SUBDIRS
# names folders below it whose files belong to the same library and test binary
# (the folder only shows the area).
function(qzv_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;SUBDIRS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub IN LISTS M_SUBDIRS)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB all_sources CONFIGURE_DEPENDS ${globs})
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  add_library(qzv_${name} STATIC ${lib_sources})
  target_include_directories(qzv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/server)
  target_link_libraries(qzv_${name} PUBLIC ${M_DEPS})
  if(test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE qzv_${name} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    add_test(NAME ${name}_tests COMMAND ${name}_tests --gtest_brief=1)

  endif()
endfunction()

# qzv_concurrency_tests(<name> <gtest patterns>...)
# The folder's tests that start threads (their own, a worker pool's, a service's),
# as one more entry <name>_concurrency labelled concurrency: `ctest -L concurrency`
# in a QZV_TSAN build runs exactly them under ThreadSanitizer.
function(qzv_concurrency_tests name)
  list(JOIN ARGN ":" filter)
  add_test(NAME ${name}_concurrency COMMAND ${name}_tests --gtest_brief=1 --gtest_filter=${filter})
  set_tests_properties(${name}_concurrency PROPERTIES LABELS concurrency)
endfunction()
