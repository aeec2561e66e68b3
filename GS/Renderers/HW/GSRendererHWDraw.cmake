# Added to the hardware renderer's library: the renderer object, its GS-state
# emulation, the software-primitive path and the per-level vertex-trace
# finders.
set(_hw_dir ${CMAKE_CURRENT_LIST_DIR})
set(GS_HW_DRAW_SOURCES
  ${_hw_dir}/GSHwHack.cpp
  ${_hw_dir}/GSRendererHW.cpp
  ${_hw_dir}/GSRendererHWAlphaTest.cpp
  ${_hw_dir}/GSRendererHWBlend.cpp
  ${_hw_dir}/GSRendererHWClear.cpp
  ${_hw_dir}/GSRendererHWDate.cpp
  ${_hw_dir}/GSRendererHWDepth.cpp
  ${_hw_dir}/GSRendererHWDraw.cpp
  ${_hw_dir}/GSRendererHWDump.cpp
  ${_hw_dir}/GSRendererHWHle.cpp
  ${_hw_dir}/GSRendererHWOutput.cpp
  ${_hw_dir}/GSRendererHWPredicates.cpp
  ${_hw_dir}/GSRendererHWRewrite.cpp
  ${_hw_dir}/GSRendererHWShuffle.cpp
  ${_hw_dir}/GSRendererHWSpecial.cpp
  ${_hw_dir}/GSRendererHWTargetSize.cpp
  ${_hw_dir}/GSRendererHWTexture.cpp
  ${_hw_dir}/GSRendererHWVertex.cpp)
set(GS_HW_DRAW_ISA_SOURCES
  ${_hw_dir}/GSRendererHWSwPrim.isa.cpp
  ${_hw_dir}/GSVertexTraceFMM.isa.cpp)
target_sources(GSRendererHW PRIVATE ${GS_HW_DRAW_SOURCES})
brontal_isa_sources(GSRendererHW SOURCES ${GS_HW_DRAW_ISA_SOURCES} DEPS common dep::fmt dep::xbyak)
foreach(level IN LISTS BRONTAL_ISA_LEVELS)
  target_compile_definitions(GSRendererHW_${level} PRIVATE XBYAK_NO_EXCEPTION)
endforeach()
# The software-primitive path draws with the software renderer's pipeline.
target_link_libraries(GSRendererHW PUBLIC GSRendererSW)
# Scalar references in the tests must round exactly as the vector code does.
foreach(level IN LISTS BRONTAL_ISA_LEVELS)
  target_compile_options(GSRendererHW_${level} PRIVATE -ffp-contract=off)
endforeach()
# GSCreateRenderer makes this renderer for the GPU renderer types.
target_link_libraries(GSRendererCommon PUBLIC GSRendererHW)
# The draw-road benchmark plays the software renderer's fixture streams, which
# live with the tests; its target exists once the benchmarks are declared.
function(_gs_hw_draw_link_bench)
  if(TARGET bench_gs_HwDrawRoadBench)
    target_link_libraries(bench_gs_HwDrawRoadBench PRIVATE GSRendererHW runtime GTest::gtest)
    target_include_directories(bench_gs_HwDrawRoadBench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _gs_hw_draw_link_bench)
