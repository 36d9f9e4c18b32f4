# Run by CPack to fill the Debian package: installs the `daemon` and `deb`
# components of the build tree (stripped) under CPack's staging directory.
# Unlike CPACK_INSTALL_CMAKE_PROJECTS it builds nothing first, so `cpack`
# can package a tree whose daemon is built without building every target;
# the `package` target still builds everything before it runs CPack.
set(CMAKE_INSTALL_DO_STRIP 1)
foreach(CMAKE_INSTALL_COMPONENT IN ITEMS daemon deb)
  include("${CPACK_GATEWAY_BINARY_DIR}/cmake_install.cmake")
endforeach()
