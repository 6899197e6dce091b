# The 12-bit JPEG coder: libjpeg-turbo's 12-bit configuration (WITH_12BIT),
# built from Debian's own source package inside the build tree as a static
# library whose symbols carry the prefix rsj12_, so that it links beside the
# 8-bit system libjpeg in libpixcore40. runtime/codec/jpeg_core.cpp is
# compiled a second time against it (RS_JPEG_SAMPLE_BITS=12).
#
# RS_JPEG12 (ON by default) asks for it. The source package is fetched once
# into <build>/jpeg12/ by tests/corpus/fetch.py (a private apt configuration
# under that directory: the machine's apt setup is neither used for the lists
# nor changed, and no root is needed), unless RS_JPEG12_SOURCE_DIR names an
# unpacked libjpeg-turbo 2.x tree. The library, and that configuration's
# cjpeg and djpeg (bin/cjpeg12, bin/djpeg12, for the tests), are built at
# configure time, once: a stamp keeps them until the source, the compiler or
# its flags, or this file change.
#
# libjpeg-turbo 2.x leaves arithmetic coding out of its 12-bit build. Its
# arithmetic coder works on coefficients and does not depend on the sample
# size, so three edits of the working copy put it back: the CMake lines that
# switch it off, the upstream test list (whose 12-bit reference sums do not
# cover it; those tests are not used here), and the encoder's 12-bit default
# of a Huffman-optimization pass, which arithmetic coding has no use for. When
# the source does not read as expected, the library is built without them and
# 12-bit arithmetic-coded files are refused.
#
# Results: RS_JPEG12_FOUND, RS_JPEG12_ARITH, RS_JPEG12_VERSION,
# RS_JPEG12_CJPEG, RS_JPEG12_DJPEG, RS_JPEG12_TESTIMAGES (the source's
# testimages/), and rs_jpeg12_link(<target>), which compiles the 12-bit coder
# into <target>.

option(RS_JPEG12 "Read and write 12-bit JPEG through libjpeg-turbo's 12-bit configuration, built from Debian's source package" ON)
set(RS_JPEG12_SOURCE_DIR "" CACHE PATH
    "An unpacked libjpeg-turbo 2.x source tree for the 12-bit coder (empty: fetch Debian's source package)")

set(RS_JPEG12_FOUND FALSE)
set(RS_JPEG12_ARITH FALSE)
set(RS_JPEG12_VERSION "")
set(RS_JPEG12_CJPEG "")
set(RS_JPEG12_DJPEG "")
set(RS_JPEG12_TESTIMAGES "")

# Replaces the one occurrence of `old` in the text of variable `var`; sets
# `ok` to FALSE, and changes nothing, when there is not exactly one.
function(_rs_jpeg12_edit var old new ok)
  string(REPLACE "${old}" "" rest "${${var}}")
  string(LENGTH "${${var}}" before)
  string(LENGTH "${rest}" after)
  string(LENGTH "${old}" size)
  math(EXPR removed "${before} - ${after}")
  if(NOT removed EQUAL size)
    set(${ok} FALSE PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "${old}" "${new}" text "${${var}}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

function(_rs_jpeg12_build)
  set(root ${CMAKE_BINARY_DIR}/jpeg12)
  file(MAKE_DIRECTORY ${root})

  # The source: given, or Debian's source package fetched into the build tree.
  if(RS_JPEG12_SOURCE_DIR)
    set(source ${RS_JPEG12_SOURCE_DIR})
  else()
    set(source ${root}/src/libjpeg-turbo)
    if(NOT EXISTS ${source}/.unpacked)
      find_package(Python3 COMPONENTS Interpreter)
      if(NOT Python3_Interpreter_FOUND)
        set(why "python3 is not installed, so the source package cannot be fetched" PARENT_SCOPE)
        return()
      endif()
      message(STATUS "12-bit JPEG: fetching Debian's source package libjpeg-turbo")
      execute_process(
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/corpus/fetch.py ${root} libjpeg-turbo
        RESULT_VARIABLE rc OUTPUT_FILE ${root}/fetch.log ERROR_FILE ${root}/fetch.log)
      if(NOT rc EQUAL 0)
        set(why "the source package libjpeg-turbo could not be fetched; see ${root}/fetch.log" PARENT_SCOPE)
        return()
      endif()
    endif()
  endif()
  if(NOT EXISTS ${source}/CMakeLists.txt OR NOT EXISTS ${source}/jcmaster.c)
    set(why "${source} is not a libjpeg-turbo source tree" PARENT_SCOPE)
    return()
  endif()
  file(STRINGS ${source}/CMakeLists.txt line REGEX "^set\\(VERSION [0-9]+\\.[0-9]+\\.[0-9]+\\)")
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" version "${line}")
  if(NOT version MATCHES "^2\\.")
    # 3.x builds every sample size in one library, under other names.
    set(why "libjpeg-turbo '${version}' in ${source}: only the 2.x WITH_12BIT build is supported" PARENT_SCOPE)
    return()
  endif()

  set(tools ${RS_BUILD_TESTS})
  # The library is compiled with the build's flags, sanitizers included. In
  # the fuzz build it keeps ASan but not UBSan and the coverage
  # instrumentation: with them libjpeg's inner loops run some ten times
  # slower than the (uninstrumented) 8-bit system library's, and a large
  # image made of a few bytes runs into the fuzzer's time limit.
  set(flags "${CMAKE_C_FLAGS}")
  if(RS_FUZZ)
    string(REPLACE ",undefined" "" flags "${flags}")
    string(REPLACE "fuzzer-no-link," "" flags "${flags}")
    string(REPLACE "-fno-sanitize-recover=undefined" "" flags "${flags}")
  endif()
  set(key "${version}|${source}|${CMAKE_C_COMPILER}|${flags}|${CMAKE_EXE_LINKER_FLAGS}|${tools}")
  file(SHA256 ${CMAKE_CURRENT_FUNCTION_LIST_FILE} module)
  string(SHA256 key "${key}|${module}")
  set(lib ${root}/lib/librsjpeg12.a)
  set(stamp ${root}/stamp)
  set(cached "")
  if(EXISTS ${stamp} AND EXISTS ${lib})
    file(READ ${stamp} cached)
  endif()
  string(REGEX MATCH "^[0-9a-f]+" cached_key "${cached}")
  if(cached_key STREQUAL key)
    string(REGEX MATCH "arith=[01]" arith "${cached}")
  else()
    message(STATUS "12-bit JPEG: building libjpeg-turbo ${version} (WITH_12BIT) in ${root}")
    file(REMOVE_RECURSE ${root}/source-copy ${root}/build ${root}/lib ${root}/include ${stamp})
    file(COPY ${source}/ DESTINATION ${root}/source-copy
         PATTERN java EXCLUDE PATTERN doc EXCLUDE PATTERN testimages EXCLUDE
         PATTERN debian EXCLUDE PATTERN .pc EXCLUDE PATTERN fuzz EXCLUDE)

    # Arithmetic coding in the 12-bit build (see the top of this file).
    file(READ ${root}/source-copy/CMakeLists.txt lists)
    file(READ ${root}/source-copy/jcmaster.c master)
    set(edited TRUE)
    _rs_jpeg12_edit(lists "if(WITH_12BIT)\n  set(WITH_ARITH_DEC 0)\n  set(WITH_ARITH_ENC 0)\n"
                    "if(WITH_12BIT)\n" edited)
    _rs_jpeg12_edit(lists "  set(TEST_LIBTYPES \${TEST_LIBTYPES} static)\n" "" edited)
    set(hack "  if (cinfo->progressive_mode && !cinfo->arith_code)  /*  TEMPORARY HACK ??? */\n")
    _rs_jpeg12_edit(master "${hack}"
                    "  if (cinfo->arith_code)\n    cinfo->optimize_coding = FALSE;\n${hack}" edited)
    if(edited)
      file(WRITE ${root}/source-copy/CMakeLists.txt "${lists}")
      file(WRITE ${root}/source-copy/jcmaster.c "${master}")
      set(arith "arith=1")
    else()
      set(arith "arith=0")
    endif()

    set(targets jpeg-static)
    if(tools)
      list(APPEND targets cjpeg-static djpeg-static)
    endif()
    # A cross build (Windows) hands its toolchain on, and an install prefix
    # of the build machine's (nothing is installed; the Windows default is
    # no absolute path here).
    set(toolchain)
    if(CMAKE_TOOLCHAIN_FILE)
      set(toolchain -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
                    -DCMAKE_INSTALL_PREFIX=${root}/install)
    endif()
    execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${root}/source-copy -B ${root}/build -G ${CMAKE_GENERATOR}
              -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
              ${toolchain}
              -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS=${flags} -fvisibility=hidden"
              "-DCMAKE_EXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
              -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DWITH_12BIT=1 -DENABLE_SHARED=0
              -DENABLE_STATIC=1 -DWITH_TURBOJPEG=0 -DWITH_JAVA=0
      RESULT_VARIABLE rc OUTPUT_FILE ${root}/configure.log ERROR_FILE ${root}/configure.log)
    if(rc EQUAL 0)
      execute_process(
        COMMAND ${CMAKE_COMMAND} --build ${root}/build --parallel 8 --target ${targets}
        RESULT_VARIABLE rc OUTPUT_FILE ${root}/build.log ERROR_FILE ${root}/build.log)
    endif()
    if(NOT rc EQUAL 0)
      set(why "libjpeg-turbo's 12-bit build failed; see ${root}/configure.log and build.log"
          PARENT_SCOPE)
      return()
    endif()

    # Every symbol the archive defines gets the prefix, in the archive (its
    # own references included) and, through jpeg12_names.h, in our code.
    if(NOT CMAKE_NM OR NOT CMAKE_OBJCOPY)
      set(why "nm and objcopy (binutils) are needed to rename the library's symbols" PARENT_SCOPE)
      return()
    endif()
    execute_process(COMMAND ${CMAKE_NM} -g --defined-only -P ${root}/build/libjpeg.a
                    RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_QUIET)
    string(REPLACE "\n" ";" lines "${listing}")
    set(symbols)
    foreach(l IN LISTS lines)
      if(l MATCHES "^([A-Za-z_.$][^ ]*) [A-Z] ")
        list(APPEND symbols ${CMAKE_MATCH_1})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES symbols)
    list(LENGTH symbols count)
    if(NOT rc EQUAL 0 OR count LESS 100)
      set(why "the symbols of ${root}/build/libjpeg.a could not be listed" PARENT_SCOPE)
      return()
    endif()
    set(renames "")
    set(defines "// Made by cmake/Jpeg12.cmake: the 12-bit libjpeg-turbo's names, as renamed in\n"
                "// its static library. Included before its jpeglib.h.\n"
                "#ifndef RS_JPEG12_NAMES_H\n#define RS_JPEG12_NAMES_H\n")
    foreach(s IN LISTS symbols)
      string(APPEND renames "${s} rsj12_${s}\n")
      if(s MATCHES "^[A-Za-z][A-Za-z0-9_]*$")
        string(APPEND defines "#define ${s} rsj12_${s}\n")
      endif()
    endforeach()
    string(APPEND defines "#endif\n")
    file(MAKE_DIRECTORY ${root}/lib ${root}/include)
    file(WRITE ${root}/rename.txt "${renames}")
    execute_process(COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${root}/rename.txt
                            ${root}/build/libjpeg.a ${lib}.tmp RESULT_VARIABLE rc)
    set(renamed TRUE)
    execute_process(COMMAND ${CMAKE_NM} -g --defined-only -P ${lib}.tmp
                    OUTPUT_VARIABLE listing ERROR_QUIET)
    string(REPLACE "\n" ";" lines "${listing}")
    foreach(l IN LISTS lines)
      if(l MATCHES "^([^ ]+) [A-Z] " AND NOT CMAKE_MATCH_1 MATCHES "^rsj12_")
        set(renamed FALSE)
      endif()
    endforeach()
    if(NOT rc EQUAL 0 OR NOT renamed)
      set(why "objcopy could not rename the library's symbols" PARENT_SCOPE)
      return()
    endif()
    file(RENAME ${lib}.tmp ${lib})
    file(WRITE ${root}/include/jpeg12_names.h ${defines})
    foreach(h jpeglib.h jmorecfg.h jerror.h)
      file(COPY ${root}/source-copy/${h} DESTINATION ${root}/include)
    endforeach()
    file(COPY ${root}/build/jconfig.h DESTINATION ${root}/include)
    file(WRITE ${stamp} "${key}\n${arith}\n")
  endif()

  if(tools)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    foreach(tool cjpeg djpeg)
      set(exe ${root}/build/${tool}-static${CMAKE_EXECUTABLE_SUFFIX})
      if(NOT EXISTS ${exe})
        set(why "${exe} is missing" PARENT_SCOPE)
        return()
      endif()
      file(COPY_FILE ${exe} ${CMAKE_BINARY_DIR}/bin/${tool}12${CMAKE_EXECUTABLE_SUFFIX}
           ONLY_IF_DIFFERENT)
    endforeach()
    set(RS_JPEG12_CJPEG ${CMAKE_BINARY_DIR}/bin/cjpeg12${CMAKE_EXECUTABLE_SUFFIX} PARENT_SCOPE)
    set(RS_JPEG12_DJPEG ${CMAKE_BINARY_DIR}/bin/djpeg12${CMAKE_EXECUTABLE_SUFFIX} PARENT_SCOPE)
  endif()
  if(EXISTS ${source}/testimages/testorig12.jpg)
    set(RS_JPEG12_TESTIMAGES ${source}/testimages PARENT_SCOPE)
  endif()
  if(NOT TARGET rs_jpeg12)
    add_library(rs_jpeg12 STATIC IMPORTED GLOBAL)
    set_target_properties(rs_jpeg12 PROPERTIES IMPORTED_LOCATION ${lib})
  endif()
  set(RS_JPEG12_INCLUDE_DIR ${root}/include PARENT_SCOPE)
  set(RS_JPEG12_VERSION ${version} PARENT_SCOPE)
  if(arith STREQUAL "arith=1")
    set(RS_JPEG12_ARITH TRUE PARENT_SCOPE)
  else()
    set(RS_JPEG12_ARITH FALSE PARENT_SCOPE)
  endif()
  set(RS_JPEG12_FOUND TRUE PARENT_SCOPE)
endfunction()

if(RS_JPEG12)
  set(why "")
  _rs_jpeg12_build()
  if(RS_JPEG12_FOUND AND RS_JPEG12_ARITH)
    message(STATUS "12-bit JPEG: on (libjpeg-turbo ${RS_JPEG12_VERSION}, 12-bit, arithmetic coding included)")
  elseif(RS_JPEG12_FOUND)
    message(STATUS "12-bit JPEG: on (libjpeg-turbo ${RS_JPEG12_VERSION}, 12-bit, without arithmetic "
                   "coding: the source did not read as expected); 12-bit arithmetic-coded files are refused")
  else()
    message(STATUS "12-bit JPEG: off: ${why}. 12-bit files are described and then refused")
  endif()
else()
  message(STATUS "12-bit JPEG: off (RS_JPEG12 is OFF): 12-bit files are described and then refused")
endif()

# Compiles the second JPEG_Core coder (12-bit samples) into `target` and links
# the renamed 12-bit library; nothing when the coder is not built.
function(rs_jpeg12_link target)
  if(NOT RS_JPEG12_FOUND)
    return()
  endif()
  add_library(${target}_jpeg12 OBJECT ${CMAKE_SOURCE_DIR}/runtime/codec/jpeg_core.cpp)
  target_compile_definitions(${target}_jpeg12 PRIVATE RS_JPEG_SAMPLE_BITS=12)
  # Part of the codec library: on Windows its entry points are exported.
  set_target_properties(${target}_jpeg12 PROPERTIES RS_PIXCORE_EXPORT ON)
  target_include_directories(${target}_jpeg12 BEFORE PRIVATE ${RS_JPEG12_INCLUDE_DIR})
  target_include_directories(${target}_jpeg12 PRIVATE ${CMAKE_SOURCE_DIR}/include
                             ${CMAKE_SOURCE_DIR}/framework)
  target_link_libraries(${target}_jpeg12 PRIVATE rs_warnings)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_jpeg12>)
  target_link_libraries(${target} PRIVATE rs_jpeg12)
  target_compile_definitions(${target} PRIVATE RS_HAVE_JPEG12)
endfunction()
