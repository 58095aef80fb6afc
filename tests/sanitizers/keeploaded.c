// Linked into every program of the AddressSanitizer build. LeakSanitizer looks
// for leaks at exit, after the libraries loaded at run time (Qt's platform
// plugins and what they load) are unloaded: a block that such a library still
// points to from its own data is then reported as leaked, allocated in an
// "<unknown module>". Kept loaded, the library's data is scanned like every
// other, and any real leak in it is reported with its library's name, which a
// suppression can name. The sanitizer's own dlclose comes first and calls this
// one in place of the C library's.
#include <dlfcn.h>

int dlclose(void* handle)
{
    (void)handle;
    return 0;
}
