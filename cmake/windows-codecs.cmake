# The codec libraries of the Windows build: libjpeg-turbo, OpenJPEG, jbigkit
# and jbig2dec built as DLLs for the target from Debian's source packages,
# at configure time, into <build>/codecs/install (bin/ for the DLLs, lib/ for
# their import libraries, include/). The sources are fetched once into
# <build>/codecs/src/ by tests/corpus/fetch.py (a private apt configuration
# under <build>/codecs: the machine's apt setup is neither used for the lists
# nor changed). zlib is not among them: it comes from libz-mingw-w64-dev.
#
# Each library is built once: a stamp keeps it until its source, the
# toolchain or this file change. The install tree is put on
# CMAKE_FIND_ROOT_PATH, so the find_package and find_library calls of the
# main build find these and not the build machine's.
#
# Results: RS_WINDOWS_CODEC_DLLS (the DLLs to put beside rsimg.exe) and, for
# a library that could not be built, a message; the JBIG options are turned
# off when their library is missing.

set(RS_WIN_CODECS ${CMAKE_BINARY_DIR}/codecs)
set(RS_WIN_PREFIX ${RS_WIN_CODECS}/install)
file(MAKE_DIRECTORY ${RS_WIN_PREFIX}/bin ${RS_WIN_PREFIX}/lib ${RS_WIN_PREFIX}/include)
list(APPEND CMAKE_FIND_ROOT_PATH ${RS_WIN_PREFIX})
list(APPEND CMAKE_PREFIX_PATH ${RS_WIN_PREFIX})

# Fetches the source package `pkg` unless it is unpacked already; sets
# `out` to its directory, or to "" with a message.
function(_rs_win_fetch pkg out)
  set(dir ${RS_WIN_CODECS}/src/${pkg})
  if(NOT EXISTS ${dir}/.unpacked)
    find_package(Python3 COMPONENTS Interpreter)
    if(NOT Python3_Interpreter_FOUND)
      message(WARNING "Windows codecs: python3 is needed to fetch the source package ${pkg}")
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    message(STATUS "Windows codecs: fetching Debian's source package ${pkg}")
    execute_process(
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/corpus/fetch.py ${RS_WIN_CODECS} ${pkg}
      RESULT_VARIABLE rc OUTPUT_FILE ${RS_WIN_CODECS}/fetch-${pkg}.log
      ERROR_FILE ${RS_WIN_CODECS}/fetch-${pkg}.log)
    if(NOT rc EQUAL 0)
      message(WARNING "Windows codecs: the source package ${pkg} could not be fetched; see "
                      "${RS_WIN_CODECS}/fetch-${pkg}.log")
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# Configures, builds and installs the CMake project in `project_dir` for the
# target into the install tree, unless its stamp is current; sets `ok`.
function(_rs_win_build name project_dir ok)
  set(work ${RS_WIN_CODECS}/build-${name})
  file(SHA256 ${CMAKE_CURRENT_FUNCTION_LIST_FILE} module)
  string(SHA256 key "${project_dir}|${ARGN}|${CMAKE_TOOLCHAIN_FILE}|${CMAKE_C_COMPILER}|${module}")
  set(stamp ${RS_WIN_CODECS}/stamp-${name})
  if(EXISTS ${stamp})
    file(READ ${stamp} cached)
    if(cached STREQUAL key)
      set(${ok} TRUE PARENT_SCOPE)
      return()
    endif()
  endif()
  message(STATUS "Windows codecs: building ${name}")
  file(REMOVE_RECURSE ${work})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${project_dir} -B ${work} -G ${CMAKE_GENERATOR}
            -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${RS_WIN_PREFIX} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_FILE ${RS_WIN_CODECS}/${name}-configure.log
    ERROR_FILE ${RS_WIN_CODECS}/${name}-configure.log)
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${work} --parallel 8 --target install
                    RESULT_VARIABLE rc OUTPUT_FILE ${RS_WIN_CODECS}/${name}-build.log
                    ERROR_FILE ${RS_WIN_CODECS}/${name}-build.log)
  endif()
  if(NOT rc EQUAL 0)
    message(WARNING "Windows codecs: ${name} could not be built; see "
                    "${RS_WIN_CODECS}/${name}-configure.log and ${name}-build.log")
    set(${ok} FALSE PARENT_SCOPE)
    return()
  endif()
  file(WRITE ${stamp} "${key}")
  set(${ok} TRUE PARENT_SCOPE)
endfunction()

# libjpeg-turbo: the 8-bit library (libjpeg-62.dll, the ABI of Debian's
# libjpeg62-turbo), with its SIMD code when nasm is there.
_rs_win_fetch(libjpeg-turbo src)
if(src)
  find_program(RS_NASM nasm)
  if(RS_NASM)
    set(simd -DWITH_SIMD=1 -DCMAKE_ASM_NASM_COMPILER=${RS_NASM})
  else()
    set(simd -DWITH_SIMD=0)
  endif()
  _rs_win_build(libjpeg-turbo ${src} ok -DENABLE_SHARED=1 -DENABLE_STATIC=0 -DWITH_TURBOJPEG=0
                -DWITH_JAVA=0 -DWITH_JPEG8=0 ${simd})
endif()

# OpenJPEG: the library only (libopenjp2.dll).
_rs_win_fetch(openjpeg2 src)
if(src)
  _rs_win_build(openjpeg2 ${src} ok -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF
                -DBUILD_CODEC=OFF -DBUILD_TESTING=OFF -DBUILD_DOC=OFF)
endif()

# jbigkit and jbig2dec: their libraries through the small projects in
# cmake/windows/. A copyleft codec that cannot be built turns its option off.
function(_rs_win_optional option package)
  if(NOT ${option})
    return()
  endif()
  _rs_win_fetch(${package} src)
  set(ok FALSE)
  if(src)
    _rs_win_build(${package} ${CMAKE_SOURCE_DIR}/cmake/windows/${package} ok -DRS_SOURCE=${src})
  endif()
  if(NOT ok)
    message(WARNING "Windows codecs: ${package} is missing; ${option} is turned OFF")
    set(${option} OFF CACHE BOOL "" FORCE)
  endif()
endfunction()
_rs_win_optional(RS_WITH_JBIGKIT jbigkit)
_rs_win_optional(RS_WITH_JBIG2DEC jbig2dec)

# What the tests need for the target (RS_BUILD_TESTS): GoogleTest, as
# static libraries with GoogleMock, and libpng (libpng16.dll), the PNG
# tests' reference decoder. Both from Debian's source packages, like the
# codecs; without them the test build stops at find_package.
if(RS_BUILD_TESTS)
  _rs_win_fetch(googletest src)
  if(src)
    _rs_win_build(googletest ${src} ok -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON
                  -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF -Dgtest_build_samples=OFF)
  endif()
  _rs_win_fetch(libpng1.6 src)
  if(src)
    _rs_win_build(libpng ${src} ok -DPNG_SHARED=ON -DPNG_STATIC=OFF -DPNG_TESTS=OFF
                  -DPNG_EXECUTABLES=OFF -DPNG_HARDWARE_OPTIMIZATIONS=ON)
  endif()
endif()

# What goes beside the executables: the codec DLLs, zlib's, and the
# toolchain's C++ runtime (libstdc++, libgcc, winpthread).
file(GLOB RS_WINDOWS_CODEC_DLLS ${RS_WIN_PREFIX}/bin/*.dll)
find_file(RS_ZLIB_DLL zlib1.dll PATHS /usr/${RS_MINGW_TRIPLE}/lib /usr/${RS_MINGW_TRIPLE}/bin
          NO_DEFAULT_PATH)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE stdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll
                OUTPUT_VARIABLE gcc_s OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(RS_WINPTHREAD_DLL libwinpthread-1.dll PATHS /usr/${RS_MINGW_TRIPLE}/lib
          /usr/${RS_MINGW_TRIPLE}/bin NO_DEFAULT_PATH)
set(RS_WINDOWS_RUNTIME_DLLS)
foreach(dll ${RS_ZLIB_DLL} ${stdcxx} ${gcc_s} ${RS_WINPTHREAD_DLL})
  if(EXISTS ${dll})
    list(APPEND RS_WINDOWS_RUNTIME_DLLS ${dll})
  else()
    message(WARNING "Windows build: ${dll} not found; rsimg.exe may not start without it")
  endif()
endforeach()
file(COPY ${RS_WINDOWS_CODEC_DLLS} ${RS_WINDOWS_RUNTIME_DLLS} DESTINATION ${CMAKE_BINARY_DIR}/bin)
