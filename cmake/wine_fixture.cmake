# One wine prefix for every test of the Windows build, started before the
# first test and stopped after the last.
#
# wine's background services (wineserver, services.exe, explorer.exe) keep
# the standard output of the command that started them open; if a test
# started them, CTest would wait for that output until the services exit.
# So they are started here, with their output sent to /dev/null, and every
# test requires this fixture (gustwick_test() adds FIXTURES_REQUIRED).
set(_wine_env
    WINEPREFIX=${GUSTWICK_WINE_PREFIX}
    WINEDEBUG=-all
    "WINEDLLOVERRIDES=mscoree,mshtml=")

add_test(NAME wine_prefix_start
         COMMAND sh -c "wineserver -p >/dev/null 2>&1 </dev/null; wineboot -i >/dev/null 2>&1 </dev/null")
set_tests_properties(wine_prefix_start PROPERTIES
    FIXTURES_SETUP wine_prefix
    ENVIRONMENT "${_wine_env}"
    TIMEOUT 300)

add_test(NAME wine_prefix_stop
         COMMAND sh -c "wineserver -k >/dev/null 2>&1 </dev/null; exit 0")
set_tests_properties(wine_prefix_stop PROPERTIES
    FIXTURES_CLEANUP wine_prefix
    ENVIRONMENT "${_wine_env}"
    TIMEOUT 60)

set(GUSTWICK_WINE_FIXTURE ON)
