# qvgs_stage_resources(target): copies the shader tree into "resources/shaders"
# beside the target's executable, where the GS thread looks for it.
function(qvgs_stage_resources target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/shaders $<TARGET_FILE_DIR:${target}>/resources/shaders
    VERBATIM)
endfunction()
