# SPDX-License-Identifier: LGPL-2.1-or-later
# CPack post-build script: marks the plugin's package "Multi-Arch: same", so that several
# architectures' plugins install side by side (as Debian's libasound2-plugins do). CPack has
# no setting for the field, so the built package is opened, given it, and built again.
foreach(deb ${CPACK_PACKAGE_FILES})
  get_filename_component(file ${deb} NAME)
  if(NOT file MATCHES "^libasound2-plugin-mux_")
    continue()
  endif()
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/multiarch-tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  if(NOT control MATCHES "\nMulti-Arch:")
    string(STRIP "${control}" control)
    file(WRITE ${tree}/DEBIAN/control "${control}\nMulti-Arch: same\n")
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
