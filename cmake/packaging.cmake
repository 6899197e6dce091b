# The Debian package: `cpack -G DEB` in a build directory (./run package does
# it in the release build). One package, rsformats, holds everything the
# install rules put down: the libraries, rsimg, headers, the CMake and
# pkg-config files, the man page and the completion.
set(RS_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/rsformats")

# The licence of the package as a whole follows the decoders built in.
if(RS_WITH_JBIG2DEC)
  set(RS_PACKAGE_LICENSE "AGPL-3+")
  set(RS_PACKAGE_LICENSE_NOTE "The package may be redistributed and modified under the terms of the GNU
 Affero General Public License as published by the Free Software Foundation,
 version 3 or any later version. It comes with no warranty.
 .
 Debian's /usr/share/common-licenses has no copy of that licence; its full
 text is in /usr/share/doc/libjbig2dec0/copyright (jbig2dec's package, which
 this one depends on) and at https://www.gnu.org/licenses/agpl-3.0.txt.")
elseif(RS_WITH_JBIGKIT)
  set(RS_PACKAGE_LICENSE "GPL-2+")
  set(RS_PACKAGE_LICENSE_NOTE "The package may be redistributed and modified under the terms of the GNU
 General Public License as published by the Free Software Foundation,
 version 2 or any later version. It comes with no warranty.
 .
 On Debian systems the full text of that licence is in
 /usr/share/common-licenses/GPL-2.")
else()
  set(RS_PACKAGE_LICENSE "other")
  set(RS_PACKAGE_LICENSE_NOTE "Built without jbigkit and jbig2dec, the package carries no GPL or AGPL
 code; it is under the terms of the rsformats developers.")
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright
  @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${RS_DOC_DIR})

set(CPACK_PACKAGE_NAME "rsformats")
set(CPACK_PACKAGE_VENDOR "rsformats developers")
set(CPACK_PACKAGE_CONTACT "rsformats developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "image-format plug-in library, its host kit and the rsimg tool")
set(CPACK_PACKAGE_DESCRIPTION
  "librsformats is an image-format plug-in that hosts load at run time to read
and write fifteen raster formats (PNG, GIF, ICO, PBM, PGM, PPM, JBIG, JBIG2,
JPEG 2000, JPEG, WBMP, JNG, PCX, DCX and TGA). The package holds the plug-in,
its host runtime and codec libraries, the host kit (a C++ library that loads
the plug-in and decodes and writes pages in a few calls) with its headers,
CMake and pkg-config files, and rsimg, the command-line host.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "rsformats developers")
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies from the libraries the binaries link (dpkg-shlibdeps); the
# package's own libraries are found in the staged tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux/usr/${CMAKE_INSTALL_LIBDIR}")
# The codec libraries the codec layer loads on first use (RS_LAZY_CODECS) are
# not linked, so dpkg-shlibdeps does not see them: they are declared here, as
# the shlibs entries of the installed packages that hold them give them.
find_program(RS_DPKG_QUERY dpkg-query)
set(RS_LAZY_DEPENDS)
foreach(file IN LISTS RS_LAZY_LIBRARY_FILES)
  if(NOT RS_DPKG_QUERY)
    break()
  endif()
  execute_process(COMMAND ${RS_DPKG_QUERY} -S ${file} OUTPUT_VARIABLE owner RESULT_VARIABLE rc
                  ERROR_QUIET)
  # A package of the essential set (zlib1g) lists its files under /lib,
  # which a merged /usr reaches as /usr/lib.
  if(NOT rc EQUAL 0 AND file MATCHES "^/usr(/lib/.*)$")
    execute_process(COMMAND ${RS_DPKG_QUERY} -S ${CMAKE_MATCH_1} OUTPUT_VARIABLE owner
                    RESULT_VARIABLE rc ERROR_QUIET)
  endif()
  if(NOT rc EQUAL 0 OR NOT owner MATCHES "^([^:, ]+)(:[^:, ]+)?: ")
    message(WARNING "The package holding ${file} is not known; the Debian package will not "
                    "declare it")
    continue()
  endif()
  set(pkg ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
  set(dep ${CMAKE_MATCH_1})
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file} OUTPUT_VARIABLE dump ERROR_QUIET)
  execute_process(COMMAND ${RS_DPKG_QUERY} --control-path ${pkg} shlibs
                  OUTPUT_VARIABLE shlibs OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(dump MATCHES "SONAME +([^ \n]+)\.so\.([^ \n]+)" AND shlibs AND EXISTS "${shlibs}")
    set(name ${CMAKE_MATCH_1})
    set(version ${CMAKE_MATCH_2})
    file(STRINGS ${shlibs} lines REGEX "^${name} ${version} ")
    if(lines)
      list(GET lines 0 line)
      string(REGEX REPLACE "^${name} ${version} +" "" dep "${line}")
    endif()
  endif()
  list(APPEND RS_LAZY_DEPENDS "${dep}")
endforeach()
if(RS_LAZY_DEPENDS)
  list(JOIN RS_LAZY_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()
# A shlibs file for packages built against these libraries, and the
# ldconfig trigger that comes with it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

include(CPack)
