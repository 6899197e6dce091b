# A self-contained rsimg: one executable holding the host kit, the runtime,
# the codec layer and the plug-in, built from static variants of those
# targets, with the C++ runtime linked in. A process then maps rsimg and the C
# libraries only (libc, libm, zlib, ISA-L), which saves the loader's work on
# five of our libraries and libstdc++ at every start; the codec libraries are
# still loaded on first use. The shared libraries are built and installed as
# before, for other hosts.
#
# rsimg --plugin PATH still loads a plug-in file. Such a plug-in links the
# runtime's shared library; rsimg exports the runtime's entry points (the
# dynamic symbols of libhostlib40, nothing else), so the loaded plug-in binds
# to rsimg's own copy and status texts and allocations stay in one runtime.

# rs_static_variant(<target> <new> [<regex>]): a static library of the
# objects <target> was built from (no second compile: they are position
# independent already), linked as <target> is, each of our shared libraries
# among its link libraries replaced by its static variant. Objects whose path
# matches <regex> are left out.
set(RS_STATIC_VARIANT_MAP hostlib40 rsframework pixcore40 rsformats_core rshostkit)
function(rs_static_variant target new)
  set(objects $<TARGET_OBJECTS:${target}>)
  if(ARGC GREATER 2)
    set(objects $<FILTER:${objects},EXCLUDE,${ARGV2}>)
  endif()
  # Objects of other targets given as sources (the 12-bit JPEG coder) are
  # not among $<TARGET_OBJECTS>.
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    if(src MATCHES "^\\$<TARGET_OBJECTS:")
      list(APPEND objects "${src}")
    endif()
  endforeach()
  add_library(${new} STATIC ${objects})
  set_target_properties(${new} PROPERTIES LINKER_LANGUAGE CXX)
  foreach(prop INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS)
    get_target_property(value ${target} ${prop})
    if(value)
      set_property(TARGET ${new} PROPERTY ${prop} "${value}")
    endif()
  endforeach()
  # Linked as the original is; a static library passes its private
  # libraries on to what links it.
  foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(libs ${target} ${prop})
    if(NOT libs)
      continue()
    endif()
    set(mapped)
    foreach(lib IN LISTS libs)
      foreach(ours IN LISTS RS_STATIC_VARIANT_MAP)
        if(lib STREQUAL ours)
          set(lib ${ours}_static)
        elseif(lib STREQUAL "$<LINK_ONLY:${ours}>")
          set(lib "$<LINK_ONLY:${ours}_static>")
        endif()
      endforeach()
      list(APPEND mapped "${lib}")
    endforeach()
    if(prop STREQUAL "LINK_LIBRARIES")
      target_link_libraries(${new} PRIVATE ${mapped})
    else()
      set_property(TARGET ${new} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${mapped})
    endif()
  endforeach()
endfunction()

rs_static_variant(hostlib40 hostlib40_static)
rs_static_variant(pixcore40 pixcore40_static)
rs_static_variant(rsframework rsframework_static)
rs_static_variant(rsformats_core rsformats_core_static)
rs_static_variant(rshostkit rshostkit_static "/plugin\\.cpp\\.o$")
rs_static_variant(rsimg_cli rsimg_cli_static)
# The kit's default plug-in is the one linked in: the one source compiled
# again, with the kit's settings and RS_BUILTIN_PLUGIN.
add_library(rshostkit_builtin_plugin OBJECT ${CMAKE_SOURCE_DIR}/hostkit/plugin.cpp)
foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
  get_target_property(value rshostkit ${prop})
  if(value)
    set_property(TARGET rshostkit_builtin_plugin PROPERTY ${prop} "${value}")
  endif()
endforeach()
target_link_libraries(rshostkit_builtin_plugin PRIVATE rs_warnings)
target_compile_definitions(rshostkit_builtin_plugin PRIVATE RS_BUILTIN_PLUGIN)
target_link_libraries(rshostkit_static PRIVATE rshostkit_builtin_plugin rsformats_core_static)

# The runtime's exports, as the shared runtime gives them.
set(RS_RUNTIME_DYNAMIC_LIST ${CMAKE_BINARY_DIR}/cmake/hostlib40.dynamic-list)
add_custom_command(OUTPUT ${RS_RUNTIME_DYNAMIC_LIST}
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:hostlib40>
          -DOUTPUT=${RS_RUNTIME_DYNAMIC_LIST} -P ${CMAKE_SOURCE_DIR}/cmake/dynamic-list.cmake
  DEPENDS hostlib40 ${CMAKE_SOURCE_DIR}/cmake/dynamic-list.cmake
  COMMENT "Listing the runtime's exports for rsimg")
add_custom_target(rs_runtime_dynamic_list DEPENDS ${RS_RUNTIME_DYNAMIC_LIST})

target_link_libraries(rsimg PRIVATE rsimg_cli_static rshostkit_static)
add_dependencies(rsimg rs_runtime_dynamic_list)
target_link_options(rsimg PRIVATE -static-libstdc++ -static-libgcc "LINKER:-O1,--gc-sections"
                    "LINKER:--dynamic-list=${RS_RUNTIME_DYNAMIC_LIST}")
set_property(TARGET rsimg APPEND PROPERTY LINK_DEPENDS ${RS_RUNTIME_DYNAMIC_LIST})
