# Include roots per layer. Sources include each other by their path from the
# repository's root ("engine/core/MMObj.h"); a target does not get that root,
# but a folder of its own in the build tree holding links to the folders it
# may use. An include that goes against the layers (the engine reaching into
# the display, a plug-in into the engine) then fails to build, naming the
# file. Layers go one way:
#   platform -> engine -> display -> player -> app and tools
# with the remote control (remote/) beside the engine, seen from the player up
# and the plug-ins see only the shared interface folder (plugins/abi), their
# own folder, and what is named for them.
set(CUEWELL_LAYER_platform platform)
set(CUEWELL_LAYER_engine ${CUEWELL_LAYER_platform} engine plugins/abi)
set(CUEWELL_LAYER_display ${CUEWELL_LAYER_engine} display)
set(CUEWELL_LAYER_remote ${CUEWELL_LAYER_platform} remote)
set(CUEWELL_LAYER_player ${CUEWELL_LAYER_display} remote player)
set(CUEWELL_LAYER_app ${CUEWELL_LAYER_player} app)
set(CUEWELL_LAYER_tools ${CUEWELL_LAYER_player} tools)

# cuewell_include_root(TARGET FOLDER...): TARGET includes from FOLDERs only.
function(cuewell_include_root target)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${target})
  foreach(folder ${ARGN})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT IS_SYMLINK ${root}/${folder})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} PRIVATE ${root})
endfunction()

# cuewell_layer(TARGET LAYER): TARGET belongs to LAYER and sees what lies
# below it.
function(cuewell_layer target layer)
  cuewell_include_root(${target} ${CUEWELL_LAYER_${layer}})
endfunction()
