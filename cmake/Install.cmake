# Install rules (`make install`, `cmake --install build`). Layout under the
# prefix: programs in bin/, the run-time plug-ins (the MPEG decoder, the DSP
# plug-in, the codec driver module and the FFmpeg file decoder module) in
# lib/cuewell/, skins in
# share/cuewell/skins/, the desktop entry and the scalable icon in share/.
# The programs also look for their plug-ins relative to themselves
# ($ORIGIN/../lib/cuewell on their run path) and for skins in
# ../share/cuewell/skins, so a staged install (DESTDIR) runs where it lies.
set(CUEWELL_INSTALL_PLUGIN_DIR lib/cuewell)

# The build tree's programs carry that same run path: a build run path that
# CMake pads to the install one's length for rewriting at install is a row of
# empty entries, which the dynamic linker takes for the current folder (every
# start looked for its libraries in the folder it was started from, and a
# file there named like one of them was loaded, or stopped the start).
foreach(program cuewell cuewell-play)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CUEWELL_INSTALL_PLUGIN_DIR}"
                                                BUILD_WITH_INSTALL_RPATH ON)
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()

foreach(plugin mmmpeg32 dsp_enh cuewell_acmcodec cuewell_avfile)
  if(TARGET ${plugin})
    install(TARGETS ${plugin} LIBRARY DESTINATION ${CUEWELL_INSTALL_PLUGIN_DIR})
  endif()
endforeach()

if(TARGET cuewell)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/skins/ DESTINATION share/cuewell/skins
          FILES_MATCHING PATTERN "*.qss")
  install(FILES ${CMAKE_SOURCE_DIR}/data/cuewell.desktop DESTINATION share/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/data/cuewell.svg DESTINATION share/icons/hicolor/scalable/apps)
endif()

# What `make install` builds: the installed targets alone.
add_custom_target(cuewell_installed)
foreach(t cuewell cuewell-play mmmpeg32 dsp_enh cuewell_acmcodec cuewell_skins)
  if(TARGET ${t})
    add_dependencies(cuewell_installed ${t})
  endif()
endforeach()
