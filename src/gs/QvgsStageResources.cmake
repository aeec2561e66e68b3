# qvgs_stage_resources(target): copies the shader tree into "resources/shaders"
# beside the target's executable, where the GS thread looks for it. The copy
# follows every shader change, not only a relink of the target.
function(qvgs_stage_resources target)
  file(GLOB_RECURSE shader_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/shaders/*)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_shaders.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/shaders ${CMAKE_CURRENT_BINARY_DIR}/resources/shaders
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${shader_files}
    VERBATIM)
  add_custom_target(${target}_shaders DEPENDS ${stamp})
  add_dependencies(${target} ${target}_shaders)
endfunction()
