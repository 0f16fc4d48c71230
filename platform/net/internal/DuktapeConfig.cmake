# The JavaScript engine that runs proxy auto-configuration scripts: Debian's
# duktape-dev ships the engine as one source file, compiled in here so that an
# evaluation can be stopped (an execution time-out check, off in the shared
# library) and a runaway regular expression gives up sooner.
set(DUKTAPE_SOURCE_DIR /usr/share/duktape)
if(NOT EXISTS ${DUKTAPE_SOURCE_DIR}/duktape.c)
  message(FATAL_ERROR "duktape-dev is missing (${DUKTAPE_SOURCE_DIR}/duktape.c): run scripts/setup")
endif()
set(DUKTAPE_DIR ${CMAKE_CURRENT_BINARY_DIR}/duktape)
file(MAKE_DIRECTORY ${DUKTAPE_DIR})

file(READ ${DUKTAPE_SOURCE_DIR}/duk_config.h DUK_CONFIG)
string(REPLACE "#undef DUK_USE_EXEC_TIMEOUT_CHECK"
  "#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) ys_duktape_timed_out(udata)\nextern int ys_duktape_timed_out(void *udata);"
  DUK_CONFIG "${DUK_CONFIG}")
string(REPLACE "#undef DUK_USE_INTERRUPT_COUNTER" "#define DUK_USE_INTERRUPT_COUNTER" DUK_CONFIG "${DUK_CONFIG}")
file(WRITE ${DUKTAPE_DIR}/duk_config.h.new "${DUK_CONFIG}")
configure_file(${DUKTAPE_DIR}/duk_config.h.new ${DUKTAPE_DIR}/duk_config.h COPYONLY)

file(READ ${DUKTAPE_SOURCE_DIR}/duktape.c DUK_SOURCE)
string(REPLACE "#define DUK_RE_EXECUTE_STEPS_LIMIT 1000000000L" "#define DUK_RE_EXECUTE_STEPS_LIMIT 5000000L"
  DUK_SOURCE "${DUK_SOURCE}")
# Past its memory limit an evaluation fails at once instead of collecting
# garbage ten times for every allocation.
string(REPLACE "\t10 /* Retry allocation after mark-and-sweep" "\t2 /* Retry allocation after mark-and-sweep"
  DUK_SOURCE "${DUK_SOURCE}")
string(REPLACE "\t3 /* Starting from this round, use emergency mode" "\t1 /* Starting from this round, use emergency mode"
  DUK_SOURCE "${DUK_SOURCE}")
# The time-out is checked every this many instructions (a clock read: cheap).
string(REPLACE "#define DUK_HTHREAD_INTCTR_DEFAULT (256L * 1024L)" "#define DUK_HTHREAD_INTCTR_DEFAULT (1024L)"
  DUK_SOURCE "${DUK_SOURCE}")
file(WRITE ${DUKTAPE_DIR}/duktape.c.new "${DUK_SOURCE}")
configure_file(${DUKTAPE_DIR}/duktape.c.new ${DUKTAPE_DIR}/duktape.c COPYONLY)
configure_file(${DUKTAPE_SOURCE_DIR}/duktape.h ${DUKTAPE_DIR}/duktape.h COPYONLY)

add_library(platform_duktape STATIC ${DUKTAPE_DIR}/duktape.c ${CMAKE_CURRENT_LIST_DIR}/DuktapeTimeout.c)
target_include_directories(platform_duktape PUBLIC ${DUKTAPE_DIR})
# Third-party code: its own warnings and sanitizer findings are not ours to fix.
target_compile_options(platform_duktape PRIVATE -w -fno-sanitize=all)
target_link_libraries(platform_duktape PRIVATE m)
