# Run by cpack on the staged tree of each package before it is packed.
#
# Every file and directory gets the time of the last commit
# (SOURCE_DATE_EPOCH; when unset, from the file SOURCE_DATE_EPOCH of a
# source release, else from git) and a mode that does not depend on the
# builder's umask (directories and executables 0755, other files 0644), so
# that the same sources give the same archives and packages byte for byte.
#
# A .deb also gets what Debian asks of a package: the license as
# usr/share/doc/<package>/copyright in the machine-readable format (with the
# notice of the C library a static executable holds), a changelog.Debian.gz,
# NEWS as the upstream changelog.gz, the guide and manual pages compressed
# with gzip -9n (the other names links to the compressed page), and
# overrides for what lintian reports that holds by design (the executable
# is static, to run on any distribution; the packages are not uploaded to
# Debian).
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$" AND EXISTS "${CPACK_ZORP_SOURCE_DIR}/SOURCE_DATE_EPOCH")
  file(STRINGS "${CPACK_ZORP_SOURCE_DIR}/SOURCE_DATE_EPOCH" epoch LIMIT_COUNT 1)
  if(epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  execute_process(COMMAND git -C "${CPACK_ZORP_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
endif()

function(gzip9n file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endfunction()

# The staged tree of each package and its name: one tree, or, split into
# components (zorp, libzorp0, libzorp-dev; see CMakeLists.txt), one
# directory per component.
set(packages "")
if(CPACK_DEB_COMPONENT_INSTALL)
  foreach(comp IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER "${comp}" c)
    list(APPEND packages "${comp}=${CPACK_DEBIAN_${c}_PACKAGE_NAME}")
  endforeach()
else()
  set(packages ".=${CPACK_PACKAGE_NAME}")
endif()

function(debian_files dir name)
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${dir}")
  set(doc "${root}/usr/share/doc/${name}")
  set(man "${root}/usr/share/man/man1")
  if(EXISTS "${man}/zorp.1")
    gzip9n("${man}/zorp.1")
    foreach(alias zorpo zorpa)
      file(REMOVE "${man}/${alias}.1")
      file(CREATE_LINK zorp.1.gz "${man}/${alias}.1.gz" SYMBOLIC)
    endforeach()
  endif()

  # The license text, each line indented by one space and an empty line
  # written as " .".
  file(STRINGS "${CPACK_ZORP_SOURCE_DIR}/LICENSE" lines)
  set(text "")
  set(started OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^Permission")
      set(started ON)
    endif()
    if(started)
      if(line STREQUAL "")
        string(APPEND text " .\n")
      else()
        string(APPEND text " ${line}\n")
      endif()
    endif()
  endforeach()
  # A static executable holds its C library: its copyright and license
  # too (the LGPL's text is in Debian's common licenses).
  set(libc "")
  set(lgpl "")
  if(CPACK_ZORP_STATIC_LIBC STREQUAL "musl" AND EXISTS "${root}/usr/bin/zorp")
    set(libc "
Files: usr/bin/zorp
Copyright: 2026 The zorp developers
           2005-2020 Rich Felker, et al. (musl, the C library linked in)
License: Expat
")
  elseif(CPACK_ZORP_STATIC_LIBC STREQUAL "glibc" AND EXISTS "${root}/usr/bin/zorp")
    set(libc "
Files: usr/bin/zorp
Copyright: 2026 The zorp developers
           1991-2022 Free Software Foundation, Inc. (the GNU C Library, linked in)
License: Expat and LGPL-2.1+
Comment: The GNU C Library's source code is Debian's source package glibc.
")
    set(lgpl "
License: LGPL-2.1+
 The GNU C Library is free software; you can redistribute it and/or
 modify it under the terms of the GNU Lesser General Public License as
 published by the Free Software Foundation; either version 2.1 of the
 License, or (at your option) any later version.
 .
 On Debian systems, the complete text of the GNU Lesser General Public
 License version 2.1 can be found in /usr/share/common-licenses/LGPL-2.1.
")
  endif()
  file(WRITE "${doc}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: zorp

Files: *
Copyright: 2026 The zorp developers
License: Expat
${libc}
License: Expat
${text}${lgpl}")
  file(REMOVE "${doc}/LICENSE" "${doc}/LGPL-2.1" "${doc}/NOTICE.${CPACK_ZORP_STATIC_LIBC}")

  # The upstream changelog, in every package; the guide compressed.
  file(REMOVE "${doc}/NEWS")
  configure_file("${CPACK_ZORP_SOURCE_DIR}/NEWS" "${doc}/changelog" COPYONLY)
  gzip9n("${doc}/changelog")
  if(EXISTS "${doc}/README.md")
    gzip9n("${doc}/README.md")
  endif()

  # The source package is zorp for all three.
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE "${doc}/changelog.Debian"
"zorp (${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
  gzip9n("${doc}/changelog.Debian")

  # What lintian reports that holds by design, each with its reason.
  set(overrides "# Built and shipped by zorp's developers, not uploaded to Debian: there is
# no bug (ITP) for the first changelog entry to close.
${name}: initial-upload-closes-no-bugs\n")
  if(CPACK_ZORP_STATIC AND EXISTS "${root}/usr/bin/zorp")
    if(CPACK_ZORP_STATIC_PIE)
      string(APPEND overrides "# zorp is static-pie, to run on any distribution and load at a random
# address: position-independent with no interpreter, which lintian takes
# for a shared library.
${name}: shared-library-lacks-prerequisites [usr/bin/zorp]\n")
    else()
      string(APPEND overrides "# zorp is static, to run on any distribution.
${name}: statically-linked-binary [usr/bin/zorp]\n")
    endif()
  endif()
  file(WRITE "${root}/usr/share/lintian/overrides/${name}" "${overrides}")
endfunction()

if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(p IN LISTS packages)
    string(REGEX MATCH "^([^=]*)=(.*)$" _ "${p}")
    debian_files("${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  endforeach()
endif()

# The ELF files without the .comment sections that the C library's and the
# compiler's start files bring (zorp's own objects have none: -fno-ident).
if(CPACK_ZORP_OBJCOPY)
  file(GLOB_RECURSE elves "${root}/*")
  list(FILTER elves INCLUDE REGEX "/(bin/zorp|libzorp\\.so\\.[0-9.]+|libzorp\\.a)$")
  foreach(f IN LISTS elves)
    if(NOT IS_SYMLINK "${f}" AND NOT IS_DIRECTORY "${f}")
      execute_process(COMMAND "${CPACK_ZORP_OBJCOPY}" --remove-section=.comment "${f}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "could not take .comment out of ${f}")
      endif()
    endif()
  endforeach()
endif()

execute_process(COMMAND chmod -R u=rwX,go=rX "${root}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not set the modes of the staged files")
endif()
if("$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  file(GLOB_RECURSE all LIST_DIRECTORIES true "${root}/*")
  execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${all} "${root}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not set the times of the staged files")
  endif()
endif()
