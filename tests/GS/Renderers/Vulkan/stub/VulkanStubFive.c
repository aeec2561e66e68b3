/* Exports every module-level Vulkan function but vkEnumerateInstanceVersion. */
int vkCreateInstance(void) { return -3; }
void* vkGetInstanceProcAddr(void) { return 0; }
int vkEnumerateInstanceExtensionProperties(void) { return -3; }
int vkEnumerateInstanceLayerProperties(void) { return -3; }
void vkDestroyInstance(void) {}
