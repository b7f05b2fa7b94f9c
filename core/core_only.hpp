// The fence of the pure core: every core source file includes this header
// last, after all its other includes. If any of them pulled in a PostgreSQL
// server header (postgres.h, c.h or pg_config.h, directly or through an
// adapter header), the file stops compiling here. The core library is also
// built without the server's include directory, so a direct include fails to
// resolve before it gets this far; this assertion keeps the rule when a header
// is reached some other way.
//
// Deliberately without an include guard: a later inclusion checks again.
#if defined(POSTGRES_H) || defined(C_H) || defined(PG_VERSION_NUM)
#define OSTREL_SERVER_HEADER_SEEN true
#else
#define OSTREL_SERVER_HEADER_SEEN false
#endif
static_assert(!OSTREL_SERVER_HEADER_SEEN,
              "a PostgreSQL server header was included into a file of the pure core (core/)");
#undef OSTREL_SERVER_HEADER_SEEN
