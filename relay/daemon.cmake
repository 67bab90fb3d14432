# The daemon's core: the durable queue, group commit, the senders and the
# delivery reports over the library's internal units, and the JSON API's
# checks and views.
add_library(kalvex_relay_core STATIC
    backoff.cpp
    claim_ahead.cpp
    group_commit.cpp
    json_views.cpp
    maintenance.cpp
    membership.cpp
    message_request.cpp
    outcome_table.cpp
    queue/queue.cpp
    queue/kept_keys.cpp
    queue/postgres_queue.cpp
    queue/sqlite_queue.cpp
    queue_backup.cpp
    relay_metrics.cpp
    reports.cpp
    senders.cpp
    service_notify.cpp
    status_view.cpp
)
target_include_directories(kalvex_relay_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# libsystemd (Debian's libsystemd-dev): the service manager's notify protocol.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KALVEX_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(kalvex_relay_core PRIVATE PkgConfig::KALVEX_SYSTEMD)
target_link_libraries(kalvex_relay_core
    PUBLIC kalvex_relay_units kalvex_core kalvex_tls_sessions kalvex_messaging kalvex_sqlite
        kalvex_postgres
        nlohmann_json::nlohmann_json)

# The HTTP API and the program, on the server layer.
if(NOT TARGET kalvex_server)
    return()
endif()
find_package(CLI11 REQUIRED)
# The status page's files, built into the program as byte arrays.
set(status_page_sources)
foreach(asset "index.html;kStatusHtml" "status.js;kStatusJs" "status.css;kStatusCss")
    list(GET asset 0 file)
    list(GET asset 1 symbol)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${file}.cpp)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/page/${file}
                -DOUTPUT=${output} -DSYMBOL=${symbol} -DNAMESPACE=kalvex::relay::embedded
                -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/page/${file} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
        COMMENT "Embedding relay/page/${file}"
        VERBATIM)
    list(APPEND status_page_sources ${output})
endforeach()
add_library(kalvex_relay_http STATIC
    alert_intake.cpp
    http_answers.cpp
    intake.cpp
    list_query.cpp
    operator_api.cpp
    status_page.cpp
    ${status_page_sources}
)
target_link_libraries(kalvex_relay_http PUBLIC kalvex_relay_core kalvex_server)

# The operators' commands: clients of a running relay's API.
add_library(kalvex_relay_operator STATIC
    operator_cli.cpp
    relay_client.cpp
)
target_link_libraries(kalvex_relay_operator PUBLIC kalvex_relay_core CLI11::CLI11)

add_executable(kalvex-smsd main.cpp)
target_link_libraries(kalvex-smsd
    PRIVATE kalvex_relay_http kalvex_relay_operator kalvex_builtin_target CLI11::CLI11)
target_compile_definitions(kalvex-smsd PRIVATE KALVEX_SMSD_VERSION="${PROJECT_VERSION}")
set_target_properties(kalvex-smsd PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
install(TARGETS kalvex-smsd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT kalvex-smsd)
