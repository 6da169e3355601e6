# Run by cpack after it has made an archive: packs the staged tree again
# with its entries sorted by name, owned by root and timed as the staged
# files are (see package_files.cmake), so that the archive depends on
# nothing but the sources. A .deb is already written that way.
#
# Every .deb is unpacked and packed again by dpkg-deb, owned by root, with
# times no later than SOURCE_DATE_EPOCH, so that its data has the entry
# "./" as dpkg-deb writes it, and an Installed-Size computed as dpkg's own
# tools compute it: cpack counts a symbolic link as a copy of what it
# points to. The library packages (CPACK_ZORP_MULTIARCH_SAME) are completed
# with what cpack does not write: the field Multi-Arch: same, their own
# summary (CPACK_ZORP_SUMMARY_<package>), a symbols file listing what each
# shared library exports, and, in place of cpack's postinst and postrm that
# run ldconfig, the ldconfig trigger that Debian's libraries use.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(name "${deb}" NAME)
    string(REGEX REPLACE "_.*" "" name "${name}")
    set(d "${CPACK_TOPLEVEL_DIRECTORY}/repack/${name}")
    file(REMOVE_RECURSE "${d}")
    file(MAKE_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}/repack")
    run(dpkg-deb -R "${deb}" "${d}")
    set(ctl "${d}/DEBIAN")
    file(READ "${ctl}/control" control)
    # Installed-Size as dpkg-gencontrol counts it: the size of each file and
    # symbolic link in KiB, rounded up, and 1 for each other entry (the
    # directories, the top one among them).
    file(GLOB_RECURSE entries LIST_DIRECTORIES true "${d}/*")
    list(FILTER entries EXCLUDE REGEX "^${d}/DEBIAN(/|$)")
    set(kib 1)
    foreach(e IN LISTS entries)
      if(IS_SYMLINK "${e}")
        file(READ_SYMLINK "${e}" target)
        string(LENGTH "${target}" size)
      elseif(IS_DIRECTORY "${e}")
        math(EXPR kib "${kib} + 1")
        continue()
      else()
        file(SIZE "${e}" size)
      endif()
      math(EXPR kib "${kib} + (${size} + 1023) / 1024")
    endforeach()
    string(REGEX REPLACE "\nInstalled-Size: [0-9]*" "\nInstalled-Size: ${kib}" control "${control}")
    list(FIND CPACK_ZORP_MULTIARCH_SAME "${name}" i)
    if(i GREATER_EQUAL 0)
      string(REGEX REPLACE "\nDescription: [^\n]*" "\nMulti-Arch: same\nDescription: ${CPACK_ZORP_SUMMARY_${name}}"
        control "${control}")
    endif()
    file(WRITE "${ctl}/control" "${control}")

    set(symbols "")
    set(libs "")
    if(i GREATER_EQUAL 0)
      file(GLOB libs "${d}/usr/lib/*/lib*.so.*" "${d}/usr/lib/lib*.so.*")
    endif()
    foreach(lib IN LISTS libs)
      if(IS_SYMLINK "${lib}")
        continue()
      endif()
      run(readelf -d "${lib}")
      if(NOT out MATCHES "Library soname: \\[([^]]*)\\]")
        continue()
      endif()
      string(APPEND symbols "${CMAKE_MATCH_1} ${name} #MINVER#\n* Build-Depends-Package: ${CPACK_DEBIAN_DEV_PACKAGE_NAME}\n")
      run(nm -D --defined-only --format=posix "${lib}")
      string(REGEX MATCHALL "(^|\n)[^ \n]+ [TDBRVW]" syms "${out}")
      list(TRANSFORM syms REPLACE "^\n?([^ ]+) .*" " \\1@Base ${CPACK_PACKAGE_VERSION}")
      list(SORT syms)
      list(JOIN syms "\n" syms)
      string(APPEND symbols "${syms}\n")
    endforeach()
    if(symbols)
      file(WRITE "${ctl}/symbols" "${symbols}")
      file(REMOVE "${ctl}/postinst" "${ctl}/postrm")
      file(WRITE "${ctl}/triggers" "activate-noawait ldconfig\n")
    endif()
    run(chmod -R u=rwX,go=rX "${d}")
    file(GLOB files "${ctl}/*")
    foreach(f IN LISTS files)
      if(f MATCHES "/(postinst|postrm|preinst|prerm)$")
        file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      else()
        file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      endif()
    endforeach()
    file(REMOVE "${deb}")
    run(dpkg-deb --root-owner-group -Zxz -b "${d}" "${deb}")
  endforeach()
  return()
endif()
get_filename_component(top "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" NAME)
set(out "${CPACK_PACKAGE_FILES}")
file(REMOVE "${out}")
if(CPACK_GENERATOR STREQUAL "TGZ")
  execute_process(
    COMMAND tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
            --mode=go-w -C "${CPACK_TOPLEVEL_DIRECTORY}" -cf - "${top}"
    COMMAND gzip -9n
    OUTPUT_FILE "${out}" RESULT_VARIABLE rc)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  # zip takes the names in the order given; -X leaves out owners and other
  # extra fields; its times are local, so in UTC.
  file(GLOB_RECURSE names LIST_DIRECTORIES true RELATIVE "${CPACK_TOPLEVEL_DIRECTORY}"
    "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
  list(APPEND names "${top}")
  list(SORT names)
  list(JOIN names "\n" list)
  file(WRITE "${CPACK_TOPLEVEL_DIRECTORY}/names" "${list}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC zip -X -9 -q -y -D -@ "${out}"
    WORKING_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}"
    INPUT_FILE "${CPACK_TOPLEVEL_DIRECTORY}/names" RESULT_VARIABLE rc)
else()
  message(FATAL_ERROR "no reproducible packing for ${CPACK_GENERATOR}")
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not pack ${out}")
endif()
