#pragma once

// What processes cost, read from /proc: the X server, the compositing manager, the web engine's processes, and where a
// process's resident memory sits.

#include <dirent.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <istream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace plovtern::testing {

// CPU seconds (user and system) of the stat file at `path` (a process's or a thread's); 0 when unknown.
inline double cpuSecondsInStat(const std::string& path) {
    std::ifstream stat(path);
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces: utime is the 14th field.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index)
        if (index == 14 || index == 15) ticks += std::strtod(field.c_str(), nullptr);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds a process has used so far (user and system); 0 when unknown.
inline double processCPUSecondsOf(int pid) {
    return pid <= 0 ? 0 : cpuSecondsInStat("/proc/" + std::to_string(pid) + "/stat");
}

// The same for one thread of it; its main thread's id is the process's.
inline double threadCPUSecondsOf(int pid, int thread) {
    return pid <= 0 ? 0 : cpuSecondsInStat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/stat");
}

// A number of a line of /proc/<pid>/status ("VmRSS:  1234 kB", "Threads:  9"); 0 when unknown.
inline double processStatusNumber(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr);
    }
    return 0;
}

// How often each thread of a process has been switched out so far, voluntarily (waiting: each wake-up ends one)
// or not, by thread id.
inline std::map<int, double> threadContextSwitches(int pid) {
    std::map<int, double> switches;
    if (pid <= 0) return switches;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (!folder) return switches;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        double count = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                count += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
        }
        switches[std::atoi(entry->d_name)] = count;
    }
    closedir(folder);
    return switches;
}

// The switches of the threads alive at `after` since `before` (a thread that ended in between takes its own along).
inline double contextSwitchesBetween(const std::map<int, double>& before, const std::map<int, double>& after) {
    double total = 0;
    for (const auto& [thread, count] : after) {
        const auto earlier = before.find(thread);
        total += count - (earlier == before.end() ? 0 : earlier->second);
    }
    return total;
}

// The running children of `parent` whose command name starts with `name` (names are cut to 15 characters).
inline std::vector<int> childProcesses(int parent, const std::string& name) {
    std::vector<int> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
        const std::string command = text.substr(open + 1, close - open - 1);
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        // An ended child not yet reaped holds nothing any more.
        if (ppid == parent && state != "Z" && command.rfind(name.substr(0, 15), 0) == 0) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// Where a process's resident memory sits, by the path of its mappings: the first category with a pattern that
// matches the whole path (fnmatch: "*" spans folders, a "[" that is meant is escaped) takes the mapping. Anonymous
// mappings have no path; thread stacks are anonymous too, only the main thread's is "[stack]". The last category takes
// what is left: every other file-backed mapping, and the kernel's few [vdso] and [vvar] pages.
struct MappingCategory {
    std::string_view name;
    std::vector<const char*> patterns;
};

inline const std::vector<MappingCategory>& mappingCategories() {
    static const std::vector<MappingCategory> categories{
        {"heap_and_anonymous", {"", "\\[heap]", "\\[anon:*"}},
        {"stack", {"\\[stack]", "\\[stack:*"}},
        // X shared memory images, the web engine's memfd buffers, shared anonymous memory.
        {"sysv_shm", {"/SYSV*", "/dev/shm/*", "/memfd:*", "/dev/zero (deleted)"}},
        {"our_code", {"*/MacOS/PlovternMac*", "*/libplovtern_*"}},
        {"mesa_llvm",
         {"*/libLLVM*", "*/dri/*", "*_dri.so*", "*/libgallium*", "*/libGL*", "*/libEGL*", "*/libgbm*", "*/libglapi*"}},
        {"webkit_jsc", {"*/libwebkit2gtk*", "*/libjavascriptcoregtk*"}},
        {"gtk_glib_cairo",
         {"*/libgtk*", "*/libgdk*", "*/libglib*", "*/libgobject*", "*/libgio*", "*/libcairo*", "*/libpango*",
          "*/libharfbuzz*", "*/libpixman*", "*/libfontconfig*", "*/libfreetype*"}},
        {"other_libraries", {"*"}},
    };
    return categories;
}

inline std::string_view mappingCategory(const std::string& path) {
    for (const auto& category : mappingCategories())
        for (const char* pattern : category.patterns)
            if (fnmatch(pattern, path.c_str(), 0) == 0) return category.name;
    return mappingCategories().back().name;
}

// A process's mappings summed up, in kB.
struct MappedMemory {
    double resident = 0;  // Rss of every mapping: VmRSS, read at one moment with the rest
    // Private_Clean + Private_Dirty of the anonymous mappings and [heap]: the pages this process alone holds, what
    // its own allocations cost. Their Rss would also count copy-on-write pages still shared with a forked child.
    double privateAnonymous = 0;
    std::map<std::string, double> residentByCategory;  // Rss by mappingCategories(), every one present
};

// Reads the text of /proc/<pid>/smaps: a header line per mapping ("start-end perms offset dev inode  path"),
// then its "Field:  number kB" lines.
inline MappedMemory mappedMemory(std::istream& smaps) {
    MappedMemory memory;
    for (const auto& category : mappingCategories()) memory.residentByCategory[std::string(category.name)] = 0;
    std::string category;
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first.empty()) continue;
        if (first.back() != ':') {
            std::string perms, offset, device, inode, path;
            fields >> perms >> offset >> device >> inode >> std::ws;
            std::getline(fields, path);  // may hold spaces: "/SYSV00000000 (deleted)"
            category = mappingCategory(path);
            continue;
        }
        double kB = 0;
        fields >> kB;
        if (first == "Rss:") {
            memory.resident += kB;
            memory.residentByCategory[category] += kB;
        } else if ((first == "Private_Clean:" || first == "Private_Dirty:") && category == "heap_and_anonymous") {
            memory.privateAnonymous += kB;
        }
    }
    return memory;
}

// Nothing (all zeros) when the process is gone.
inline MappedMemory mappedMemoryOf(int pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    return mappedMemory(smaps);
}

}  // namespace plovtern::testing
