# The daemon's core: the durable queue, group commit, the senders and the
# delivery reports over the library's internal units, and the JSON API's
# checks and views.
find_package(SQLite3 REQUIRED)
add_library(kalvex_relay_core STATIC
    backoff.cpp
    flood_gate.cpp
    group_commit.cpp
    json_views.cpp
    message_request.cpp
    outcome_table.cpp
    queue.cpp
    relay_metrics.cpp
    reports.cpp
    senders.cpp
    sqlite_handles.cpp
)
target_include_directories(kalvex_relay_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kalvex_relay_core
    PUBLIC kalvex_relay_units kalvex_core kalvex_messaging SQLite::SQLite3
        nlohmann_json::nlohmann_json)
