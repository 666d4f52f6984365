// Leaves GLib's first block of quarks out of LeakSanitizer's report (ASan builds only).
//
// GLib keeps the strings of its quarks in one table. When a process makes more quarks than the table's first block
// holds (GTK's file chooser alone does), GLib copies the table to a larger block and drops the first one on purpose:
// readers that take no lock may still be looking at it. LeakSanitizer then reports that block. It is allocated while
// GLib initialises, by a function that has no symbol in the installed library (only g_malloc and the dynamic
// loader's initialisers are named on its stack), so no suppression can name it without also naming every leak made
// through g_malloc or by any library's initialiser. It is found here instead, through GLib's own pointer to it,
// before any test makes a quark, and only that one object is left out of the report.
#if defined(__SANITIZE_ADDRESS__)
#define PLOVTERN_GLIB_QUARK_BLOCK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLOVTERN_GLIB_QUARK_BLOCK 1
#endif
#endif

#ifdef PLOVTERN_GLIB_QUARK_BLOCK
#include <glib.h>
#include <link.h>
#include <sanitizer/lsan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// The allocator's own queries, which GCC ships no header for.
extern "C" int __sanitizer_get_ownership(const volatile void* pointer);
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);

namespace {

// GLib's table grows by blocks of this many entries; entry 0 is empty, entry n the string of quark n.
constexpr std::size_t quarkBlockEntries = 2048;

struct QuarkBlockSearch {
    const char* firstQuark = nullptr;
    const void* block = nullptr;
};

bool isQuarkBlock(const void* candidate, const char* firstQuark) {
    if (!__sanitizer_get_ownership(candidate)) return false;  // not the start of a live heap block
    if (__sanitizer_get_allocated_size(candidate) != quarkBlockEntries * sizeof(char*)) return false;
    const auto* entries = static_cast<const char* const*>(candidate);
    return entries[0] == nullptr && entries[1] == firstQuark;
}

// Looks through GLib's writable data for its pointer to the table.
int searchGLib(dl_phdr_info* info, std::size_t, void* data) {
    auto& search = *static_cast<QuarkBlockSearch*>(data);
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, "/libglib-2.0.so")) return 0;
    for (int i = 0; i < info->dlpi_phnum && !search.block; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_W)) continue;
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        const std::uintptr_t end = start + segment.p_memsz;
        for (std::uintptr_t at = (start + sizeof(void*) - 1) & ~(sizeof(void*) - 1); at + sizeof(void*) <= end;
             at += sizeof(void*)) {
            const void* candidate = *reinterpret_cast<const void* const*>(at);
            if (isQuarkBlock(candidate, search.firstQuark)) {
                search.block = candidate;
                break;
            }
        }
    }
    return 1;
}

// Runs before main, after GLib has initialised.
const bool firstQuarkBlockIgnored = [] {
    QuarkBlockSearch search;
    search.firstQuark = g_quark_to_string(1);
    if (search.firstQuark) dl_iterate_phdr(searchGLib, &search);
    if (search.block) __lsan_ignore_object(search.block);
    return search.block != nullptr;
}();

}  // namespace
#endif
