# The test suite in the Windows build (`make windows-test`): every test program
# runs under Wine through CTest's emulator, with the Wine prefix of the build
# folder and no debug output (scripts/wine-test-run), and the tests of what only
# Windows does (tests/win/) join them. Nothing here in the Linux build.
if(NOT WIN32)
  return()
endif()
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-test-run ${CMAKE_BINARY_DIR}/wine-test)
endif()
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/win ${CMAKE_BINARY_DIR}/tests/win)
# Every program built holds one of Asio's thread classes, not both
# (cmake/windows_prelude.hpp says why).
add_test(NAME asio_thread_class COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/check-asio-threads
                                        ${CMAKE_BINARY_DIR})

# Once every folder is read: the Windows fake of the AI command-line tools, the
# POSIX environment calls for the test sources, and the target that builds every
# test program of the Windows build.
function(qzv_windows_test_setup)
  add_executable(fake_ai_tool ${PROJECT_SOURCE_DIR}/server/testing/programs/fake_ai_tool.cpp)
  target_compile_options(fake_ai_tool PRIVATE -municode)
  target_link_options(fake_ai_tool PRIVATE -municode)
  # The test programs run under Wine, where the Linux root is the drive Z:.
  set(host_root "")
  if(CMAKE_HOST_UNIX)
    set(host_root "Z:")
  endif()
  target_compile_definitions(qzv_testing PRIVATE QZV_FAKE_AI_TOOL="${host_root}$<TARGET_FILE:fake_ai_tool>")
  add_dependencies(qzv_testing fake_ai_tool)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(test_programs "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "UTILITY")
        continue()
      endif()
      if(t MATCHES "_tests$" OR t STREQUAL "qzv_testing")
        target_compile_options(${t} PRIVATE -include ${PROJECT_SOURCE_DIR}/server/testing/posix_env.hpp)
        if(t MATCHES "_tests$")
          list(APPEND test_programs ${t})
        endif()
      endif()
    endforeach()
  endwhile()
  add_custom_target(windows_tests DEPENDS ${test_programs})
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qzv_windows_test_setup)
