# The Debian package. `cmake --build --preset release --target package` (or cpack in the build
# folder) writes build/tarvel_<version>_amd64.deb from what the build has already made: the program
# folder (the default install component) read-only under /usr/lib/tarvel, and the "desktop"
# component of packaging/ (launcher, desktop entry, icons, metadata, user unit) below /usr.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tarvel")
set(CPACK_PACKAGE_VERSION "${TARVEL_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tarvel")
set(CPACK_PACKAGE_CONTACT "Tarvel support <support@tarvel.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/usr/lib/tarvel"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};desktop;/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.tarvel.example/")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "desktop client of the Tarvel static proxy service
Signs in to a Tarvel account, lists its static proxies and binds them to local ports from 30000
upward, so that any program on this computer can use them. Offers a small local HTTP API that
binds proxies on request, runs without a window as a systemd user service (tarvel-headless),
and speaks Simplified Chinese and English.")
# Depends come from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Chinese needs a CJK font; links open through xdg-open. A tray host is only needed on desktops
# that show no tray icons by themselves (GNOME), so it is suggested, not recommended.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-shell-extension-appindicator")

include(CPack)
