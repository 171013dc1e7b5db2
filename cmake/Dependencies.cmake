# Libraries the engine is built on (Debian packages, see scripts/packages.txt).
add_library(lumetta_deps INTERFACE)
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LUMETTA_PKGS REQUIRED IMPORTED_TARGET
    libjpeg libpng libtiff-4 libwebp libwebpdemux lcms2 freetype2 harfbuzz fontconfig libdeflate libheif zlib)
  find_library(GIF_LIBRARY NAMES gif REQUIRED)
  find_path(GIF_INCLUDE_DIR gif_lib.h REQUIRED)
  find_package(Threads REQUIRED)
  target_link_libraries(lumetta_deps INTERFACE PkgConfig::LUMETTA_PKGS ${GIF_LIBRARY} Threads::Threads)
  target_include_directories(lumetta_deps INTERFACE ${GIF_INCLUDE_DIR})
endif()
