# A Vulkan loader stand-in that exports five of the six module functions.
add_library(vulkan_stub_five SHARED ${CMAKE_CURRENT_LIST_DIR}/VulkanStubFive.c)
brontal_warnings(vulkan_stub_five)
set_target_properties(vulkan_stub_five PROPERTIES OUTPUT_NAME vulkan_stub_five)
add_dependencies(gs_vulkan_tests vulkan_stub_five)
target_compile_definitions(gs_vulkan_tests PRIVATE VULKAN_STUB_FIVE_PATH="$<TARGET_FILE:vulkan_stub_five>")
