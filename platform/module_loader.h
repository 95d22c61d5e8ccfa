// Loading parser modules: shared libraries found in folders, checked for their
// ABI tag by reading the file (no code of theirs runs for that), then loaded
// from a private copy of the bytes that were checked, so that a file replaced
// or rewritten on disk never changes the code in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What tells one version of a file from the next: a rename into place gives a
// new inode, a rewrite in place a new size or time.
struct ModuleFileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const ModuleFileId& o) const {
        return device == o.device && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns;
    }
    bool operator!=(const ModuleFileId& o) const { return !(*this == o); }
};

// The folders modules are looked for in, in order: those of ZINDO_PARSER_PATH
// (colon-separated, empty parts skipped), then ~/.local/lib/zindo/parsers and
// <prefix>/lib/zindo/parsers, where <prefix> is the folder above the one that
// holds the program. Folders that are the same folder are listed once.
std::vector<std::string> module_folders();
// A module file: a regular file whose name ends in ".so" and does not begin
// with "." (build tools write there before they rename), with its identity.
struct ModuleFile {
    std::string path;
    ModuleFileId id;
};
// The same folders, each with its canonical path (empty when it cannot be
// resolved, or when it is not a folder): a refresh works them out once and
// walks them. With list set, each folder's module files are read too, from
// the one opening of the folder that resolves it.
struct ModuleFolder {
    std::string path;
    std::string real;
    std::vector<ModuleFile> files;
};
std::vector<ModuleFolder> module_folders_resolved(bool list = false);
// Only those of ZINDO_PARSER_PATH, as written there.
std::vector<std::string> module_path_folders();
bool is_folder(const std::string& path);

// The module files of a folder, by name. Paths start with the folder's
// canonical path.
std::vector<ModuleFile> module_files(const std::string& folder);
// The same for a folder already resolved (none when it could not be).
std::vector<ModuleFile> module_files(const ModuleFolder& folder);

enum class ModuleRefusal {
    none,
    not_a_module,  // not an ELF shared object of this machine, or no tag
    other_abi,  // a tag that is not the program's
    load_failed,  // the dynamic loader refused it (a missing symbol...)
};

struct LoadedModule {
    void* handle = nullptr;
    // The private copy the code was loaded from: a memory file held open
    // (fd, named by its /proc/self/fd path) where the system lets code run
    // from one, otherwise a file in a private folder (fd -1).
    std::string copy;
    int fd = -1;
    uint64_t copy_size = 0;  // a memory file's length and the file name it was
    std::string copy_name;  // made for, to write the next copy of that name over
    uintptr_t begin = 0;  // the lowest and the end of the module's
    uintptr_t end = 0;  // mapped segments: code, data and bss
    int crash_slot = -1;  // its entry in the crash report's table
    bool contains(const void* p) const {
        uintptr_t a = reinterpret_cast<uintptr_t>(p);
        return a >= begin && a < end;
    }
};

// On the main thread, as every function here that loads or unloads. Reads
// the file at path, checks that it is a shared object carrying the ABI note
// (owner "Zindo", type 1) with the text expected_tag, and loads it with
// RTLD_NOW | RTLD_LOCAL: its static constructors run during the call. id
// receives the file's identity as it was read. On refusal, why says why in a
// few words and the file's code has not run (except after load_failed, when the
// loader may have run some before it gave up).
ModuleRefusal module_load(const std::string& path, const char* expected_tag, LoadedModule* out, ModuleFileId* id,
                          std::string* why);

// Unloads the module (its static destructors run) and gives up its copy: a
// file is deleted; a memory file is kept, up to a few, for the next copy of a
// module of the same name, once the loader no longer lists the code (code that
// dlclose leaves loaded keeps its memory file, and the name that goes with
// it, for as long as the program runs).
void module_unload(LoadedModule* m);

// Closes the memory files kept and removes the folder of private copies, with
// any copy left in it; call only once no module is loaded any more.
void module_copies_remove();

// Only the ELF check, for tests and tools: none, not_a_module or other_abi.
ModuleRefusal module_check_bytes(const std::vector<unsigned char>& bytes, const char* expected_tag,
                                 std::string* why);
