#pragma once

// A per-thread arena for the values of one decision. A decision builds and
// drops thousands of small nodes (parsed documents, memory records, writes);
// while a Scope is open on a thread, the containers that use arena::Allocator
// take their memory from that thread's arena, and all of it is given back at
// once when the outermost scope closes. The arena keeps its largest block, so
// a thread that decides again reuses the same pages.
//
// Nothing allocated in a scope may outlive it, or be freed while another
// arena is open. Memory allocated outside any scope comes from the heap and
// goes back to the heap, wherever it dies.

#include <cstddef>
#include <cstdint>
#include <new>

namespace plovtern_runtime::arena {

class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();

    // `alignment` is a power of two.
    void* allocate(std::size_t bytes, std::size_t alignment);
    // Whether `pointer` lies in one of this arena's blocks.
    bool owns(const void* pointer) const {
        for (const Block* block = current_; block != nullptr; block = block->previous) {
            const auto* begin = reinterpret_cast<const unsigned char*>(block + 1);
            if (pointer >= begin && pointer < begin + block->size) return true;
        }
        return false;
    }
    // Gives everything back; keeps the largest block for the next use.
    void reset();

private:
    struct Block {
        Block* previous;
        std::size_t size;  // usable bytes after the header
    };
    void grow(std::size_t atLeast);

    Block* current_ = nullptr;
    std::size_t used_ = 0;  // bytes used in current_
};

// The arena allocations of the calling thread go to; nullptr: the heap.
Arena* current() noexcept;

// Opens the calling thread's own arena; scopes nest, and the arena is reset
// when the outermost one closes.
class Scope {
public:
    Scope() noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Arena* saved_;
};

// Sends the thread's allocations to `arena` until it closes (a reading whose
// scratch must not mix with the call's values), then back where they went.
class LocalScope {
public:
    explicit LocalScope(Arena& arena) noexcept;
    ~LocalScope();
    LocalScope(const LocalScope&) = delete;
    LocalScope& operator=(const LocalScope&) = delete;

private:
    Arena* saved_;
};

// A stateless allocator over the thread's open arena, or the heap.
template <class T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor): rebinding

    T* allocate(std::size_t count) {
        if (Arena* arena = current()) return static_cast<T*>(arena->allocate(count * sizeof(T), alignof(T)));
        return static_cast<T*>(::operator new(count * sizeof(T), std::align_val_t(alignof(T))));
    }
    void deallocate(T* pointer, std::size_t /*count*/) noexcept {
        if (Arena* arena = current(); arena != nullptr && arena->owns(pointer)) return;
        ::operator delete(pointer, std::align_val_t(alignof(T)));
    }
    template <class U>
    bool operator==(const Allocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace plovtern_runtime::arena
