// The server's base header, wrapped for C++: every file that touches the
// server includes this first, then, in an extern "C" block, the server
// headers it uses itself. The server's headers are C; the block keeps their
// symbols unmangled.
#pragma once

extern "C" {
#include "postgres.h"
}

// postgres.h defines, through c.h and port.h, macros that collide with the
// C++ library. Both headers have include guards, so no server header
// included later defines them again.
#undef vsnprintf
#undef snprintf
#undef vsprintf
#undef sprintf
#undef vfprintf
#undef fprintf
#undef vprintf
#undef printf
#undef gettext
#undef dgettext
#undef ngettext
#undef dngettext
