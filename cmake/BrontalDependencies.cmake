# Every third-party dependency, as imported targets named dep::<name>.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(fmt REQUIRED)

function(brontal_pkg name module)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  add_library(dep::${name} ALIAS PkgConfig::${name})
endfunction()

brontal_pkg(sdl2 sdl2)
brontal_pkg(avcodec libavcodec)
brontal_pkg(avutil libavutil)
brontal_pkg(swscale libswscale)
brontal_pkg(zstd libzstd)
brontal_pkg(webp libwebp)
brontal_pkg(xxhash libxxhash)
brontal_pkg(lzma liblzma)
brontal_pkg(cpuinfo libcpuinfo)
brontal_pkg(vulkan vulkan)

# shaderc, linked statically: Debian's libshaderc.so.1 does not load (it misses
# a SPIRV-Tools symbol) and libshaderc_static.a lacks its utility library. The
# combined archive still needs glslang's and SPIRV-Tools' own archives after it.
find_library(SHADERC_COMBINED_LIBRARY libshaderc_combined.a REQUIRED)
find_path(SHADERC_INCLUDE_DIR shaderc/shaderc.h REQUIRED)
add_library(dep_shaderc INTERFACE)
target_include_directories(dep_shaderc SYSTEM INTERFACE ${SHADERC_INCLUDE_DIR})
target_link_libraries(dep_shaderc INTERFACE ${SHADERC_COMBINED_LIBRARY}
  glslang SPIRV MachineIndependent OSDependent GenericCodeGen OGLCompiler HLSL glslang-default-resource-limits
  SPIRV-Tools-opt SPIRV-Tools Threads::Threads)
add_library(dep::shaderc ALIAS dep_shaderc)

add_library(dep::png ALIAS PNG::PNG)
add_library(dep::jpeg ALIAS JPEG::JPEG)
add_library(dep::zlib ALIAS ZLIB::ZLIB)
add_library(dep::fmt ALIAS fmt::fmt)

# Xbyak and fast_float are header-only.
find_path(XBYAK_INCLUDE_DIR xbyak/xbyak.h REQUIRED)
add_library(dep_xbyak INTERFACE)
target_include_directories(dep_xbyak SYSTEM INTERFACE ${XBYAK_INCLUDE_DIR})
add_library(dep::xbyak ALIAS dep_xbyak)
find_path(FAST_FLOAT_INCLUDE_DIR fast_float/fast_float.h REQUIRED)
add_library(dep_fast_float INTERFACE)
target_include_directories(dep_fast_float SYSTEM INTERFACE ${FAST_FLOAT_INCLUDE_DIR})
add_library(dep::fast_float ALIAS dep_fast_float)

# Dear ImGui: the library from the package, its SDL2 and SDL_Renderer backends
# compiled from the sources the package ships as documentation.
find_path(IMGUI_INCLUDE_DIR imgui.h PATH_SUFFIXES imgui REQUIRED)
find_library(IMGUI_LIBRARY imgui REQUIRED)
# Debian's static libimgui leaves the stb font and rectangle packers to libstb.
find_library(STB_LIBRARY stb REQUIRED)
find_path(IMGUI_BACKENDS_DIR imgui_impl_sdl.cpp
  PATHS /usr/share/doc/libimgui-dev/examples/backends /usr/share/imgui/backends
  PATH_SUFFIXES backends NO_DEFAULT_PATH)
add_library(dep_imgui INTERFACE)
target_include_directories(dep_imgui SYSTEM INTERFACE ${IMGUI_INCLUDE_DIR})
target_link_libraries(dep_imgui INTERFACE ${IMGUI_LIBRARY} ${STB_LIBRARY})
add_library(dep::imgui ALIAS dep_imgui)
if(IMGUI_BACKENDS_DIR)
  add_library(imgui_backends STATIC EXCLUDE_FROM_ALL
    ${IMGUI_BACKENDS_DIR}/imgui_impl_sdl.cpp
    ${IMGUI_BACKENDS_DIR}/imgui_impl_sdlrenderer.cpp)
  target_include_directories(imgui_backends SYSTEM PUBLIC ${IMGUI_BACKENDS_DIR} ${IMGUI_INCLUDE_DIR}/backends)
  target_link_libraries(imgui_backends PUBLIC dep::imgui dep::sdl2)
  add_library(dep::imgui_backends ALIAS imgui_backends)
endif()

if(BRONTAL_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(BRONTAL_BENCH)
  find_package(benchmark REQUIRED)
endif()
