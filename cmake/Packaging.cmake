# The Debian packages, one per install component (cmake/Install.cmake):
# `cpack -G DEB` in a build configured with -DCMAKE_INSTALL_PREFIX=/usr
# (scripts/package.sh) writes <package>_<version>-<release>_<arch>.deb each;
# in a build configured for another prefix it stops and says so
# (PackageDependencies.cmake.in).
#
# Each package carries /usr/share/doc/<package>/copyright and
# changelog.Debian.gz, and, where Debian's checker (lintian) reports a tag
# that does not apply, /usr/share/lintian/overrides/<package> with the reason
# beside each override (cmake/debian/lintian/).

set(KALVEX_PACKAGE_MAINTAINER "KalvexApi maintainers <kalvex-api@velisto.cz>"
    CACHE STRING "Maintainer named in the Debian packages and their changelog")
set(KALVEX_PACKAGE_HOMEPAGE "https://www.velisto.cz/"
    CACHE STRING "Homepage named in the Debian packages")
set(KALVEX_PACKAGE_DESCRIPTION
    "KalvexApi sends text messages through the Velisto SMS gateway's XML API over HTTPS and asks for their delivery reports."
    CACHE STRING "Paragraph that opens the long description of every Debian package")
set(KALVEX_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages")
string(REGEX REPLACE " *<.*$" "" KALVEX_PACKAGE_COPYRIGHT_HOLDER "${KALVEX_PACKAGE_MAINTAINER}")
foreach(setting KALVEX_PACKAGE_MAINTAINER KALVEX_PACKAGE_HOMEPAGE KALVEX_PACKAGE_DESCRIPTION)
    if("${${setting}}" STREQUAL "" OR "${${setting}}" MATCHES "\n")
        message(FATAL_ERROR "${setting} must be one line of text")
    endif()
endforeach()
if(NOT KALVEX_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
    message(FATAL_ERROR "KALVEX_PACKAGE_MAINTAINER must read 'Name <address>', not '${KALVEX_PACKAGE_MAINTAINER}'")
endif()

# The changelog is written by hand per release; its newest entry must be the
# version being packaged.
set(KALVEX_DEB_VERSION ${PROJECT_VERSION}-${KALVEX_PACKAGE_RELEASE})
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog kalvex_changelog_top LIMIT_COUNT 1)
if(NOT kalvex_changelog_top MATCHES "^@KALVEX_DEB_PACKAGE@ \\(${KALVEX_DEB_VERSION}\\) ")
    message(FATAL_ERROR "cmake/debian/changelog has no entry for ${KALVEX_DEB_VERSION} at its top")
endif()

# kalvex_wrap(out text): text as lines of at most 78 columns, joined by
# line breaks, for the long description of the control file.
function(kalvex_wrap out text)
    string(REGEX REPLACE "[ \n]+" ";" words "${text}")
    set(lines "")
    set(line "")
    foreach(word IN LISTS words)
        string(LENGTH "${line} ${word}" length)
        if(line STREQUAL "")
            set(line "${word}")
        elseif(length GREATER 78)
            list(APPEND lines "${line}")
            set(line "${word}")
        else()
            string(APPEND line " ${word}")
        endif()
    endforeach()
    list(APPEND lines "${line}")
    string(JOIN "\n" joined ${lines})
    set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# Package name (= component), section, synopsis and the paragraph that
# follows the common one.
set(KALVEX_DEB_libkalvexapidll1_SECTION libs)
set(KALVEX_DEB_libkalvexapidll1_SUMMARY "client library for the Velisto SMS gateway")
set(KALVEX_DEB_libkalvexapidll1_TEXT
    "This package holds the shared library libKalvexApiDll.so.1, which exports"
    "two C-linkage functions, SendSms and GetDeliveryInfo. Each call is one"
    "synchronous HTTPS exchange with full certificate validation.")
set(KALVEX_DEB_libkalvexapi-dev_SECTION libdevel)
set(KALVEX_DEB_libkalvexapi-dev_SUMMARY "client library for the Velisto SMS gateway - development files")
set(KALVEX_DEB_libkalvexapi-dev_TEXT
    "This package holds what building a program against the library needs:"
    "the header <KalvexApi/KalvexApi.h>, the link libKalvexApiDll.so, the CMake"
    "package KalvexApi (target KalvexApi::KalvexApiDll) and the pkg-config file"
    "kalvex-api.")
set(KALVEX_DEB_kalvex-api-tester_SECTION devel)
set(KALVEX_DEB_kalvex-api-tester_SUMMARY "test program for the Velisto SMS gateway client library")
set(KALVEX_DEB_kalvex-api-tester_TEXT
    "KalvexApiDllTester loads libKalvexApiDll at run time, sends one test"
    "message and follows its delivery report, printing one line per call."
    "Login and password are taken from the environment.")
set(KALVEX_DEB_kalvex-sandbox_SECTION devel)
set(KALVEX_DEB_kalvex-sandbox_SUMMARY "local HTTPS stand-in for the Velisto SMS gateway")
set(KALVEX_DEB_kalvex-sandbox_TEXT
    "KalvexSandbox is an HTTPS service on loopback that speaks the gateway's"
    "XML protocol, with its own certificate authority made at start, accounts"
    "with credit, delayed delivery reports and recipients that make the"
    "gateway's failures happen, for tests and demonstrations without an"
    "account. Its inbox, a web page and a JSON API, shows every message as the"
    "gateway received it and steers deliveries, credits and faults.")
set(KALVEX_DEB_kalvex-sms_SECTION comm)
set(KALVEX_DEB_kalvex-sms_SUMMARY "send text messages through the Velisto SMS gateway")
set(KALVEX_DEB_kalvex-sms_TEXT
    "kalvex-sms sends text messages and asks for their delivery reports from"
    "scripts, cron jobs and monitoring systems, with an exit status that tells"
    "whether a retry is safe, credentials kept off the command line, text"
    "converted from any character set, JSON output and a dry run.")

set(KALVEX_DEB_kalvex-smsd_SECTION comm)
set(KALVEX_DEB_kalvex-smsd_SUMMARY "SMS relay with a queue, an Alertmanager receiver and flood control")
set(KALVEX_DEB_kalvex-smsd_TEXT
    "kalvex-smsd takes messages in over HTTP and from Prometheus Alertmanager's"
    "webhook, keeps them in a durable SQLite queue and sends them through the"
    "Velisto gateway: a message answered as queued is never lost and never"
    "sent twice. It retries only what cannot have been sent, follows every"
    "delivery report, merges what comes over a recipient's rate into one"
    "message, holds to a daily cap, and shows everything as Prometheus"
    "metrics. A systemd unit runs it as a user of its own.")

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${KALVEX_PACKAGE_COMPONENTS})
set(CPACK_PACKAGE_NAME kalvex-api)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KALVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KALVEX_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KALVEX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KALVEX_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

find_program(KALVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT KALVEX_DPKG_SHLIBDEPS)
    message(STATUS "dpkg-shlibdeps not found (package dpkg-dev): no Debian packages can be made")
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The library package: its shlibs and symbols files tell dpkg-shlibdeps what
# a program linked to libKalvexApiDll.so.1 depends on, and its ldconfig
# trigger updates the loader's cache. CPack would call ldconfig from
# maintainer scripts of its own for a package it runs dpkg-shlibdeps on, so
# that is done here instead, when cpack starts (PackageDependencies.cmake).
set(kalvex_deb_control ${PROJECT_BINARY_DIR}/debian/control)
foreach(file shlibs symbols triggers)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${file} ${kalvex_deb_control}/${file} @ONLY)
endforeach()
set(CPACK_DEBIAN_LIBKALVEXAPIDLL1_PACKAGE_CONTROL_EXTRA
    ${kalvex_deb_control}/shlibs ${kalvex_deb_control}/symbols ${kalvex_deb_control}/triggers)
set(CPACK_DEBIAN_LIBKALVEXAPIDLL1_PACKAGE_SHLIBDEPS OFF)
# kalvex-sms owns /etc/kalvex; its example there is a conffile, which dpkg
# keeps as the administrator changed it and removes on purge.
file(WRITE ${kalvex_deb_control}/kalvex-sms/conffiles "/etc/kalvex/sms.conf.example\n")
set(CPACK_DEBIAN_KALVEX-SMS_PACKAGE_CONTROL_EXTRA ${kalvex_deb_control}/kalvex-sms/conffiles)
set(KALVEX_LIBRARY_FILE ${PROJECT_BINARY_DIR}/bin/libKalvexApiDll.so.${PROJECT_VERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/PackageDependencies.cmake.in
    ${PROJECT_BINARY_DIR}/PackageDependencies.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/PackageDependencies.cmake)

# The relay's example configuration is a conffile; its maintainer scripts
# stop the service on removal and remove its queue on purge.
if(kalvex-smsd IN_LIST KALVEX_PACKAGE_COMPONENTS)
    foreach(file conffiles prerm postrm)
        configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/kalvex-smsd.${file}
            ${kalvex_deb_control}/kalvex-smsd/${file} @ONLY)
        list(APPEND CPACK_DEBIAN_KALVEX-SMSD_PACKAGE_CONTROL_EXTRA
            ${kalvex_deb_control}/kalvex-smsd/${file})
    endforeach()
    set(CPACK_DEBIAN_KALVEX-SMSD_PACKAGE_SUGGESTS prometheus-alertmanager)
endif()

# Dependencies beyond what dpkg-shlibdeps finds. The library relies on the
# libcurl of Debian 12 or later. The -dev files belong to exactly this
# library. The tester loads the library at run time, which dpkg-shlibdeps
# cannot see; it needs what a program linked to it would get.
set(KALVEX_DEB_libkalvexapidll1_DEPENDS "libcurl4 (>= 7.88)")
set(KALVEX_DEB_libkalvexapi-dev_DEPENDS "libkalvexapidll1 (= ${KALVEX_DEB_VERSION})")
set(KALVEX_DEB_kalvex-api-tester_DEPENDS "libkalvexapidll1 (>= 1.0.0)")
# The relay reads the time zones of its routes from the system's tzdata.
set(KALVEX_DEB_kalvex-smsd_DEPENDS "tzdata")

set(KALVEX_DEB_DOC_DIR ${PROJECT_BINARY_DIR}/debian/doc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${KALVEX_DEB_DOC_DIR}/copyright @ONLY)
foreach(package IN LISTS KALVEX_PACKAGE_COMPONENTS)
    string(TOUPPER ${package} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
    set(CPACK_DEBIAN_${upper}_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${KALVEX_DEB_${package}_SECTION})
    set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${KALVEX_DEB_${package}_DEPENDS}")
    kalvex_wrap(common "${KALVEX_PACKAGE_DESCRIPTION}")
    string(JOIN " " text ${KALVEX_DEB_${package}_TEXT})
    kalvex_wrap(text "${text}")
    string(JOIN "\n" CPACK_DEBIAN_${upper}_DESCRIPTION "${KALVEX_DEB_${package}_SUMMARY}" "${common}" "" "${text}")

    # /usr/share/doc/<package>: copyright and the compressed changelog.
    set(KALVEX_DEB_PACKAGE ${package})
    set(doc ${KALVEX_DEB_DOC_DIR}/${package})
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog ${doc}/changelog.Debian @ONLY)
    add_custom_command(OUTPUT ${doc}/changelog.Debian.gz
        COMMAND gzip -9n -c ${doc}/changelog.Debian > ${doc}/changelog.Debian.gz
        DEPENDS ${doc}/changelog.Debian
        VERBATIM
    )
    add_custom_target(kalvex_changelog_${package} ALL DEPENDS ${doc}/changelog.Debian.gz)
    install(FILES ${KALVEX_DEB_DOC_DIR}/copyright ${doc}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
        COMPONENT ${package}
        EXCLUDE_FROM_ALL
    )
    # Its lintian overrides: those of every package, then its own.
    set(sources ${CMAKE_CURRENT_LIST_DIR}/debian/lintian/common)
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/debian/lintian/${package})
        list(APPEND sources ${CMAKE_CURRENT_LIST_DIR}/debian/lintian/${package})
    endif()
    set(overrides "")
    foreach(source IN LISTS sources)
        file(READ ${source} text)
        string(APPEND overrides "${text}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    endforeach()
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/lintian/${package} CONTENT "${overrides}" @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/debian/lintian/${package}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        COMPONENT ${package}
        EXCLUDE_FROM_ALL
    )
endforeach()

include(CPack)
