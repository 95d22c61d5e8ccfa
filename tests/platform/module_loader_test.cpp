// The ABI check reads files it has never seen: whatever their bytes, it gives
// a refusal and reads nothing outside them. A loaded module runs from a copy
// of its own, whatever happens to its file; a reload writes over the last
// copy only once nothing maps it. The folders' canonical paths follow folders
// that move.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/module_loader.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char tag[] = "zindo test tag";

Bytes own_program() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The machine this program was built for, from its own ELF header.
uint16_t own_machine() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    unsigned char head[20] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    return uint16_t(head[18] | (head[19] << 8));
}

// A small shared object's worth of ELF: header, one note section holding
// `note`, and the section table.
Bytes with_note(const std::string& owner, uint32_t type, const std::string& text) {
    Bytes notes;
    auto put32 = [&notes](uint32_t v) {
        unsigned char b[4];
        std::memcpy(b, &v, 4);
        notes.insert(notes.end(), b, b + 4);
    };
    put32(uint32_t(owner.size() + 1));
    put32(uint32_t(text.size() + 1));
    put32(type);
    notes.insert(notes.end(), owner.begin(), owner.end());
    notes.resize((notes.size() + 1 + 3) & ~size_t(3), 0);
    notes.insert(notes.end(), text.begin(), text.end());
    notes.resize((notes.size() + 1 + 3) & ~size_t(3), 0);

    ElfW(Ehdr) eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = own_machine();
    eh.e_shentsize = sizeof(ElfW(Shdr));
    eh.e_shnum = 2;
    eh.e_shoff = sizeof eh + notes.size();
    ElfW(Shdr) sections[2]{};
    sections[1].sh_type = SHT_NOTE;
    sections[1].sh_offset = sizeof eh;
    sections[1].sh_size = notes.size();
    // Copied in with memcpy: GCC's optimiser takes a range over a struct's
    // bytes for an array read out of bounds (-Warray-bounds).
    Bytes file(sizeof eh + notes.size() + sizeof sections);
    std::memcpy(file.data(), &eh, sizeof eh);
    std::memcpy(file.data() + sizeof eh, notes.data(), notes.size());
    std::memcpy(file.data() + sizeof eh + notes.size(), sections, sizeof sections);
    return file;
}

ModuleRefusal check(const Bytes& b, std::string* why = nullptr) {
    std::string ignored;
    return module_check_bytes(b, tag, why != nullptr ? why : &ignored);
}

TEST(ModuleCheck, TheTagDecides) {
    std::string why;
    EXPECT_EQ(check(with_note("Zindo", 1, tag)), ModuleRefusal::none);
    EXPECT_EQ(check(with_note("Zindo", 1, "zindo other tag"), &why), ModuleRefusal::other_abi);
    EXPECT_NE(why.find("\"zindo other tag\""), std::string::npos) << why;
    for (const Bytes& b : {with_note("Zindx", 1, tag), with_note("Zindo", 2, tag), with_note("GNU", 1, tag)}) {
        EXPECT_EQ(check(b, &why), ModuleRefusal::not_a_module);
        EXPECT_EQ(why, "it carries no Zindo ABI tag");
    }
}

TEST(ModuleCheck, FilesThatAreNoModules) {
    std::string why;
    EXPECT_EQ(check(Bytes{}, &why), ModuleRefusal::not_a_module);
    EXPECT_EQ(why, "not an ELF file");
    const char text[] = "this is not a shared library\n";
    EXPECT_EQ(check(Bytes(text, text + sizeof text), &why), ModuleRefusal::not_a_module);
    EXPECT_EQ(why, "not an ELF file");

    Bytes good = with_note("Zindo", 1, tag);
    Bytes other_class = good;
    other_class[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64;
    EXPECT_EQ(check(other_class, &why), ModuleRefusal::not_a_module);
    EXPECT_EQ(why, "built for another kind of machine");
    Bytes executable = good;
    executable[16] = ET_EXEC;
    EXPECT_EQ(check(executable, &why), ModuleRefusal::not_a_module);
    EXPECT_EQ(why, "not a shared library");
}

TEST(ModuleCheck, NoLengthInTheFileLeadsOutsideIt) {
    Bytes good = with_note("Zindo", 1, tag);
    // Every cut of the file, and every byte of the header and the note spoilt.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_NE(check(Bytes(good.begin(), good.begin() + long(n))), ModuleRefusal::none) << n;
    for (size_t at = 0; at < good.size(); ++at)
        for (unsigned char v : {0x00, 0x7f, 0xff}) {
            Bytes b = good;
            b[at] = v;
            check(b);  // under the sanitizers: no read outside b
        }
    // The program itself: an ELF file without the tag.
    EXPECT_EQ(check(own_program()), ModuleRefusal::not_a_module);
}

namespace fs = std::filesystem;

std::string fixture(const std::string& kind) {
    return std::string(ZINDO_MODULE_FIXTURES) + "/module_fixture_" + kind + ".so";
}

// A build of the fixture at path, as a build tool leaves it: written beside,
// renamed into place.
void place(const std::string& kind, const std::string& path) {
    fs::copy_file(fixture(kind), path + ".new", fs::copy_options::overwrite_existing);
    fs::rename(path + ".new", path);
}

struct Loaded {
    LoadedModule m;
    int (*version)() = nullptr;
};

Loaded load(const std::string& path) {
    Loaded l;
    ModuleFileId id;
    std::string why;
    EXPECT_EQ(module_load(path, tag, &l.m, &id, &why), ModuleRefusal::none) << why;
    if (l.m.handle != nullptr) l.version = reinterpret_cast<int (*)()>(dlsym(l.m.handle, "fixture_version"));
    EXPECT_NE(l.version, nullptr) << path;
    return l;
}

// The memory file a module was copied into, or 0 where the copy is a file.
uint64_t copy_inode(const LoadedModule& m, uint64_t* size = nullptr) {
    struct stat st {};
    if (m.fd < 0 || fstat(m.fd, &st) != 0) return 0;
    if (size != nullptr) *size = uint64_t(st.st_size);
    return st.st_ino;
}

TEST(ModuleLoad, EachReloadRunsItsOwnBuildFromTheLastCopysMemory) {
    test_support::TempDir dir("zindo_module_load");
    const std::string path = dir.file("fixture.so");
    std::vector<uint64_t> copies;
    // Longer, then shorter again: the copy takes each file's length.
    for (const char* kind : {"1", "2", "1"}) {
        place(kind, path);
        Loaded l = load(path);
        if (l.version == nullptr) return;
        EXPECT_EQ(l.version(), kind[0] == '2' ? 2 : 1) << kind;
        uint64_t size = 0;
        copies.push_back(copy_inode(l.m, &size));
        if (copies.back() != 0) {
            EXPECT_EQ(size, uint64_t(fs::file_size(path))) << kind;
        }
        module_unload(&l.m);
    }
    if (copies[0] == 0) GTEST_SKIP() << "code cannot run from memory files here: copies are files";
    EXPECT_EQ(copies[1], copies[0]);
    EXPECT_EQ(copies[2], copies[0]);
}

TEST(ModuleLoad, CodeLeftMappedKeepsItsCopy) {
    test_support::TempDir dir("zindo_module_load");
    const std::string path = dir.file("fixture.so");
    // Never unloaded: dlclose leaves its pages mapped.
    place("kept", path);
    Loaded old = load(path);
    if (old.version == nullptr) return;
    uint64_t old_copy = copy_inode(old.m);
    module_unload(&old.m);
    place("2", path);
    Loaded now = load(path);
    if (now.version == nullptr) return;
    EXPECT_EQ(now.version(), 2);
    EXPECT_EQ(old.version(), 1) << "the copy still mapped was written over";
    if (old_copy != 0) {
        EXPECT_NE(copy_inode(now.m), old_copy);
    }
    module_unload(&now.m);
    // And again: the name the loader knows the kept one by is never given
    // to another copy.
    place("1", path);
    Loaded again = load(path);
    if (again.version != nullptr) {
        EXPECT_EQ(again.version(), 1);
    }
    module_unload(&again.m);
}

TEST(ModuleLoad, AFileRewrittenInPlaceLeavesTheLoadedCodeAlone) {
    test_support::TempDir dir("zindo_module_load");
    const std::string path = dir.file("fixture.so");
    place("1", path);
    Loaded l = load(path);
    if (l.version == nullptr) return;
    {
        std::ifstream in(fixture("2"), std::ios::binary);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    EXPECT_EQ(l.version(), 1);
    module_unload(&l.m);
}

TEST(ModuleFolders, TheCanonicalPathFollowsAFolderThatMoved) {
    test_support::TempDir dir("zindo_module_folders");
    const std::string link = dir.file("link");
    setenv("ZINDO_PARSER_PATH", link.c_str(), 1);
    setenv("HOME", dir.file("home").c_str(), 1);
    auto resolved = [&link]() -> ModuleFolder {
        for (ModuleFolder& f : module_folders_resolved(true))
            if (f.path == link) return f;
        return {};
    };
    auto point = [&link](const std::string& to) {
        fs::remove(link);
        fs::create_directory_symlink(to, link);
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* folder;
        const char* file;  // the one module file in it
    };
    const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
    fs::create_directory(a);
    fs::create_directory(b);
    std::ofstream(a + "/in-a.so") << "a";
    std::ofstream(b + "/in-b.so") << "b";
    const Step steps[] = {
        {"first seen", [&] { point(a); }, "a", "in-a.so"},
        {"pointed elsewhere", [&] { point(b); }, "b", "in-b.so"},
        {"the same folder moved",
         [&] {
             fs::rename(b, c);
             point(c);
         },
         "c", "in-b.so"},
        {"a new folder where the last one was",
         [&] {
             fs::rename(c, b);
             fs::create_directory(c);
             std::ofstream(c + "/in-c.so") << "c";
         },
         "c", "in-c.so"},
    };
    for (const Step& step : steps) {
        step.change();
        ModuleFolder f = resolved();
        const std::string want = fs::canonical(dir.file(step.folder)).string();
        EXPECT_EQ(f.real, want) << step.what;
        ASSERT_EQ(f.files.size(), 1U) << step.what;
        EXPECT_EQ(f.files[0].path, want + "/" + step.file) << step.what;
    }
    unsetenv("ZINDO_PARSER_PATH");
}

}  // namespace
