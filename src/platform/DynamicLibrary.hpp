#pragma once

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

namespace plovtern {

class DynamicLibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A shared library opened with dlopen(RTLD_NOW | RTLD_LOCAL) and closed on destruction.
// Move-only; a moved-from library has no symbols.
class DynamicLibrary {
public:
    // A path with no slash is looked up the way dlopen() does (LD_LIBRARY_PATH, the cache, ...).
    // Throws DynamicLibraryError carrying dlerror()'s text.
    static DynamicLibrary open(const std::filesystem::path& path);

    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    ~DynamicLibrary();

    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // nullptr when the symbol is missing; lastError() then says why.
    void* symbol(const char* name) const;

    // F is the function type, e.g. function<double(double)>("cos").
    template <class F>
    F* function(const char* name) const {
        return reinterpret_cast<F*>(symbol(name));
    }

    // dlerror()'s text for the most recent failed lookup, empty when none failed.
    std::string lastError() const;

private:
    DynamicLibrary(void* handle, std::filesystem::path path);

    void* handle_ = nullptr;
    std::filesystem::path path_;
    mutable std::mutex errorMutex_;  // lookups may come from several threads
    mutable std::string lastError_;
};

}  // namespace plovtern
