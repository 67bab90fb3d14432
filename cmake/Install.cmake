# Installation, the CMake package, the pkg-config file and the Debian package.
#
# Installed into the GNU directories: libKalvexApiDll.so.1.0.0 with its SONAME
# link libKalvexApiDll.so.1 and the plain link libKalvexApiDll.so (the tester
# loads the library by that name, so it belongs to the runtime files as well),
# the one public header <KalvexApi/KalvexApi.h>, the CMake package, the
# pkg-config file and KalvexApiDllTester. KalvexSandbox is installed by its own
# rule in sandbox/. Nothing internal (kalvex_core, internal headers, the
# settings header) is installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KALVEX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KalvexApi)

# The library and its header.
install(TARGETS KalvexApiDll
    EXPORT KalvexApiTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
)
install(FILES ${KALVEX_API_SOURCE_DIR}/include/KalvexApi/KalvexApi.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/KalvexApi
)

# find_package(KalvexApi): KalvexApi::KalvexApiDll. libcurl is a private
# dependency of the shared library, so the package asks for nothing else.
install(EXPORT KalvexApiTargets
    NAMESPACE KalvexApi::
    FILE KalvexApiTargets.cmake
    DESTINATION ${KALVEX_CMAKE_PACKAGE_DIR}
)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KalvexApiConfig.cmake.in
    ${PROJECT_BINARY_DIR}/KalvexApiConfig.cmake
    INSTALL_DESTINATION ${KALVEX_CMAKE_PACKAGE_DIR}
)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KalvexApiConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion
)
install(FILES
    ${PROJECT_BINARY_DIR}/KalvexApiConfig.cmake
    ${PROJECT_BINARY_DIR}/KalvexApiConfigVersion.cmake
    DESTINATION ${KALVEX_CMAKE_PACKAGE_DIR}
)

# kalvex-api.pc, written at install time for the prefix actually installed to.
set(KALVEX_PC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/kalvex-api.pc.in)
configure_file(${CMAKE_CURRENT_LIST_DIR}/InstallPkgConfig.cmake.in
    ${PROJECT_BINARY_DIR}/InstallPkgConfig.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/InstallPkgConfig.cmake)

# The tester finds the library beside it in the installed tree: its run path
# leads from the bin directory to the lib directory.
if(TARGET KalvexApiDllTester)
    get_target_property(kalvex_tester_rpath KalvexApiDllTester INSTALL_RPATH)
    if(NOT kalvex_tester_rpath)
        file(RELATIVE_PATH kalvex_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
        set_target_properties(KalvexApiDllTester PROPERTIES
            INSTALL_RPATH "$ORIGIN/${kalvex_bin_to_lib}")
    endif()
    install(TARGETS KalvexApiDllTester RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The Debian package: `cpack` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (scripts/package.sh).
if(NOT KALVEX_TOP_LEVEL)
    return()
endif()

set(KALVEX_PACKAGE_MAINTAINER "KalvexApi developers <dev@localhost>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kalvex-api)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KALVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client library for sending text messages through an SMS gateway")
# Lines of the long description, kept under 80 columns for the control file.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "libKalvexApiDll sends text messages through the gateway's XML API over"
    "HTTPS and asks for their delivery reports, through two C-linkage functions,"
    "SendSms and GetDeliveryInfo."
    "."
    "The package holds the shared library with its header, CMake package and"
    "pkg-config file, the console program KalvexApiDllTester that loads the"
    "library at run time, and KalvexSandbox, a local HTTPS stand-in for the"
    "gateway."
)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KALVEX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A shlibs file, so that packages linking the library depend on this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The library relies on the libcurl of Debian 12 or later; dpkg-shlibdeps
# adds what the binaries need beyond that.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88)")
find_program(KALVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KALVEX_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    message(STATUS "dpkg-shlibdeps not found (package dpkg-dev): the Debian package lists Debian 12's libraries by hand")
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
    if(TARGET KalvexSandbox)
        string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libssl3 (>= 3.0.0), libpugixml1v5 (>= 1.13)")
    endif()
endif()

include(CPack)
