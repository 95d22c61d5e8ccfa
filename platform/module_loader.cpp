// Parser modules on Linux: the ELF note is read with the file's bytes in
// memory, the same bytes are written to a private copy, and the copy is what
// dlopen maps. A module replaced on disk while its old copy still runs is
// therefore loaded as a new object (dlopen would hand back the old one for
// the same path), and a file rewritten in place never pulls pages out from
// under the running code.
#include "platform/module_loader.h"
#include "platform/visible.h"

#include "platform/crash_report.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr int host_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int host_machine = EM_AARCH64;
#elif defined(__i386__)
constexpr int host_machine = EM_386;
#elif defined(__arm__)
constexpr int host_machine = EM_ARM;
#elif defined(__riscv)
constexpr int host_machine = EM_RISCV;
#else
constexpr int host_machine = -1;  // not checked
#endif

using Ehdr = ElfW(Ehdr);
using Shdr = ElfW(Shdr);
using Nhdr = ElfW(Nhdr);

// The array is 6 bytes with its NUL, and an ELF note's n_namesz counts the NUL too, so sizeof
// serves both as the expected name length and as the length to compare.
constexpr char note_owner[] = "Zindo";
constexpr uint32_t note_type_abi = 1;

// Identity and bytes come from one descriptor, so both describe the same inode even if another
// file is renamed over path meanwhile. The size is fixed at fstat: later growth is not read, and a
// file that has shrunk fails.
bool read_whole(const std::string& path, std::vector<unsigned char>* bytes, ModuleFileId* id) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        // Filled in before the first read, so the caller has the identity even when reading then
        // fails; if open or fstat fails, id stays as it was.
        id->device = st.st_dev;
        id->inode = st.st_ino;
        id->size = uint64_t(st.st_size);
        // The same formula as in module_files, so that identities from a listing and from a load
        // compare equal: 2 s and 5 ns give 2000000005.
        id->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        bytes->resize(size_t(st.st_size));
        size_t done = 0;
        while (ok && done < bytes->size()) {
            ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A result of 0 here means the file ended before the size fstat gave.
            if (n <= 0)
                ok = false;
            else
                done += size_t(n);
        }
    }
    ::close(fd);
    return ok;
}

bool write_all(int fd, const std::vector<unsigned char>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The tag as it may be shown: made visible, cut at 80 bytes.
std::string shown(const char* text, size_t length) {
    // The tag need not end in a NUL, so the search for one is bounded by its length as well as by
    // the cut.
    std::string raw(text, strnlen(text, length < 80 ? length : 80));
    char out[81];
    make_visible(out, sizeof out, raw.c_str());
    return out;
}

// The one record of the private folder: empty means none has been made, which private_folder and
// module_copies_remove both rely on.
std::string& private_folder_name() {
    static std::string folder;
    return folder;
}

// Makes the folder on the first call and returns the same one afterwards. After a failure the name
// stays empty, so the next call tries again. The pointer is into the static string and holds until
// module_copies_remove clears it.
const char* private_folder() {
    std::string& folder = private_folder_name();
    if (folder.empty()) {
        const char* base = std::getenv("XDG_RUNTIME_DIR");
        struct stat st {};
        if (base == nullptr || *base == '\0' || ::stat(base, &st) != 0 || !S_ISDIR(st.st_mode) ||
            ::access(base, W_OK) != 0)
            base = "/tmp";
        std::string pattern = std::string(base) + "/zindo-modules-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
        // NUL.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) return nullptr;
        folder = name.data();
    }
    return folder.c_str();
}

bool write_copy(const std::string& path, const std::vector<unsigned char>& bytes, std::string* copy) {
    static unsigned serial = 0;
    const char* folder = private_folder();
    if (folder == nullptr) return false;
    std::string base = path.substr(path.find_last_of('/') + 1);
    *copy = std::string(folder) + "/" + std::to_string(++serial) + "-" + base;
    int fd = ::open(copy->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) return false;
    bool ok = write_all(fd, bytes);
    if (::close(fd) != 0) ok = false;
    if (!ok) ::unlink(copy->c_str());
    return ok;
}

// A memory file made to hold code: asked for as executable where the kernel
// knows the flag (older kernels refuse flags they do not know, and older
// headers lack it), which also keeps newer ones from warning about it.
int make_memory_file(const char* name) {
    constexpr unsigned exec_flag = 0x0010U;  // MFD_EXEC
    int fd = ::memfd_create(name, MFD_CLOEXEC | exec_flag);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name, MFD_CLOEXEC);
    return fd;
}

// Whether code may run from a memory file here: the kernel may forbid it
// (vm.memfd_noexec) and /proc may be missing, so one is tried once, with the
// path dlopen would be given.
bool memory_files_run_code() {
    static const bool usable = [] {
        int fd = make_memory_file("zindo-probe");
        if (fd < 0) return false;
        long page = ::sysconf(_SC_PAGESIZE);
        bool ok = ::ftruncate(fd, page) == 0;
        if (ok) {
            std::string name = "/proc/self/fd/" + std::to_string(fd);
            int again = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            ok = again >= 0;
            void* p = ok ? ::mmap(nullptr, size_t(page), PROT_READ | PROT_EXEC, MAP_PRIVATE, again, 0)
                         : MAP_FAILED;
            ok = p != MAP_FAILED;
            if (ok) ::munmap(p, size_t(page));
            if (again >= 0) ::close(again);
        }
        ::close(fd);
        return ok;
    }();
    return usable;
}

// Memory files of copies whose code is unmapped, kept for the next copy of a
// module of the same name: a reload writes over pages that are there already
// instead of making a file, filling it and freeing the last one (each of those
// costs about as much again as the writing). Only the main thread loads and
// unloads modules.
struct SpareCopy {
    std::string name;  // the file's name, which the memory file shows in /proc/PID/maps
    int fd;
    uint64_t size;
};
constexpr size_t spare_copies_kept = 4;

std::vector<SpareCopy>& spare_copies() {
    static std::vector<SpareCopy> spares;
    return spares;
}

// Whether the loader still lists an object loaded from the copy: one that
// dlclose left in place (still in use, or marked never to be unloaded) keeps
// its pages mapped, and what is written to the file would show through the
// pages it has not written to itself.
int find_named(dl_phdr_info* info, size_t, void* data) {
    return info->dlpi_name != nullptr && std::strcmp(info->dlpi_name, static_cast<const char*>(data)) == 0;
}

bool still_loaded(const std::string& copy) {
    return ::dl_iterate_phdr(find_named, const_cast<char*>(copy.c_str())) != 0;
}

// The copy as a memory file: nothing written to a disk, nothing to delete
// but the descriptor, which stays open while the code is loaded so that its
// /proc path names this copy alone.
bool write_memory_copy(const std::string& path, const std::vector<unsigned char>& bytes, LoadedModule* m) {
    if (!memory_files_run_code()) return false;
    std::string base = path.substr(path.find_last_of('/') + 1);
    int fd = -1;
    uint64_t size = 0;
    std::vector<SpareCopy>& spares = spare_copies();
    auto spare = std::find_if(spares.begin(), spares.end(),
                              [&base](const SpareCopy& c) { return c.name == base; });
    if (spare != spares.end()) {
        fd = spare->fd;
        size = spare->size;
        spares.erase(spare);
    }
    if (fd < 0) {
        fd = make_memory_file(base.c_str());
        if (fd < 0) return false;
    }
    // Cut to the new length first: nothing of the last copy is left past it.
    bool ok = size == bytes.size() || ::ftruncate(fd, off_t(bytes.size())) == 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += size_t(n);
    }
    if (!ok) {
        ::close(fd);
        return false;
    }
    m->fd = fd;
    m->copy = "/proc/self/fd/" + std::to_string(fd);
    m->copy_size = bytes.size();
    m->copy_name = base;
    return true;
}

void close_spare_copies() {
    for (const SpareCopy& c : spare_copies()) ::close(c.fd);
    spare_copies().clear();
}

// Memory files of code that dlclose left loaded: held open for as long as the
// program runs, so that their /proc paths, by which the loader knows that
// code, are never given to another copy (dlopen would hand back the old code).
std::vector<int>& held_copies() {
    static std::vector<int> held;
    return held;
}

// Gives the copy up: its file, or its memory file, kept for the next copy of
// the same name once nothing maps it any more.
void remove_copy(LoadedModule* m) {
    if (m->fd >= 0) {
        if (m->handle != nullptr || m->copy_name.empty()) {
            ::close(m->fd);
        } else if (still_loaded(m->copy)) {
            held_copies().push_back(m->fd);
        } else {
            std::vector<SpareCopy>& spares = spare_copies();
            if (spares.size() >= spare_copies_kept) {
                ::close(spares.front().fd);
                spares.erase(spares.begin());
            }
            spares.push_back({m->copy_name, m->fd, m->copy_size});
        }
    } else if (!m->copy.empty()) {
        ::unlink(m->copy.c_str());
    }
    m->fd = -1;
    m->copy.clear();
    m->copy_name.clear();
}

// base and name are what to look for; begin and end mean something only once found is true.
struct RangeSearch {
    ElfW(Addr) base;
    const char* name;
    uintptr_t begin;
    uintptr_t end;
    bool found;
};

// Called by dl_iterate_phdr for each loaded object: 0 goes on to the next, 1 ends the walk at the
// object whose load address and name both match.
int find_segments(dl_phdr_info* info, size_t, void* data) {
    RangeSearch* r = static_cast<RangeSearch*>(data);
    if (info->dlpi_addr != r->base || info->dlpi_name == nullptr || std::strcmp(info->dlpi_name, r->name) != 0)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        // p_vaddr is relative to the load address. With base 0x10000, segments at 0x0 (size
        // 0x1000) and 0x3000 (size 0x500) give the range 0x10000 to 0x13500, gaps included.
        // p_memsz, unlike p_filesz, covers the bss.
        uintptr_t b = info->dlpi_addr + ph.p_vaddr;
        uintptr_t e = b + ph.p_memsz;
        if (!r->found || b < r->begin) r->begin = b;
        if (!r->found || e > r->end) r->end = e;
        r->found = true;
    }
    return 1;
}

}  // namespace

// Goes from the file header to the section table to the note sections, checking each offset
// against the size before reading there. The first matching note decides. why is written only on a
// refusal.
ModuleRefusal module_check_bytes(const std::vector<unsigned char>& bytes, const char* expected_tag,
                                 std::string* why) {
    const size_t size = bytes.size();
    const unsigned char* data = bytes.data();
    if (size < sizeof(Ehdr) || std::memcmp(data, ELFMAG, SELFMAG) != 0) {
        *why = "not an ELF file";
        return ModuleRefusal::not_a_module;
    }
    // Headers are copied out rather than read in place, since offsets in the file promise no
    // alignment.
    Ehdr eh;
    std::memcpy(&eh, data, sizeof eh);
    const int own_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    const int own_data = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    if (eh.e_ident[EI_CLASS] != own_class || eh.e_ident[EI_DATA] != own_data ||
        (host_machine >= 0 && eh.e_machine != host_machine)) {
        *why = "built for another kind of machine";
        return ModuleRefusal::not_a_module;
    }
    // Position-independent executables are ET_DYN as well; what singles out a module is the tag
    // looked for below.
    if (eh.e_type != ET_DYN) {
        *why = "not a shared library";
        return ModuleRefusal::not_a_module;
    }
    // Dividing the room left avoids a product that could overflow, and testing e_shoff first keeps
    // the subtraction from wrapping. With 1280 bytes after e_shoff and 64-byte headers, at most 20
    // sections pass.
    if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Shdr) || eh.e_shoff > size ||
        eh.e_shnum > (size - eh.e_shoff) / sizeof(Shdr)) {
        *why = "no readable section table";
        return ModuleRefusal::not_a_module;
    }
    std::string found;
    bool have_tag = false;
    for (unsigned i = 0; i < eh.e_shnum && !have_tag; ++i) {
        Shdr sh;
        std::memcpy(&sh, data + eh.e_shoff + size_t(i) * sizeof(Shdr), sizeof sh);
        // A note section reaching past the end of the file is passed over, not refused; another
        // may still hold the tag.
        if (sh.sh_type != SHT_NOTE || sh.sh_offset > size || sh.sh_size > size - sh.sh_offset) continue;
        size_t at = sh.sh_offset;
        const size_t end = sh.sh_offset + sh.sh_size;
        while (end - at >= sizeof(Nhdr)) {
            Nhdr nh;
            std::memcpy(&nh, data + at, sizeof nh);
            at += sizeof nh;
            // Name and descriptor are each padded to 4 bytes in the file: a name of 6 bytes takes
            // 8, and one of 8 stays 8.
            size_t name_space = (size_t(nh.n_namesz) + 3) & ~size_t(3);
            size_t desc_space = (size_t(nh.n_descsz) + 3) & ~size_t(3);
            // With a length that does not fit, the next note cannot be located, so the rest of
            // this section is given up and the outer loop goes on. at therefore never passes end,
            // which keeps end - at from wrapping.
            if (name_space > end - at || desc_space > end - at - name_space) break;
            const char* name = reinterpret_cast<const char*>(data + at);
            const char* desc = reinterpret_cast<const char*>(data + at + name_space);
            if (nh.n_type == note_type_abi && nh.n_namesz == sizeof note_owner &&
                std::memcmp(name, note_owner, sizeof note_owner) == 0) {
                // The tag ends at its first NUL or, without one, at the descriptor's length, so a
                // terminator in the note does not spoil the comparison with expected_tag.
                found.assign(desc, strnlen(desc, nh.n_descsz));
                have_tag = true;
                break;
            }
            at += name_space + desc_space;
        }
    }
    if (!have_tag) {
        *why = "it carries no Zindo ABI tag";
        return ModuleRefusal::not_a_module;
    }
    if (found != expected_tag) {
        *why = "its ABI tag is \"" + shown(found.data(), found.size()) + "\", this program's is \"" +
               expected_tag + "\"";
        return ModuleRefusal::other_abi;
    }
    return ModuleRefusal::none;
}

// "a::b:" gives a and b; an unset variable gives an empty list. Duplicates stay in; module_folders
// is what drops them.
std::vector<std::string> module_path_folders() {
    std::vector<std::string> named;
    if (const char* path = std::getenv("ZINDO_PARSER_PATH")) {
        std::string all(path);
        size_t start = 0;
        for (;;) {
            size_t colon = all.find(':', start);
            std::string part = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!part.empty()) named.push_back(part);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    return named;
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The module files of an open folder, by name, with paths under base. The
// folder's entries are read straight into a buffer on the stack.
void list_folder(int at, const std::string& base, std::vector<ModuleFile>* files) {
    alignas(8) char buffer[8192];
    for (;;) {
        ssize_t got = ::getdents64(at, buffer, sizeof buffer);
        if (got <= 0) break;
        for (ssize_t offset = 0; offset < got;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += e->d_reclen;
            size_t length = std::strlen(e->d_name);
            if (e->d_name[0] == '.' || length < 4 || std::strcmp(e->d_name + length - 3, ".so") != 0) continue;
            // Folders, pipes and the like: not even looked at (a link is
            // followed, and a file system that does not say is asked).
            if (e->d_type != DT_REG && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
            struct stat st {};
            // Looked up from the open folder: no walk of the whole path again.
            if (::fstatat(at, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            ModuleFile f;
            f.path = base + "/" + e->d_name;
            f.id.device = st.st_dev;
            f.id.inode = st.st_ino;
            f.id.size = uint64_t(st.st_size);
            f.id.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            files->push_back(std::move(f));
        }
    }
    std::sort(files->begin(), files->end(),
              [](const ModuleFile& a, const ModuleFile& b) { return a.path < b.path; });
}

// A folder's canonical path as last worked out, with the folder it named.
struct KnownFolder {
    std::string path;
    uint64_t device;
    uint64_t inode;
    std::string real;
};

std::vector<KnownFolder>& known_folders() {
    static std::vector<KnownFolder> known;
    return known;
}

// The canonical path of the open folder fd, named path: the one worked out
// before, as long as it still leads to this very folder (a folder named by
// its canonical path was shown to by its opening), otherwise the one the
// kernel gives for the open folder (realpath stands in where /proc cannot
// tell).
bool canonical_of(int fd, const std::string& path, std::string* real) {
    struct stat open_st {};
    if (::fstat(fd, &open_st) != 0) return false;
    std::vector<KnownFolder>& known = known_folders();
    auto same = std::find_if(known.begin(), known.end(), [&path](const KnownFolder& k) { return k.path == path; });
    if (same != known.end() && same->device == open_st.st_dev && same->inode == open_st.st_ino) {
        struct stat real_st {};
        if (same->real == path || (::stat(same->real.c_str(), &real_st) == 0 && real_st.st_dev == open_st.st_dev &&
                                   real_st.st_ino == open_st.st_ino)) {
            *real = same->real;
            return true;
        }
    }
    char name[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), name, sizeof name - 1);
    if (n > 0 && name[0] == '/') {
        real->assign(name, size_t(n));
    } else {
        char canonical[PATH_MAX];
        if (::realpath(path.c_str(), canonical) == nullptr) return false;
        *real = canonical;
    }
    if (same == known.end()) same = known.insert(known.end(), KnownFolder{path, 0, 0, {}});
    same->device = open_st.st_dev;
    same->inode = open_st.st_ino;
    same->real = *real;
    return true;
}

// The canonical path of a folder, as realpath gives it, in fewer calls: the
// folder is opened once, and its name worked out from the open folder. False
// when it is not a folder. With files given, the folder's module files are
// read from the same opening.
bool canonical_folder(const std::string& folder, std::string* real, std::vector<ModuleFile>* files) {
    int fd = -1;
    if (files != nullptr) fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be read is still a folder, with nothing to list;
    // one that is not there is asked for only once.
    bool listable = fd >= 0;
    if (fd < 0 && (files == nullptr || errno == EACCES || errno == EPERM))
        fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool resolved = canonical_of(fd, folder, real);
    if (resolved && listable) list_folder(fd, *real, files);
    ::close(fd);
    return resolved;
}

// <prefix>/lib/zindo/parsers: the program does not move while it runs, so
// this is read once.
const std::string& installed_folder() {
    static const std::string folder = [] {
        char exe[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return std::string();
        exe[n] = '\0';
        std::string program(exe);
        std::string bin = program.substr(0, program.find_last_of('/'));
        return bin.substr(0, bin.find_last_of('/')) + "/lib/zindo/parsers";
    }();
    return folder;
}

std::vector<ModuleFolder> module_folders_resolved(bool list) {
    std::vector<std::string> wanted = module_path_folders();
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        wanted.push_back(std::string(home) + "/.local/lib/zindo/parsers");
    if (!installed_folder().empty()) wanted.push_back(installed_folder());
    std::vector<ModuleFolder> folders;
    std::vector<std::string> canonical;
    for (const std::string& f : wanted) {
        std::string real;
        std::vector<ModuleFile> files;
        bool resolved = canonical_folder(f, &real, list ? &files : nullptr);
        std::string key = resolved ? real : f;
        if (std::find(canonical.begin(), canonical.end(), key) != canonical.end()) continue;
        canonical.push_back(key);
        folders.push_back({f, resolved ? key : std::string(), std::move(files)});
    }
    return folders;
}

std::vector<std::string> module_folders() {
    std::vector<std::string> folders;
    for (ModuleFolder& f : module_folders_resolved()) folders.push_back(std::move(f.path));
    return folders;
}

std::vector<ModuleFile> module_files(const std::string& folder) {
    char real[PATH_MAX];
    if (::realpath(folder.c_str(), real) == nullptr) return {};
    return module_files(ModuleFolder{folder, real, {}});
}

std::vector<ModuleFile> module_files(const ModuleFolder& folder) {
    std::vector<ModuleFile> files;
    if (folder.real.empty()) return files;
    int fd = ::open(folder.real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return files;
    list_folder(fd, folder.real, &files);
    ::close(fd);
    return files;
}

ModuleRefusal module_load(const std::string& path, const char* expected_tag, LoadedModule* out, ModuleFileId* id,
                          std::string* why) {
    std::vector<unsigned char> bytes;
    if (!read_whole(path, &bytes, id)) {
        *why = std::string("cannot be read: ") + std::strerror(errno != 0 ? errno : EIO);
        return ModuleRefusal::load_failed;
    }
    ModuleRefusal checked = module_check_bytes(bytes, expected_tag, why);
    if (checked != ModuleRefusal::none) return checked;
    LoadedModule m;
    if (!write_memory_copy(path, bytes, &m) && !write_copy(path, bytes, &m.copy)) {
        *why = std::string("cannot be copied for loading: ") + std::strerror(errno != 0 ? errno : EIO);
        return ModuleRefusal::load_failed;
    }
    // A crash in its static constructors is reported as the module's.
    crash_module_loading(path.c_str());
    m.handle = ::dlopen(m.copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    crash_module_loading(nullptr);
    if (m.handle == nullptr) {
        const char* error = ::dlerror();
        *why = error != nullptr ? error : "the dynamic loader refused it";
        // The loader names the private copy; the user knows the file by its own name.
        size_t at = why->find(m.copy);
        if (at != std::string::npos) why->replace(at, m.copy.size(), path);
        remove_copy(&m);
        return ModuleRefusal::load_failed;
    }
    link_map* map = nullptr;
    RangeSearch search{0, m.copy.c_str(), 0, 0, false};
    if (::dlinfo(m.handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
        search.base = map->l_addr;
        search.name = map->l_name;
        ::dl_iterate_phdr(find_segments, &search);
    }
    // A memory file is written over for a later copy only once the loader no
    // longer lists the name it gave this one.
    if (map == nullptr || map->l_name == nullptr || m.copy != map->l_name) m.copy_name.clear();
    if (search.found) {
        m.begin = search.begin;
        m.end = search.end;
        m.crash_slot = crash_module_add(m.begin, m.end, path.c_str());
    } else {
        // Not knowing where it lies, treat every address as the module's: it
        // is then unloaded only when no task at all is pending.
        m.begin = 0;
        m.end = UINTPTR_MAX;
    }
    *out = m;
    return ModuleRefusal::none;
}

void module_unload(LoadedModule* m) {
    crash_module_remove(m->crash_slot);
    m->crash_slot = -1;
    if (m->handle != nullptr) ::dlclose(m->handle);
    m->handle = nullptr;
    remove_copy(m);
    m->begin = m->end = 0;
}

void module_copies_remove() {
    close_spare_copies();
    std::string& folder = private_folder_name();
    if (folder.empty()) return;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') ::unlink((folder + "/" + e->d_name).c_str());
        ::closedir(dir);
    }
    ::rmdir(folder.c_str());
    folder.clear();
}
