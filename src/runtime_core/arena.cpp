#include "runtime_core/arena.hpp"

#include <algorithm>
#include <cstdlib>

namespace plovtern_runtime::arena {

namespace {

// The first block holds a lived-in decision whole; a larger request grows the arena once.
constexpr std::size_t initialBlockBytes = 256 * 1024;
// A block above this is given back when the arena is reset.
constexpr std::size_t largestKeptBlockBytes = 8 * 1024 * 1024;

struct ThreadArena {
    Arena arena;
    Arena* active = nullptr;
    int users = 0;  // open scopes of `arena`
};

ThreadArena& threadArena() {
    thread_local ThreadArena state;
    return state;
}

}  // namespace

Arena::~Arena() {
    while (current_ != nullptr) {
        Block* previous = current_->previous;
        std::free(current_);
        current_ = previous;
    }
}

void Arena::grow(std::size_t atLeast) {
    const std::size_t size = std::max({initialBlockBytes, atLeast, current_ ? current_->size * 2 : 0});
    void* memory = std::malloc(sizeof(Block) + size);
    if (memory == nullptr) throw std::bad_alloc();
    current_ = new (memory) Block{current_, size};
    used_ = 0;
}

void* Arena::allocate(std::size_t bytes, std::size_t alignment) {
    for (;;) {
        if (current_ != nullptr) {
            auto* base = reinterpret_cast<unsigned char*>(current_ + 1);
            const auto address = reinterpret_cast<std::uintptr_t>(base + used_);
            // Alignments are powers of two (those of types): a mask, not a division.
            const std::size_t padding = (0 - address) & (alignment - 1);
            if (used_ + padding + bytes <= current_->size) {
                void* result = base + used_ + padding;
                used_ += padding + bytes;
                return result;
            }
        }
        grow(bytes + alignment);
    }
}

void Arena::reset() {
    // Keep the newest block, the largest, unless an unusual request made it huge.
    Block* keep = current_ != nullptr && current_->size <= largestKeptBlockBytes ? current_ : nullptr;
    for (Block* block = current_; block != nullptr;) {
        Block* previous = block->previous;
        if (block != keep) std::free(block);
        block = previous;
    }
    current_ = keep;
    if (keep != nullptr) keep->previous = nullptr;
    used_ = 0;
}

Arena* current() noexcept { return threadArena().active; }

Scope::Scope() noexcept {
    ThreadArena& state = threadArena();
    saved_ = state.active;
    state.active = &state.arena;
    ++state.users;
}

Scope::~Scope() {
    ThreadArena& state = threadArena();
    state.active = saved_;
    if (--state.users == 0) state.arena.reset();
}

LocalScope::LocalScope(Arena& arena) noexcept {
    ThreadArena& state = threadArena();
    saved_ = state.active;
    state.active = &arena;
}

LocalScope::~LocalScope() { threadArena().active = saved_; }

}  // namespace plovtern_runtime::arena
