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
  # At the end of the folder, once its CMakeLists has set the sources' own properties.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL qzv_fast_build [[qzv_${name}]])")
  if(test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE qzv_${name} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    add_test(NAME ${name}_tests COMMAND ${name}_tests --gtest_brief=1)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL qzv_fast_build [[${name}_tests]])")
  endif()
endfunction()

# qzv_concurrency_tests(<name> <gtest patterns>...)
# The folder's tests that start threads (their own, a worker pool's, a service's),
# as one more entry <name>_concurrency labelled concurrency: `ctest -L concurrency`
# in a QZV_TSAN build runs exactly them under ThreadSanitizer.
# The target concurrency_tests builds the test programs of those entries and
# nothing else (`make sanitize-thread` builds only what it runs).
if(NOT TARGET concurrency_tests)
  add_custom_target(concurrency_tests)
endif()
function(qzv_concurrency_tests name)
  list(JOIN ARGN ":" filter)
  add_test(NAME ${name}_concurrency COMMAND ${name}_tests --gtest_brief=1 --gtest_filter=${filter})
  set_tests_properties(${name}_concurrency PROPERTIES LABELS concurrency)
  if(TARGET ${name}_tests)
    add_dependencies(concurrency_tests ${name}_tests)
  endif()
endfunction()

# qzv_unity_header_words(<file> <out-var>)
# The identifiers of the project headers that <file> includes, directly or
# through other project headers: a file-scope name of one file must not meet a
# name that a header brings into a neighbour either. Each header is read once a
# configure.
function(qzv_unity_header_words file out_var)
  set(queue ${file})
  set(seen "")
  set(words "")
  while(queue)
    list(POP_FRONT queue current)
    get_filename_component(dir ${current} DIRECTORY)
    file(STRINGS ${current} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" name "${line}")
      set(header "")
      foreach(root ${dir} ${PROJECT_SOURCE_DIR}/server ${PROJECT_SOURCE_DIR})
        if(NOT header AND EXISTS ${root}/${name})
          get_filename_component(header ${root}/${name} ABSOLUTE)
        endif()
      endforeach()
      if(NOT header OR header IN_LIST seen OR NOT header MATCHES "\\.(hpp|h)$")
        continue()
      endif()
      list(APPEND seen ${header})
      list(APPEND queue ${header})
      string(MAKE_C_IDENTIFIER "${header}" id)
      get_property(cached GLOBAL PROPERTY qzv_unity_words_${id} SET)
      if(NOT cached)
        file(READ ${header} text)
        string(REGEX REPLACE "\"([^\"\\\n]|\\.)*\"" "" text "${text}")
        string(REGEX REPLACE "//[^\n]*" "" text "${text}")
        string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" header_words "${text}")
        list(REMOVE_DUPLICATES header_words)
        set_property(GLOBAL PROPERTY qzv_unity_words_${id} "${header_words}")
      endif()
      get_property(header_words GLOBAL PROPERTY qzv_unity_words_${id})
      list(APPEND words ${header_words})
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES words)
  set(${out_var} "${words}" PARENT_SCOPE)
endfunction()

# qzv_unity_scan(<file> <prefix>)
# What a source brings into a unity batch, read off the lines that start in
# column 0 (the code is formatted so): <prefix>_names, the names that are its
# own (everything in an anonymous namespace or static, constants, types, aliases
# as name=target since the same alias twice is fine); <prefix>_functions, the
# functions it defines in named namespaces, which are its own only where no
# header declares them; <prefix>_directives, its using-directives, which leak
# into the files after it; <prefix>_macros, ON when it defines a macro, which
# leaks as well; <prefix>_words, every identifier it mentions, itself or through
# the project headers it includes.
function(qzv_unity_scan file prefix)
  file(STRINGS ${file} lines REGEX "^[A-Za-z_#}]")
  set(names "")
  set(functions "")
  set(directives "")
  set(macros OFF)
  set(scopes "")
  foreach(line IN LISTS lines)
    set(local OFF)
    if("anon" IN_LIST scopes OR line MATCHES "^static ")
      set(local ON)
    endif()
    if(line MATCHES "^namespace [^=]*{")
      if(line MATCHES "^namespace {")
        list(APPEND scopes anon)
      else()
        list(APPEND scopes named)
      endif()
    elseif(line MATCHES "^}  // namespace")
      list(POP_BACK scopes)
    elseif(line MATCHES "^}")
    elseif(line MATCHES "^#define ")
      set(macros ON)
    elseif(line MATCHES "^MATCHER[A-Z0-9_]*\\(([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^using namespace ([^;]+);")
      list(APPEND directives ${CMAKE_MATCH_1})
    elseif(line MATCHES "^(using|namespace) ([A-Za-z_][A-Za-z0-9_]*) = ([^;]+)")
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_3}" target)
      list(APPEND names "${CMAKE_MATCH_2}=${target}")
    elseif(line MATCHES "^(#|[A-Z_]+\\(|namespace|using|template|extern|static_assert|typedef|friend)")
      # Includes, test macros, using-declarations: nothing to clash.
    elseif(line MATCHES "^(struct|class|union|enum|enum class|enum struct) ([A-Za-z_][A-Za-z0-9_]*)")
      set(name ${CMAKE_MATCH_2})
      if(NOT line MATCHES ";$")
        list(APPEND names ${name})
      endif()
    elseif(line MATCHES "(^|[^:A-Za-z0-9_])([A-Za-z_][A-Za-z0-9_]*) *([(={[;])")
      # A function or variable; a qualified name (Type::member) defines a member.
      set(name ${CMAKE_MATCH_2})
      set(after "${CMAKE_MATCH_3}")
      if(name MATCHES "^(operator|const|noexcept|override|final|mutable|return|if|for|while|switch|sizeof|decltype|alignof|throw|requires)$")
      elseif(after STREQUAL "(" AND NOT local)
        list(APPEND functions ${name})
      else()
        list(APPEND names ${name})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(REMOVE_DUPLICATES functions)
  list(SORT directives)
  # The words of the code: comments and string literals name nothing.
  file(READ ${file} text)
  string(REGEX REPLACE "\"([^\"\\\n]|\\.)*\"" "" text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" words "${text}")
  qzv_unity_header_words(${file} included)
  list(APPEND words ${included})
  list(REMOVE_DUPLICATES words)
  set(${prefix}_names "${names}" PARENT_SCOPE)
  set(${prefix}_functions "${functions}" PARENT_SCOPE)
  set(${prefix}_directives "${directives}" PARENT_SCOPE)
  set(${prefix}_macros ${macros} PARENT_SCOPE)
  set(${prefix}_words "${words}" PARENT_SCOPE)
endfunction()

# qzv_unity_clash(<names> <words> <out-var>)
# ON when a name of one side is a word of the other (an alias is fine where the
# other side declares the very same alias).
function(qzv_unity_clash names words out_var)
  set(clash OFF)
  foreach(name IN LISTS names)
    if(name MATCHES "^([^=]+)=")
      set(alias_name ${CMAKE_MATCH_1})
      if(alias_name IN_LIST words AND NOT name IN_LIST words)
        set(clash ON)
        break()
      endif()
    elseif(name IN_LIST words)
      set(clash ON)
      break()
    endif()
  endforeach()
  set(${out_var} ${clash} PARENT_SCOPE)
endfunction()

# qzv_fast_build(<target>)
# A library or test program compiles its sources in unity batches: up to QZV_UNITY_BATCH
# files to one compiler run, so that the headers they share (GoogleTest,
# nlohmann, Asio, the station's own) are parsed, and their templates instantiated
# and optimised, once a batch instead of once a file: about half the compile time.
# A batch only takes files that cannot see each other's file-scope names and
# whose using-directives are the same (qzv_unity_scan); a source that defines a
# macro, has compile definitions or options of its own, or is marked
# SKIP_UNITY_BUILD_INCLUSION compiles alone. The batch files include the sources
# by their path in the checkout, so that the compiler cache serves them to every
# clone alike.
# qzv_win_level_keep(<target>)
# A Windows build at a lower level than -O2 (QZV_WIN_LEVEL, CI's -O0) compiles the
# sources that include Beast at -O1, alone: unoptimised, the out-of-line copies of
# Beast's stream templates and their sections' names, several hundred characters
# each, pass the 10 MB string table that a COFF object can address ("string table
# overflow"), even with one source to an object.
function(qzv_win_level_keep target)
  if(NOT WIN32 OR NOT QZV_WIN_LEVEL)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(src IN LISTS sources)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${source_dir}/${src})
    endif()
    if(NOT src MATCHES "\\.cpp$" OR NOT EXISTS ${src})
      continue()
    endif()
    file(STRINGS ${src} beast REGEX "^#include [<\"](boost/beast|http/http_beast\\.hpp)")
    if(beast)
      set_property(SOURCE ${src} DIRECTORY ${source_dir} APPEND PROPERTY COMPILE_OPTIONS -O1)
    endif()
  endforeach()
endfunction()

function(qzv_fast_build target)
  # The test programs' own code (the cases and fixtures) unoptimised and the
  # fakes of outside peers at -O1, the libraries they test as shipped: most test
  # code spends its time in those libraries, so its own optimisation buys nothing
  # but compile time. Some cases run heavy header code in their own files: the
  # builder's and the forecast's whole strategies and models through inline
  # engine code (unoptimised five to seven times longer than they save in
  # compiling), the end-to-end cases and the crypto streams parsing every frame
  # they read (unoptimised they fall behind the server's stream). Those keep -O1.
  if(target MATCHES "^(builder|forecast|crypto|e2e)_tests$")
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  elseif(target MATCHES "_tests$")
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O0>)
  elseif(target STREQUAL "qzv_testing")
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  endif()
  qzv_precompile(${target})
  qzv_win_level_keep(${target})
  if(NOT QZV_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(kept "")
  set(nbatches 0)
  # A function that a header of the target's folders declares is one entity in
  # every file, not a file's own.
  set(header_dirs "")
  foreach(src IN LISTS sources)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${source_dir}/${src})
    endif()
    get_filename_component(dir ${src} DIRECTORY)
    list(APPEND header_dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES header_dirs)
  set(header_words "")
  foreach(dir IN LISTS header_dirs)
    file(GLOB headers ${dir}/*.hpp)
    foreach(header IN LISTS headers)
      file(READ ${header} text)
      string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" words "${text}")
      list(APPEND header_words ${words})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES header_words)
  foreach(src IN LISTS sources)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${source_dir}/${src})
    endif()
    set(alone OFF)
    foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value ${src} DIRECTORY ${source_dir} ${prop})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${src} NORMALIZE inside)
    if(alone OR NOT inside OR NOT src MATCHES "\\.cpp$")
      list(APPEND kept ${src})
      continue()
    endif()
    qzv_unity_scan(${src} file)
    if(file_macros)
      list(APPEND kept ${src})
      continue()
    endif()
    foreach(fn IN LISTS file_functions)
      if(NOT fn IN_LIST header_words)
        list(APPEND file_names ${fn})
      endif()
    endforeach()
    # An alias is also a word of its side, so that the same alias in both is no clash.
    foreach(name IN LISTS file_names)
      if(name MATCHES "=")
        list(APPEND file_words ${name})
      endif()
    endforeach()
    # The first batch with room, the same directives and no clash either way.
    set(chosen -1)
    set(b 0)
    while(b LESS nbatches AND chosen EQUAL -1)
      list(LENGTH batch_${b}_files n)
      if(n LESS QZV_UNITY_BATCH AND "${file_directives}" STREQUAL "${batch_${b}_directives}")
        qzv_unity_clash("${file_names}" "${batch_${b}_words}" clash)
        if(NOT clash)
          qzv_unity_clash("${batch_${b}_names}" "${file_words}" clash)
        endif()
        if(NOT clash)
          set(chosen ${b})
        endif()
      endif()
      math(EXPR b "${b} + 1")
    endwhile()
    if(chosen EQUAL -1)
      set(chosen ${nbatches})
      math(EXPR nbatches "${nbatches} + 1")
      set(batch_${chosen}_files "")
      set(batch_${chosen}_names "")
      set(batch_${chosen}_words "")
      set(batch_${chosen}_directives "${file_directives}")
    endif()
    list(APPEND batch_${chosen}_files ${src})
    list(APPEND batch_${chosen}_names ${file_names})
    list(APPEND batch_${chosen}_words ${file_words})
    list(REMOVE_DUPLICATES batch_${chosen}_words)
  endforeach()
  # Batch files of an earlier configure that this one does not write go.
  file(GLOB stale ${binary_dir}/${target}_unity/batch_*.cpp)
  set(b 0)
  while(b LESS nbatches)
    list(LENGTH batch_${b}_files n)
    if(n EQUAL 1)
      list(APPEND kept ${batch_${b}_files})
    else()
      set(text "// Generated by qzv_fast_build: one compiler run for these sources.\n")
      foreach(src IN LISTS batch_${b}_files)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
        string(APPEND text "#include \"${rel}\"\n")
      endforeach()
      set(batch_file ${binary_dir}/${target}_unity/batch_${b}.cpp)
      file(CONFIGURE OUTPUT ${batch_file} CONTENT "${text}" @ONLY)
      # GCC takes the included sources for headers and warns where a type of an
      # anonymous namespace shows in another (a coroutine's frame): no header
      # here, nothing shared.
      set_source_files_properties(${batch_file} DIRECTORY ${source_dir}
        PROPERTIES COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
      list(APPEND kept ${batch_file})
      list(REMOVE_ITEM stale ${batch_file})
    endif()
    math(EXPR b "${b} + 1")
  endwhile()
  if(stale)
    file(REMOVE ${stale})
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# qzv_sharded_test(<target> <shards>)
# A test program whose cases mostly wait on the processes they start (servers,
# windows) runs as <shards> CTest entries <target>_0 ... side by side, each a
# GoogleTest shard of the cases; they are started first, so that their waits
# overlap the programs that keep the processors busy. They carry the label
# waits: `make test` runs them beside as many other entries as it has jobs.
function(qzv_sharded_test target shards)
  math(EXPR last "${shards} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${target}_${shard} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target}_${shard} PROPERTIES COST 1000 LABELS waits
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()

# qzv_precompile(<target>)
# The target's sources read a precompiled header first (cmake/pch/): the outside
# headers that nearly every file includes (the standard library, Asio's
# coroutine core, nlohmann; GoogleTest for the test programs) are parsed once a
# build instead of once a compiler run. A precompiled header serves only
# compiler runs with its own flags, so there is one per group of flags, made by
# a small target of its own (qzv_pch_<group>) and reused by every target of the
# group: lib (the libraries and programs as shipped), test0 (the test programs'
# unoptimised code), test1 (the test code kept at -O1, and the fakes).
# The compiler cache cannot read a precompiled header: it hashes the file, and
# GCC never writes the same one twice. So beside each one a checksum of what it
# was made from (scripts/pch-sum: the content of every header it read) stands
# in for it (ccache's pch_external_checksum, set by the launcher in
# CMakeLists.txt), and a build in another folder or clone still finds what an
# earlier one compiled.
function(qzv_precompile target)
  # A target whose own flags no group's header was made with says so with
  # DISABLE_PRECOMPILE_HEADERS.
  get_target_property(no_pch ${target} DISABLE_PRECOMPILE_HEADERS)
  if(NOT QZV_PCH OR no_pch)
    return()
  endif()
  if(target MATCHES "^(builder|forecast|crypto|e2e)_tests$" OR target STREQUAL "qzv_testing")
    set(group test1)
  elseif(target MATCHES "_tests$")
    set(group test0)
  else()
    set(group lib)
  endif()
  set(owner qzv_pch_${group})
  if(NOT TARGET ${owner})
    set(src ${CMAKE_BINARY_DIR}/qzv_pch/${group}.cpp)
    file(CONFIGURE OUTPUT ${src} CONTENT "// Makes the ${group} precompiled header.\n" @ONLY)
    add_library(${owner} OBJECT ${src})
    target_link_libraries(${owner} PRIVATE nlohmann_json::nlohmann_json Boost::headers)
    if(group STREQUAL "lib")
      target_precompile_headers(${owner} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/qzv_pch.hpp)
    else()
      target_link_libraries(${owner} PRIVATE GTest::gmock GTest::gtest)
      target_precompile_headers(${owner} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/qzv_pch_tests.hpp)
    endif()
    # The same optimisation as the group's targets (qzv_fast_build).
    if(group STREQUAL "test0")
      target_compile_options(${owner} PRIVATE $<$<CONFIG:Release>:-O0>)
    elseif(group STREQUAL "test1")
      target_compile_options(${owner} PRIVATE $<$<CONFIG:Release>:-O1>)
    endif()
    # clang stamps its precompiled headers with the time unless told not to.
    target_compile_options(${owner} PRIVATE $<$<CXX_COMPILER_ID:Clang>:SHELL:-Xclang -fno-pch-timestamp>)
    get_target_property(owner_bin ${owner} BINARY_DIR)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      set(pch_ext pch)
    else()
      set(pch_ext gch)
    endif()
    set(pch ${owner_bin}/CMakeFiles/${owner}.dir/cmake_pch.hxx.${pch_ext})
    # The owner's own flags, as the compiler gets them (it has no definitions).
    string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
    separate_arguments(build_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
    set(options "$<TARGET_PROPERTY:${owner},COMPILE_OPTIONS>")
    get_target_property(header ${owner} PRECOMPILE_HEADERS)
    add_custom_command(OUTPUT ${pch}.sum
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/pch-sum ${pch} --
        ${CMAKE_CXX_COMPILER} ${build_flags} ${options}
        ${CMAKE_CXX20_STANDARD_COMPILE_OPTION} -x c++-header ${header}
      DEPENDS ${pch} ${PROJECT_SOURCE_DIR}/scripts/pch-sum
      COMMENT "Checksum of the ${group} precompiled header" VERBATIM COMMAND_EXPAND_LISTS)
    add_custom_target(${owner}_sum DEPENDS ${pch}.sum)
    add_dependencies(${owner}_sum ${owner})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
  add_dependencies(${target} ${owner}_sum)
endfunction()
