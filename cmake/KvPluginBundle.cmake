# kv_plugin_bundle(<target>
#   BUNDLE <folder, e.g. KVaneAVPluginGIPS.bundle> EXECUTABLE <name> IDENTIFIER <bundle id> VERSION <text>
#   LIBS ...           what the module is made of, the object library with the NP_* exports first
#   [RESOURCES ...]    files copied into Contents/Resources
#   [FRAMEWORKS ...])  shared libraries of ours the module needs, copied into Contents/Frameworks
# A plug-in bundle as browsers and the bridge find it, in build/bin:
#   <bundle>/Contents/MacOS/<executable>, <bundle>/Contents/Info.plist, <bundle>/Contents/Resources/.
# Only the NP_* entry points are exported (a version script: the static libraries inside are not
# built hidden), every symbol must be resolved at link time, and nothing is bound as a unique global,
# so that a host's dlclose really unmaps the module. A bundle runs wherever it is copied to: the
# module finds the libraries of ours it needs in its own Contents/Frameworks, never in the build tree.
set(KV_PLUGIN_BUNDLE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(kv_plugin_bundle target)
  cmake_parse_arguments(A "" "BUNDLE;EXECUTABLE;IDENTIFIER;VERSION" "LIBS;RESOURCES;FRAMEWORKS" ${ARGN})
  set(contents ${CMAKE_BINARY_DIR}/bin/${A_BUNDLE}/Contents)
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}_module.cpp)
  file(WRITE ${stub}.in "// The module's code comes from its libraries.\n")
  configure_file(${stub}.in ${stub} COPYONLY)
  add_library(${target} MODULE ${stub})
  target_link_libraries(${target} PRIVATE ${A_LIBS})
  target_compile_options(${target} PRIVATE ${KV_MODULE_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE ${KV_MODULE_LINK_OPTIONS}
    -Wl,--version-script=${KV_PLUGIN_BUNDLE_DIR}/PluginExports.map)
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME ${A_EXECUTABLE}
    LIBRARY_OUTPUT_DIRECTORY ${contents}/MacOS
    LINK_DEPENDS ${KV_PLUGIN_BUNDLE_DIR}/PluginExports.map
    BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/../Frameworks")
  set(copies)
  foreach(library IN LISTS A_FRAMEWORKS)
    # The name the loader looks for (an output may not name a target through an expression).
    get_target_property(soversion ${library} SOVERSION)
    set(copy ${contents}/Frameworks/lib${library}.so.${soversion})
    add_custom_command(OUTPUT ${copy}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${contents}/Frameworks
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_SONAME_FILE:${library}> ${copy}
      DEPENDS ${library} $<TARGET_SONAME_FILE:${library}>)
    list(APPEND copies ${copy})
  endforeach()
  if(copies)
    add_custom_target(${target}_frameworks DEPENDS ${copies})
    add_dependencies(${target} ${target}_frameworks)
  endif()

  set(KV_BUNDLE_EXECUTABLE ${A_EXECUTABLE})
  set(KV_BUNDLE_IDENTIFIER ${A_IDENTIFIER})
  set(KV_BUNDLE_VERSION ${A_VERSION})
  configure_file(${KV_PLUGIN_BUNDLE_DIR}/BundleInfo.plist.in ${contents}/Info.plist @ONLY)
  file(MAKE_DIRECTORY ${contents}/Resources)
  foreach(resource IN LISTS A_RESOURCES)
    get_filename_component(name ${resource} NAME)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${resource} ${contents}/Resources/${name})
  endforeach()
endfunction()
