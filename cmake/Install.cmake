# What `cmake --install` puts where (GNUInstallDirs), and the Debian package
# CPack makes of it (`cpack -G DEB` in the build directory):
#   <libdir>/liblumetta.so.1.0.0, liblumetta.so.1 (soname), liblumetta.so
#   <includedir>/lumetta.h, lumetta.def
#   <libdir>/pkgconfig/lumetta.pc
#   <libdir>/cmake/Lumetta/   find_package(Lumetta) -> Lumetta::lumetta
#   <bindir>/lumetta, <mandir>/man1/lumetta.1.gz
#   <datadir>/doc/lumetta/copyright, changelog.gz
# Every one of them carries PROJECT_VERSION.
include(CMakePackageConfigHelpers)

install(TARGETS lumetta EXPORT LumettaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/lumetta.h ${PROJECT_SOURCE_DIR}/include/lumetta.def
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS lumetta_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The CMake package: relocatable, it finds the library relative to itself.
set(LUMETTA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Lumetta)
install(EXPORT LumettaTargets NAMESPACE Lumetta:: DESTINATION ${LUMETTA_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/LumettaConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/LumettaConfig.cmake INSTALL_DESTINATION ${LUMETTA_CMAKE_DIR})
# The exports only change incompatibly with the major version (the soname's).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/LumettaConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/LumettaConfig.cmake ${PROJECT_BINARY_DIR}/LumettaConfigVersion.cmake
        DESTINATION ${LUMETTA_CMAKE_DIR})

if(WIN32)
  return()
endif()

# pkg-config: the prefix is the one installed into (`cmake --install
# --prefix`, /usr in the Debian package), written when installing.
install(CODE "set(LUMETTA_PC_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/lumetta.pc.in\")
set(PROJECT_VERSION \"${PROJECT_VERSION}\")
set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
set(LUMETTA_PC_OUTPUT \"${PROJECT_BINARY_DIR}/pkgconfig/lumetta.pc\")
set(LUMETTA_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
set(LUMETTA_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/InstallPkgConfig.cmake)

set(LUMETTA_PACKAGE_MAINTAINER "Lumetta developers <dev@lumetta.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

# The manual page and the documentation folder as Debian lays them out:
# <mandir>/man1/lumetta.1.gz and <datadir>/doc/lumetta/{copyright,
# changelog.gz}, compressed with gzip -9n (no name or time inside, so one
# tree gives the same bytes).
if(NOT DEFINED LUMETTA_CHANGELOG_DATE)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(LUMETTA_CHANGELOG_DATE "@$ENV{SOURCE_DATE_EPOCH}")
  else()
    string(TIMESTAMP LUMETTA_CHANGELOG_DATE "%s" UTC)
    set(LUMETTA_CHANGELOG_DATE "@${LUMETTA_CHANGELOG_DATE}")
  endif()
  execute_process(COMMAND date -u -R -d ${LUMETTA_CHANGELOG_DATE} OUTPUT_VARIABLE LUMETTA_CHANGELOG_DATE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(LUMETTA_DOC_BUILD ${PROJECT_BINARY_DIR}/doc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${LUMETTA_DOC_BUILD}/changelog @ONLY)
add_custom_command(
  OUTPUT ${LUMETTA_DOC_BUILD}/changelog.gz ${LUMETTA_DOC_BUILD}/lumetta.1.gz
  COMMAND sh -c "gzip -9nc changelog > changelog.gz && gzip -9nc '${PROJECT_SOURCE_DIR}/tools/lumetta/lumetta.1' > lumetta.1.gz"
  DEPENDS ${LUMETTA_DOC_BUILD}/changelog ${PROJECT_SOURCE_DIR}/tools/lumetta/lumetta.1
  WORKING_DIRECTORY ${LUMETTA_DOC_BUILD} VERBATIM)
add_custom_target(lumetta_docs ALL DEPENDS ${LUMETTA_DOC_BUILD}/changelog.gz ${LUMETTA_DOC_BUILD}/lumetta.1.gz)
install(FILES ${LUMETTA_DOC_BUILD}/lumetta.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${LUMETTA_DOC_BUILD}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/lumetta)

# ---- The Node.js package, lumetta-<version>.tgz in the build directory, as
# `npm pack` makes it of node/: installed by its path into an application,
# it is a dependency like one from the registry, which later installs and
# `npm ci` keep (a folder installed by path would be a link).
find_program(NPM npm)
if(NPM)
  file(READ ${PROJECT_SOURCE_DIR}/node/package.json LUMETTA_NODE_MANIFEST)
  string(JSON LUMETTA_NODE_VERSION GET "${LUMETTA_NODE_MANIFEST}" version)
  if(NOT LUMETTA_NODE_VERSION STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "node/package.json has version ${LUMETTA_NODE_VERSION}, the project ${PROJECT_VERSION}")
  endif()
  set(LUMETTA_NODE_PACKAGE ${PROJECT_BINARY_DIR}/lumetta-${PROJECT_VERSION}.tgz)
  string(JSON files_count LENGTH "${LUMETTA_NODE_MANIFEST}" files)
  set(node_files ${PROJECT_SOURCE_DIR}/node/package.json)
  math(EXPR last "${files_count} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${LUMETTA_NODE_MANIFEST}" files ${i})
    list(APPEND node_files ${PROJECT_SOURCE_DIR}/node/${name})
  endforeach()
  add_custom_command(
    OUTPUT ${LUMETTA_NODE_PACKAGE}
    COMMAND ${NPM} pack --ignore-scripts --silent --pack-destination ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/node
    DEPENDS ${node_files}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    COMMENT "Packing the Node.js package (npm pack)")
  add_custom_target(lumetta_node_package ALL DEPENDS ${LUMETTA_NODE_PACKAGE})
endif()

# ---- Debian package: one package, lumetta_<version>_<arch>.deb, holding the
# library, its header, pkg-config and CMake files, and the command line.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumetta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "image-file functions for host applications")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Lumetta makes thumbnails, resizes onto white with a JPEG quality, copies an"
  "image into the format its target's extension names, rotates and flips files"
  "in place, draws one image onto another, cuts out regions, writes blank"
  "images, reads an image's size and resolution, and renders captcha text"
  "images. It reads JPEG, PNG, GIF, TIFF, BMP, ICO, WebP and HEIF files and"
  "writes JPEG, PNG, GIF, TIFF and BMP."
  ""
  "This package holds the shared library, its C header, pkg-config and CMake"
  "files, and the lumetta command line.")
set(CPACK_PACKAGE_CONTACT ${LUMETTA_PACKAGE_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader's cache is refreshed through dpkg's ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
# The captcha's fonts: families hosts name (Arial, Times New Roman...) map
# onto Liberation; DejaVu is fontconfig's sans-serif.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation2, fonts-dejavu-core")

# Libraries the engine opens with dlopen on first use (the loaders in
# platform/codecs/heif.cpp, avif_write.cpp, jxl.cpp, tiff.cpp, jpeg_transform.cpp and
# platform/text/harfbuzz_library.cpp): dpkg-shlibdeps sees only linked
# libraries, so the package declares these itself, each as its shlibs file
# names it ("libheif1 (>= 1.15.1)"). scripts/test-install.sh checks that
# every soname the library names is linked or listed here.
set(LUMETTA_DLOPEN_SONAMES libheif.so.1 libjxl.so.0.7 libtiff.so.6 libturbojpeg.so.0 libharfbuzz.so.0)
function(lumetta_debian_dependency soname out)
  set(${out} "" PARENT_SCOPE)
  find_program(DPKG_QUERY dpkg-query)
  if(NOT DPKG_QUERY OR NOT soname MATCHES "^(.+)\\.so\\.([0-9.]+)$")
    return()
  endif()
  set(name ${CMAKE_MATCH_1})
  set(major ${CMAKE_MATCH_2})
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    execute_process(COMMAND ${DPKG_QUERY} -S ${dir}/${soname} OUTPUT_VARIABLE owner ERROR_QUIET
                    RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND owner MATCHES "^([^:, ]+)(:[^:, ]+)?[,:]")
      set(package ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
      set(dependency ${CMAKE_MATCH_1})
      execute_process(COMMAND ${DPKG_QUERY} --control-path ${package} shlibs OUTPUT_VARIABLE shlibs
                      ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(shlibs AND EXISTS ${shlibs})
        file(STRINGS ${shlibs} lines REGEX "^${name} ${major} ")
        if(lines)
          list(GET lines 0 line)
          string(REGEX REPLACE "^${name} ${major} " "" dependency "${line}")
        endif()
      endif()
      set(${out} ${dependency} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()
set(depends "")
foreach(soname IN LISTS LUMETTA_DLOPEN_SONAMES)
  lumetta_debian_dependency(${soname} dependency)
  if(dependency)
    list(APPEND depends ${dependency})
  else()
    message(STATUS "Debian package: no installed package provides ${soname}; not declared")
  endif()
endforeach()
list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# `cpack --config CPackSourceConfig.cmake`: the source tree without git's
# files and build directories.
set(CPACK_SOURCE_GENERATOR TXZ)
# (CPack writes these into its config files and reads them back, so they
# hold no backslash: "[.]" is the regex's literal dot.)
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build[^/]*/" "/__pycache__/" "/fuzz/corpus-work/")
include(CPack)
