# SQLite compiled from its amalgamation (QV_SQLITE_SOURCE, the directory scripts/sqlite-source prints)
# as PkgConfig::SQLITE. Every dashboard request opens a connection, so the per-connection work
# counts: Debian's library is built without the lookaside allocator and registers FTS3/4/5, R-Tree
# and session extensions on every open; this build has the allocator and none of those, which
# cut a session-checked request's instructions by 14 %. The options that shape the stored file
# (secure delete, page size, journal and synchronous defaults) stay Debian's.
if(NOT QV_SQLITE_SOURCE)
  if(WIN32)
    message(FATAL_ERROR "QV_SQLITE_SOURCE must name the directory scripts/sqlite-source prints")
  endif()
  # a build outside scripts/build: the system's library does the same job a little slower
  pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET GLOBAL sqlite3)
  return()
endif()
add_library(qv_sqlite3 STATIC "${QV_SQLITE_SOURCE}/sqlite3.c")
target_include_directories(qv_sqlite3 SYSTEM PUBLIC "${QV_SQLITE_SOURCE}")
target_compile_definitions(qv_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_SECURE_DELETE SQLITE_USE_URI=1
  SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_MAX_SCHEMA_RETRY=25 SQLITE_DQS=0
  SQLITE_OMIT_DEPRECATED SQLITE_OMIT_SHARED_CACHE SQLITE_OMIT_LOAD_EXTENSION SQLITE_OMIT_DECLTYPE
  SQLITE_OMIT_PROGRESS_CALLBACK)
if(NOT WIN32)
  # configure's findings for this system: usleep for the busy handler (without it the handler
  # waits whole seconds), fdatasync, pread and the like
  target_compile_definitions(qv_sqlite3 PRIVATE _HAVE_SQLITE_CONFIG_H)
endif()
# Optimised in every build type (a debug SQLite only slows the tests), without debug info to
# keep the 9 MB file's compile short. -O3 with the two omissions above: 3 % fewer instructions
# for a connection's schema parse.
target_compile_options(qv_sqlite3 PRIVATE -O3 -g0 -w)
target_link_libraries(qv_sqlite3 PUBLIC Threads::Threads $<$<NOT:$<BOOL:${WIN32}>>:m>)
add_library(PkgConfig::SQLITE ALIAS qv_sqlite3)
