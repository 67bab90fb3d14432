# The daemon's core units on real SQLite files (the queue, acting on it, its
# maintenance), the senders' wait for work and the status page's answer.
if(TARGET kalvex_relay_core)
    # The cases on PostgreSQL share the program's one server: they run as
    # one test, the others each as its own.
    add_executable(kalvex_relay_queue_test queue_test.cpp queue_acts_test.cpp maintenance_test.cpp
        senders_wake_test.cpp quiet_hours_test.cpp status_view_test.cpp postgres_queue_test.cpp)
    target_link_libraries(kalvex_relay_queue_test PRIVATE kalvex_test_main kalvex_relay_core
        kalvex_builtin_target kalvex_test_postgres)
    gtest_discover_tests(kalvex_relay_queue_test DISCOVERY_TIMEOUT 30
        TEST_FILTER "-*/Postgres:PostgresQueue*")
    add_test(NAME kalvex_relay_queue_postgres_test
        COMMAND kalvex_relay_queue_test --gtest_filter=*/Postgres:PostgresQueue*)
    if(TARGET kalvex_test_peer)
        kalvex_add_test(kalvex_relay_senders_test
            SOURCES senders_test.cpp membership_test.cpp
            LIBS kalvex_relay_core kalvex_builtin_target kalvex_test_peer)
    endif()
endif()

# kalvex-smsd as a process against the sandbox and the HTTPS test peer.
if(TARGET kalvex-smsd AND TARGET kalvex_test_process AND TARGET kalvex_test_peer)
    find_package(nlohmann_json 3 REQUIRED)
    add_library(kalvex_relay_harness STATIC relay_harness.cpp)
    target_include_directories(kalvex_relay_harness PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(kalvex_relay_harness
        PUBLIC kalvex_test_process nlohmann_json::nlohmann_json CURL::libcurl)
    target_compile_definitions(kalvex_relay_harness PUBLIC
        KALVEX_SMSD_PATH="$<TARGET_FILE:kalvex-smsd>")
    add_dependencies(kalvex_relay_harness kalvex-smsd)
    kalvex_add_test(kalvex_relay_process_test
        SOURCES relay_process_test.cpp relay_outcomes_test.cpp
        LIBS kalvex_relay_harness kalvex_test_peer)
    kalvex_add_test(kalvex_relay_flood_test
        SOURCES flood_process_test.cpp
        LIBS kalvex_relay_harness kalvex_test_peer)
    # The texts of routes as the gateway gets them.
    kalvex_add_test(kalvex_relay_route_text_test
        SOURCES route_text_test.cpp routing_process_test.cpp
        LIBS kalvex_relay_harness kalvex_test_peer)
    # Cancel, resend, listings and the operators' commands.
    kalvex_add_test(kalvex_relay_operator_test
        SOURCES operator_process_test.cpp
        LIBS kalvex_relay_harness kalvex_test_peer)
    # The alerting rules' metrics against the running relay's /metrics.
    kalvex_add_test(kalvex_relay_alert_rules_metrics_test
        SOURCES alert_rules_metrics_test.cpp
        LIBS kalvex_relay_harness kalvex_test_peer)
    target_compile_definitions(kalvex_relay_alert_rules_metrics_test PRIVATE
        KALVEX_SMSD_RULES="${PROJECT_SOURCE_DIR}/relay/kalvex-smsd.rules.yml")
    # SIGHUP, the service manager's notify protocol and the operators' metrics.
    kalvex_add_test(kalvex_relay_reload_test
        SOURCES reload_test.cpp
        LIBS kalvex_relay_harness kalvex_test_peer)
    # `kalvex-smsd backup` against the running relay.
    find_package(SQLite3 REQUIRED)
    kalvex_add_test(kalvex_relay_backup_test
        SOURCES backup_test.cpp
        LIBS kalvex_relay_harness kalvex_test_peer SQLite::SQLite3)
    # --check-config with the queue on the test's own PostgreSQL server.
    kalvex_add_test(kalvex_relay_postgres_check_test
        SOURCES postgres_check_test.cpp
        LIBS kalvex_relay_harness kalvex_relay_core kalvex_test_postgres WHOLE)
    find_program(KALVEX_PROMTOOL promtool REQUIRED)
    target_compile_definitions(kalvex_relay_process_test PRIVATE
        KALVEX_PROMTOOL_PATH="${KALVEX_PROMTOOL}")
    target_compile_definitions(kalvex_relay_reload_test PRIVATE
        KALVEX_PROMTOOL_PATH="${KALVEX_PROMTOOL}")
    if(TARGET kalvex-sms)
        add_dependencies(kalvex_relay_process_test kalvex-sms)
        target_compile_definitions(kalvex_relay_process_test PRIVATE
            KALVEX_SMS_PATH="$<TARGET_FILE:kalvex-sms>")
    endif()
endif()

# Debian's Alertmanager notifying kalvex-smsd; skipped without it. Each case
# runs in a network namespace of its own: the ports it hands to Alertmanager
# and the relay are chosen before they are bound, and no other suite's
# program may take one meanwhile.
find_program(KALVEX_ALERTMANAGER prometheus-alertmanager)
if(KALVEX_ALERTMANAGER AND TARGET kalvex_relay_harness)
    add_library(kalvex_test_alertmanager STATIC alertmanager_process.cpp)
    target_link_libraries(kalvex_test_alertmanager PUBLIC kalvex_relay_harness kalvex_test_peer)
    target_compile_definitions(kalvex_test_alertmanager PRIVATE
        KALVEX_ALERTMANAGER_PATH="${KALVEX_ALERTMANAGER}")
    kalvex_add_test(kalvex_relay_alertmanager_test
        SOURCES alertmanager_test.cpp
        LIBS kalvex_test_alertmanager kalvex_test_peer
        OWN_NETWORK)
endif()

# Relays sharing one PostgreSQL queue, against a server of the test's own
# (on a Unix socket); in a network namespace of its own, as above.
if(TARGET kalvex_test_postgres AND TARGET kalvex_relay_harness)
    kalvex_add_test(kalvex_relay_shared_queue_test
        SOURCES shared_queue_test.cpp
        LIBS kalvex_relay_harness kalvex_test_peer kalvex_test_postgres
        OWN_NETWORK)
    if(TARGET kalvex_test_alertmanager)
        target_link_libraries(kalvex_relay_shared_queue_test PRIVATE kalvex_test_alertmanager)
        target_compile_definitions(kalvex_relay_shared_queue_test PRIVATE
            KALVEX_ALERTMANAGER_PATH="${KALVEX_ALERTMANAGER}")
    endif()
endif()

# The status page in headless Chromium driven by Selenium (Debian's chromium,
# chromium-driver and python3-selenium; nothing is downloaded), against the
# relay sending through the sandbox.
find_program(KALVEX_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(KALVEX_CHROMEDRIVER chromedriver)
find_program(KALVEX_CHROMIUM chromium)
if(TARGET kalvex-smsd AND TARGET KalvexSandbox AND KALVEX_SYSTEM_PYTHON3 AND KALVEX_CHROMEDRIVER
   AND KALVEX_CHROMIUM)
    add_test(NAME kalvex_relay_status_page_test
        COMMAND ${KALVEX_SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/status_page_test.py
            $<TARGET_FILE:KalvexSandbox> $<TARGET_FILE:kalvex-smsd>
            ${KALVEX_CHROMEDRIVER} ${KALVEX_CHROMIUM} ${CMAKE_CURRENT_BINARY_DIR}/status-page)
    set_tests_properties(kalvex_relay_status_page_test PROPERTIES TIMEOUT 180)
endif()
