// The library throws nothing at a C caller: what the standard library
// throws (out of memory, a thread that cannot start) is caught at the edge
// and turned into a status. Built with -fno-exceptions (as for WebAssembly)
// nothing is thrown at all and the handlers vanish; a failed allocation
// then ends the process, as it does in any such build.
// Private to the codec; not part of any public header.
#pragma once

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define ZEB_TRY try
#define ZEB_CATCH_ALL catch (...)
#else
#define ZEB_TRY if (true)
#define ZEB_CATCH_ALL else
#endif
