# Install rules: the four libraries with their namelinks, rsimg, the public
# headers, a pkg-config file and a CMake package (find_package(rsformats
# CONFIG) gives rsformats::hostkit and rsformats::hostlib40), the man page and
# the bash completion. Everything goes into one package; see
# cmake/packaging.cmake for the Debian one.
include(CMakePackageConfigHelpers)

set(RS_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/rsformats")

# Installed binaries find their libraries relative to themselves, so a
# package or a `cmake --install --prefix DIR` works wherever it lands. The
# libraries look beside themselves; the kit finds the plug-in there too.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH RS_BIN_TO_LIB "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
  file(RELATIVE_PATH RS_BIN_TO_LIB "/prefix/${CMAKE_INSTALL_BINDIR}"
       "/prefix/${CMAKE_INSTALL_LIBDIR}")
endif()
#
# The build tree uses the same runpaths (bin/ and lib/ side by side): a
# runpath CMake rewrites at install time is padded in the build tree with an
# empty entry, which the loader reads as the current directory, so any
# libz.so.1 or libc.so.6 in the directory rsimg runs in would be searched, and
# loaded, first. The runtime needs nothing of ours and has no runpath; the
# other libraries look beside themselves only.
set(RS_RSIMG_RPATH "$ORIGIN/${RS_BIN_TO_LIB}")
if(NOT RS_BIN_TO_LIB STREQUAL "../lib")
  # The build tree's lib/ as well, for the build tree's rsimg.
  list(APPEND RS_RSIMG_RPATH "$ORIGIN/../lib")
endif()
set_target_properties(hostlib40 PROPERTIES INSTALL_RPATH "")
set_target_properties(pixcore40 rsformats rshostkit PROPERTIES INSTALL_RPATH "$ORIGIN")
if(RS_SELF_CONTAINED_RSIMG)
  # rsimg holds our libraries itself; a plug-in given with --plugin finds its
  # own beside it.
  set_target_properties(rsimg PROPERTIES INSTALL_RPATH "")
else()
  set_target_properties(rsimg PROPERTIES INSTALL_RPATH "${RS_RSIMG_RPATH}")
endif()
set_target_properties(hostlib40 pixcore40 rsformats rshostkit rsimg PROPERTIES
  BUILD_WITH_INSTALL_RPATH ON)
# The names the CMake package gives the kit and the runtime.
set_target_properties(rshostkit PROPERTIES EXPORT_NAME hostkit)
set_target_properties(hostlib40 PROPERTIES EXPORT_NAME hostlib40)

# The kit and the runtime are what embedders link; the codec layer and the
# plug-in are installed beside them for the kit to load, not linked by hosts.
install(TARGETS hostlib40 rshostkit EXPORT rsformatsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS pixcore40 rsformats LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS rsimg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# include/rsformats only: framework/ (the codec layer's declarations among
# them) is the plug-in's own and stays out.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/rsformats DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

install(EXPORT rsformatsTargets NAMESPACE rsformats:: FILE rsformatsTargets.cmake
  DESTINATION ${RS_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/rsformatsConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/rsformatsConfig.cmake
  INSTALL_DESTINATION ${RS_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/rsformatsConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/rsformatsConfig.cmake
        ${CMAKE_BINARY_DIR}/cmake/rsformatsConfigVersion.cmake
  DESTINATION ${RS_CMAKE_PACKAGE_DIR})

# pkg-config: paths relative to the .pc file's own directory, so a staged or
# relocated install works without editing it.
set(RS_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(RS_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(RS_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(RS_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH RS_PC_TO_PREFIX "/prefix/${RS_PC_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" RS_PC_TO_PREFIX "${RS_PC_TO_PREFIX}")
  set(RS_PC_PREFIX "\${pcfiledir}/${RS_PC_TO_PREFIX}")
  set(RS_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(RS_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/rsformats.pc.in ${CMAKE_BINARY_DIR}/cmake/rsformats.pc
  @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cmake/rsformats.pc DESTINATION ${RS_PC_DIR})

# The man page goes in compressed where gzip is there, as Debian wants it;
# made at configure time, so an install needs no extra build target.
set(RS_MAN_PAGE ${CMAKE_SOURCE_DIR}/packaging/rsimg.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${RS_MAN_PAGE})
find_program(RS_GZIP gzip)
if(RS_GZIP)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
  execute_process(COMMAND ${RS_GZIP} -9 -n -c ${RS_MAN_PAGE}
    OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/rsimg.1.gz RESULT_VARIABLE RS_GZIP_RESULT)
  if(NOT RS_GZIP_RESULT EQUAL 0)
    message(FATAL_ERROR "gzip of ${RS_MAN_PAGE} failed: ${RS_GZIP_RESULT}")
  endif()
  set(RS_MAN_PAGE ${CMAKE_BINARY_DIR}/packaging/rsimg.1.gz)
endif()
install(FILES ${RS_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/rsimg.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME rsimg)
