/*
 * Owns a dlopen() handle: open() creates the object, symbol() looks names up in it, and the
 * destructor or a move assignment closes it. A null handle marks a moved-from object, which
 * symbol() reports as closed. Failed lookups leave their text in lastError_, which has its own
 * mutex because symbol() is const and may run on several threads.
 */
#include "platform/DynamicLibrary.hpp"

#include <dlfcn.h>

#include <utility>

namespace plovtern {

DynamicLibrary::DynamicLibrary(void* handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}

DynamicLibrary DynamicLibrary::open(const std::filesystem::path& path) {
    ::dlerror();  // drop any error left over from earlier calls on this thread
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* message = ::dlerror();
        throw DynamicLibraryError(message != nullptr ? message : "cannot open " + path.string());
    }
    return DynamicLibrary(handle, path);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {
    std::lock_guard lock(other.errorMutex_);
    lastError_ = std::move(other.lastError_);
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            ::dlclose(handle_);
        }
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
        // scoped_lock takes both mutexes without deadlock even if two threads assign in opposite
        // directions. The handle and path are changed outside the lock, so no lookup may overlap a
        // move.
        std::scoped_lock lock(errorMutex_, other.errorMutex_);
        lastError_ = std::move(other.lastError_);
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
    }
}

void* DynamicLibrary::symbol(const char* name) const {
    std::string error;
    void* address = nullptr;
    if (handle_ == nullptr) {
        error = "library is closed";
    } else {
        ::dlerror();
        address = ::dlsym(handle_, name);
        if (address == nullptr) {
            const char* message = ::dlerror();
            error = message != nullptr ? message : std::string("symbol has no address: ") + name;
        }
    }
    if (address == nullptr) {
        std::lock_guard lock(errorMutex_);
        // A successful lookup does not clear this, so the text describes the last failure, not
        // necessarily the last call.
        lastError_ = std::move(error);
    }
    return address;
}

std::string DynamicLibrary::lastError() const {
    std::lock_guard lock(errorMutex_);
    return lastError_;
}

}  // namespace plovtern
