# Shared helpers for the project's targets.

# Warnings for the project's own code, as errors in every build: a local build
# rejects what CI rejects. Code that is not ours never comes through here.
function(brontal_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# brontal_library(name [SOURCES ...] [DEPS ...] [UNITY])
# A static library for one code folder; its folder is the include root, so
# headers are included as "common/Foo.h" from the source root.
function(brontal_library name)
  cmake_parse_arguments(ARG "UNITY" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A folder with headers only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/include)
    if(ARG_DEPS)
      target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    endif()
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/include)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
  brontal_warnings(${name})
endfunction()

# The vector-ISA levels: namespace, level number and compile flags. The level
# numbers are those DetectVectorIsaLevel returns.
set(BRONTAL_ISA_LEVELS sse4 avx avx2)
set(BRONTAL_ISA_sse4_FLAGS -msse4.1)
set(BRONTAL_ISA_avx_FLAGS -mavx)
set(BRONTAL_ISA_avx2_FLAGS -mavx2 -mfma -mbmi -mbmi2 -mlzcnt)
set(BRONTAL_ISA_sse4_LEVEL 0)
set(BRONTAL_ISA_avx_LEVEL 1)
set(BRONTAL_ISA_avx2_LEVEL 2)

# brontal_isa_sources(target SOURCES a.cpp ... [DEPS ...])
# Compiles the same sources once per vector-ISA level into object libraries
# named <target>_<level>, each with its own flags and with
# BRONTAL_ISA_NAMESPACE set to isa_<level> and BRONTAL_VECTOR_ISA to the
# level's number, and links them into <target>.
# Sources wrap their code in `namespace BRONTAL_ISA_NAMESPACE { ... }`.
# -Wundef makes a test of a macro that no build defines an error.
function(brontal_isa_sources target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  foreach(level IN LISTS BRONTAL_ISA_LEVELS)
    set(obj ${target}_${level})
    add_library(${obj} OBJECT ${ARG_SOURCES})
    target_compile_options(${obj} PRIVATE ${BRONTAL_ISA_${level}_FLAGS} -Wundef)
    target_compile_definitions(${obj} PRIVATE
      BRONTAL_ISA_NAMESPACE=isa_${level}
      BRONTAL_VECTOR_ISA=${BRONTAL_ISA_${level}_LEVEL})
    target_include_directories(${obj} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/include)
    if(ARG_DEPS)
      target_link_libraries(${obj} PRIVATE ${ARG_DEPS})
    endif()
    brontal_warnings(${obj})
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${obj}>)
  endforeach()
endfunction()

# brontal_test(name SOURCES ... [DEPS ...] [LABELS ...] [ENV ...] [RUN_SERIAL])
# One GoogleTest executable whose tests ctest lists one by one. RUN_SERIAL
# runs each of them alone: for tests that hold the machine to real time.
function(brontal_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    BRONTAL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    BRONTAL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  brontal_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # gtest_discover_tests flattens list-valued test properties, so the
  # environment goes through the test launcher and the labels through the
  # directory (every test of the folder gets them).
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy ${ARG_ENV})
  if(ARG_LABELS)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${ARG_LABELS})
  endif()
  set(serial)
  if(ARG_RUN_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${serial})
endfunction()

# brontal_bench(name SOURCES ... [DEPS ...])
function(brontal_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/bench)
  brontal_warnings(${name})
endfunction()

# brontal_test_folder(DEPS ... [LABELS ...] [ENV ...] [BINARIES <name> <dir> ...])
# Called from tests/<folder>/CMakeLists.txt: the .cpp files directly in the
# folder make one executable <folder>_tests, and each subfolder <sub> with
# .cpp files makes <folder>_<sub>_tests. BINARIES names the executables
# instead, for folders that mirror a deeper tree: each pair adds the .cpp
# files below <dir> (relative to the folder) to <name>, except those below a
# deeper <dir> of another pair; a name may take several dirs, and every .cpp
# file of the folder must belong to one.
function(brontal_test_folder)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;LABELS;ENV;BINARIES" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  string(TOLOWER ${folder} folder)
  set(extra)
  if(ARG_TIMEOUT)
    set(extra TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_BINARIES)
    set(names)
    set(dirs)
    set(pairs ${ARG_BINARIES})
    while(pairs)
      list(POP_FRONT pairs name dir)
      if(NOT dir)
        message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: BINARIES ${name} has no folder")
      endif()
      list(APPEND names ${name})
      list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
    endwhile()
    set(claimed)
    list(LENGTH names count)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      list(GET names ${i} name)
      list(GET dirs ${i} dir)
      file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
      foreach(other IN LISTS dirs)
        string(FIND "${other}" "${dir}/" at)
        if(at EQUAL 0)
          set(kept)
          foreach(src IN LISTS srcs)
            string(FIND "${src}" "${other}/" in)
            if(NOT in EQUAL 0)
              list(APPEND kept ${src})
            endif()
          endforeach()
          set(srcs ${kept})
        endif()
      endforeach()
      list(APPEND srcs_${name} ${srcs})
      list(APPEND claimed ${srcs})
    endforeach()
    file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(REMOVE_ITEM all ${claimed})
    if(all)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: in no test executable: ${all}")
    endif()
    list(REMOVE_DUPLICATES names)
    foreach(name IN LISTS names)
      brontal_test(${name} SOURCES ${srcs_${name}} DEPS ${ARG_DEPS} LABELS ${ARG_LABELS} ENV ${ARG_ENV} ${extra})
    endforeach()
    return()
  endif()
  file(GLOB top CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(top)
    brontal_test(${folder}_tests SOURCES ${top} DEPS ${ARG_DEPS} LABELS ${ARG_LABELS} ENV ${ARG_ENV} ${extra})
  endif()
  file(GLOB subs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(sub IN LISTS subs)
    if(IS_DIRECTORY ${sub})
      file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${sub}/*.cpp)
      if(srcs)
        get_filename_component(subname ${sub} NAME)
        string(TOLOWER ${subname} subname)
        brontal_test(${folder}_${subname}_tests SOURCES ${srcs} DEPS ${ARG_DEPS} LABELS ${ARG_LABELS} ENV ${ARG_ENV} ${extra})
      endif()
    endif()
  endforeach()
endfunction()

# brontal_bench_folder(DEPS ...)
# Called from bench/<folder>/CMakeLists.txt: each .cpp file is one program
# bench_<folder>_<file>.
function(brontal_bench_folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  string(TOLOWER ${folder} folder)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(f IN LISTS files)
    get_filename_component(stem ${f} NAME_WE)
    brontal_bench(bench_${folder}_${stem} SOURCES ${f} DEPS ${ARG_DEPS})
  endforeach()
endfunction()

# brontal_glob_sources(out dir)
# All .cpp files below dir, except per-ISA sources (*.isa.cpp), which go
# through brontal_isa_sources.
function(brontal_glob_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.S)
  list(FILTER all EXCLUDE REGEX "\\.isa\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()
function(brontal_glob_isa_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.isa.cpp)
  set(${out} ${all} PARENT_SCOPE)
endfunction()
