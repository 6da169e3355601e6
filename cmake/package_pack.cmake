# Run by cpack after it has made an archive: packs the staged tree again
# with its entries sorted by name, owned by root and timed as the staged
# files are (see package_files.cmake), so that the archive depends on
# nothing but the sources. A .deb is already written that way.
if(CPACK_GENERATOR STREQUAL "DEB")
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
