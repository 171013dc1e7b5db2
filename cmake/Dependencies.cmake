# Libraries the engine is built on (Debian packages, see scripts/packages.txt).
add_library(lumetta_deps INTERFACE)
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LUMETTA_PKGS REQUIRED IMPORTED_TARGET
    libjpeg libpng libwebp libwebpdemux libwebpmux lcms2 freetype2 fontconfig libdeflate libisal zlib)
  # libheif is loaded with dlopen when the first HEIF file is read: only its
  # header is needed to build. lumetta_heif links it, for tests that write
  # HEIF files themselves.
  pkg_check_modules(LUMETTA_HEIF REQUIRED IMPORTED_TARGET libheif)
  add_library(lumetta_heif INTERFACE)
  target_link_libraries(lumetta_heif INTERFACE PkgConfig::LUMETTA_HEIF)
  # HarfBuzz likewise, when the text engine opens its first face.
  pkg_check_modules(LUMETTA_HARFBUZZ REQUIRED harfbuzz)
  # libtiff likewise, when the first TIFF file is read or written;
  # lumetta_tiff links it for tests that read and write TIFF files themselves.
  pkg_check_modules(LUMETTA_TIFF REQUIRED IMPORTED_TARGET libtiff-4)
  add_library(lumetta_tiff INTERFACE)
  target_link_libraries(lumetta_tiff INTERFACE PkgConfig::LUMETTA_TIFF)
  find_library(GIF_LIBRARY NAMES gif REQUIRED)
  find_path(GIF_INCLUDE_DIR gif_lib.h REQUIRED)
  find_package(Threads REQUIRED)
  target_link_libraries(lumetta_deps INTERFACE PkgConfig::LUMETTA_PKGS ${GIF_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
  target_include_directories(lumetta_deps INTERFACE ${GIF_INCLUDE_DIR} ${LUMETTA_HEIF_INCLUDE_DIRS} ${LUMETTA_HARFBUZZ_INCLUDE_DIRS}
                             ${LUMETTA_TIFF_INCLUDE_DIRS})
endif()
