# The vendor-side tools as one Debian package, built by CPack:
#   cmake --preset release && cmake --build --preset release
#   (cd build/release && cpack)        -> qel-vendor-tools_VERSION_amd64.deb
# tools/release/package.sh does this, runs lintian and installs and removes
# the package in a clean Debian root.
set(QEL_VENDOR_TOOLS qelres qel-brand qelreg vendor-sim qel-download)
foreach(tool IN LISTS QEL_VENDOR_TOOLS)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin COMPONENT vendor)
  endif()
endforeach()
set(doc share/doc/qel-vendor-tools)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${doc} COMPONENT vendor)
# Debian wants the changelog compressed with -9n (no name, no time).
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND gzip -9n -f -k ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(qel_package_docs ALL DEPENDS ${changelog})
install(FILES ${changelog} DESTINATION ${doc} RENAME changelog.gz COMPONENT vendor)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qel-vendor-tools)
set(CPACK_PACKAGE_VENDOR "Tessaravine")
set(CPACK_PACKAGE_CONTACT "QEL developers <qel-dev@tessaravine.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "vendor-side tools of the QEL web installer")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "qel-brand writes a product's installer from a built qel; qelres lists, packs\n and extracts its resources; qelreg reads and writes its registry store;\n vendor-sim serves the vendor's services on loopback for tests; qel-download\n runs the download engine as a command.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "binutils")  # qel-brand runs objcopy
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};vendor;/")
include(CPack)
