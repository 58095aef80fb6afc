// A shared library opened at first use instead of by the dynamic loader at
// start-up: the sound libraries pull in dozens of others that a program
// showing its window has no use for before the first play.
#pragma once

#include <atomic>
#include <dlfcn.h>
#include <mutex>

namespace audio::detail {

class DynLib {
public:
    // Local binding, so the library's symbols cannot stand in for another's;
    // resolved now, so a missing dependency shows here rather than mid-call.
    // dlopen prints nothing: a missing library only makes this empty.
    explicit DynLib(const char* soname) : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}
    // Closes the library unless keep() was called.
    ~DynLib()
    {
        if (handle_)
            dlclose(handle_);
    }
    DynLib(const DynLib&) = delete;
    DynLib& operator=(const DynLib&) = delete;

    explicit operator bool() const { return handle_ != nullptr; }

    // fn is a pointer to a function declared by the library's header.
    template <typename Fn> bool resolve(Fn& fn, const char* name) const
    {
        void* sym = handle_ ? dlsym(handle_, name) : nullptr;
        fn = reinterpret_cast<Fn>(sym);
        return sym != nullptr;
    }

    // Its functions are in use: the library stays loaded until the process ends.
    void keep() { handle_ = nullptr; }

private:
    void* handle_;
};

// A table of a library's functions, filled by its first user for all
// threads: nullptr for good when the library or one of them is missing.
template <typename Table> class LoadedOnce {
public:
    // resolve(lib, table) resolves every entry; false when one is missing.
    template <typename Resolve> const Table* get(const char* soname, Resolve resolve)
    {
        std::call_once(once_, [&] {
            DynLib lib(soname);
            if (!lib || !resolve(lib, table_))
                return;
            lib.keep();
            loaded_.store(&table_, std::memory_order_release);
        });
        return ifLoaded();
    }
    // The table if an earlier get() loaded it, without loading anything.
    const Table* ifLoaded() const { return loaded_.load(std::memory_order_acquire); }

private:
    Table table_;
    std::atomic<const Table*> loaded_{nullptr};
    std::once_flag once_;
};

} // namespace audio::detail
