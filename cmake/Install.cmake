# Installation: every file belongs to one install component, and each
# component is one Debian package (cmake/Packaging.cmake):
#
#   libkalvexapidll1    libKalvexApiDll.so.1.0.0 and its SONAME link
#                       libKalvexApiDll.so.1
#   libkalvexapi-dev    the link libKalvexApiDll.so, the one public header
#                       <KalvexApi/KalvexApi.h>, the CMake package and the
#                       pkg-config file
#   kalvex-api-tester   KalvexApiDllTester, its manual page, and the private
#                       link it loads the library through
#   kalvex-sandbox      KalvexSandbox and its manual page
#   kalvex-sms          kalvex-sms, its manual page, its bash completion and
#                       the example /etc/kalvex/sms.conf.example
#   kalvex-smsd         kalvex-smsd, its manual page (section 8), its bash
#                       completion, its systemd unit, the commented example
#                       configuration and the example Prometheus alerting
#                       rules
#
# `cmake --install` installs all of them. The files only a Debian package
# carries (copyright, changelog.Debian.gz, lintian overrides, and the files
# at absolute paths outside the prefix: the systemd unit, the example
# settings in /etc) are excluded from that and installed only per component,
# as CPack does. Nothing internal
# (kalvex_core, internal headers, the settings header) is installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KALVEX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KalvexApi)

# The library: the real file and the SONAME link at run time, the plain link
# for building against it.
install(TARGETS KalvexApiDll
    EXPORT KalvexApiTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT libkalvexapidll1
        NAMELINK_COMPONENT libkalvexapi-dev
)
install(FILES ${KALVEX_API_SOURCE_DIR}/include/KalvexApi/KalvexApi.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/KalvexApi
    COMPONENT libkalvexapi-dev
)

# find_package(KalvexApi): KalvexApi::KalvexApiDll. libcurl is a private
# dependency of the shared library, so the package asks for nothing else.
install(EXPORT KalvexApiTargets
    NAMESPACE KalvexApi::
    FILE KalvexApiTargets.cmake
    DESTINATION ${KALVEX_CMAKE_PACKAGE_DIR}
    COMPONENT libkalvexapi-dev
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
    COMPONENT libkalvexapi-dev
)

# kalvex-api.pc, written at install time for the prefix actually installed to.
set(KALVEX_PC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/kalvex-api.pc.in)
configure_file(${CMAKE_CURRENT_LIST_DIR}/InstallPkgConfig.cmake.in
    ${PROJECT_BINARY_DIR}/InstallPkgConfig.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/InstallPkgConfig.cmake COMPONENT libkalvexapi-dev)

# Manual pages, compressed as Debian ships them (gzip -9n: no name, no time,
# so that a rebuild gives the same bytes), in the section their file name
# ends with.
set(KALVEX_MAN_DIR ${PROJECT_BINARY_DIR}/man)
function(kalvex_install_man_page page component)
    get_filename_component(name ${page} NAME)
    set(compressed ${KALVEX_MAN_DIR}/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${KALVEX_MAN_DIR}
        COMMAND gzip -9n -c ${page} > ${compressed}
        DEPENDS ${page}
        VERBATIM
    )
    add_custom_target(kalvex_man_${component} ALL DEPENDS ${compressed})
    string(REGEX MATCH "[1-9]$" section "${name}")
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
        COMPONENT ${component})
endfunction()

set(KALVEX_PACKAGE_COMPONENTS libkalvexapidll1 libkalvexapi-dev)

# The tester loads the library by its development name, libKalvexApiDll.so,
# which belongs to the -dev package. So that the installed tester needs no
# -dev package, it carries a link of that name to the SONAME file in a
# directory of its own, KALVEX_TESTER_LIBRARY_DIR, which its run path names
# (tester/CMakeLists.txt).
if(TARGET KalvexApiDllTester)
    install(TARGETS KalvexApiDllTester RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT kalvex-api-tester)
    set(tester_link ${PROJECT_BINARY_DIR}/kalvex-api-tester/libKalvexApiDll.so)
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/kalvex-api-tester)
    file(CREATE_LINK ../libKalvexApiDll.so.${PROJECT_VERSION_MAJOR} ${tester_link} SYMBOLIC)
    install(FILES ${tester_link} DESTINATION ${KALVEX_TESTER_LIBRARY_DIR}
        COMPONENT kalvex-api-tester)
    kalvex_install_man_page(${PROJECT_SOURCE_DIR}/tester/KalvexApiDllTester.1 kalvex-api-tester)
    list(APPEND KALVEX_PACKAGE_COMPONENTS kalvex-api-tester)
endif()

if(TARGET KalvexSandbox)
    kalvex_install_man_page(${PROJECT_SOURCE_DIR}/sandbox/KalvexSandbox.1 kalvex-sandbox)
    list(APPEND KALVEX_PACKAGE_COMPONENTS kalvex-sandbox)
endif()

# kalvex-sms itself is installed by cli/. The completion goes where
# bash-completion looks for it on demand: the completions directory under the
# data directory, named after the command (on Debian `pkg-config
# --variable=completionsdir bash-completion`).
if(TARGET kalvex-sms)
    kalvex_install_man_page(${PROJECT_SOURCE_DIR}/cli/kalvex-sms.1 kalvex-sms)
    install(FILES ${PROJECT_SOURCE_DIR}/cli/kalvex-sms.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kalvex-sms
        COMPONENT kalvex-sms)
    # A commented example of its settings file, in the folder that holds
    # them, /etc/kalvex, whatever the prefix (the package's conffile names
    # it there). Like the package's documents it is installed only per
    # component (the package), so that `cmake --install --prefix` stays
    # inside the prefix.
    install(FILES ${PROJECT_SOURCE_DIR}/cli/sms.conf.example
        DESTINATION /etc/kalvex
        COMPONENT kalvex-sms
        EXCLUDE_FROM_ALL)
    list(APPEND KALVEX_PACKAGE_COMPONENTS kalvex-sms)
endif()

# kalvex-smsd, the relay, is built by relay/; it is a daemon, so it goes to
# sbin with its page in section 8. Its systemd unit goes where systemd looks
# for a package's units (on Debian 12 `pkg-config --variable=
# systemdsystemunitdir systemd`, /lib/systemd/system), its example
# configuration to /etc/kalvex, the configuration's place: both are outside
# any prefix, so only the package installs them.
if(TARGET kalvex-smsd)
    install(TARGETS kalvex-smsd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
        COMPONENT kalvex-smsd)
    kalvex_install_man_page(${PROJECT_SOURCE_DIR}/relay/kalvex-smsd.8 kalvex-smsd)
    # Its bash completion, where bash-completion loads it on demand (as kalvex-sms's).
    install(FILES ${PROJECT_SOURCE_DIR}/relay/kalvex-smsd.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kalvex-smsd
        COMPONENT kalvex-smsd)
    pkg_get_variable(KALVEX_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
    if(NOT KALVEX_SYSTEMD_UNIT_DIR)
        set(KALVEX_SYSTEMD_UNIT_DIR /lib/systemd/system)
    endif()
    set(KALVEX_SMSD_PROGRAM ${CMAKE_INSTALL_FULL_SBINDIR}/kalvex-smsd)
    configure_file(${PROJECT_SOURCE_DIR}/relay/kalvex-smsd.service
        ${PROJECT_BINARY_DIR}/relay/kalvex-smsd.service @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/relay/kalvex-smsd.service
        DESTINATION ${KALVEX_SYSTEMD_UNIT_DIR}
        COMPONENT kalvex-smsd
        EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_SOURCE_DIR}/relay/smsd.conf.example
        DESTINATION /etc/kalvex
        COMPONENT kalvex-smsd
        EXCLUDE_FROM_ALL)
    # Prometheus alerting rules for the relay, an example to copy.
    install(FILES ${PROJECT_SOURCE_DIR}/relay/kalvex-smsd.rules.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kalvex-smsd/examples
        COMPONENT kalvex-smsd)
    list(APPEND KALVEX_PACKAGE_COMPONENTS kalvex-smsd)
endif()

if(KALVEX_TOP_LEVEL)
    include(${CMAKE_CURRENT_LIST_DIR}/Packaging.cmake)
endif()
