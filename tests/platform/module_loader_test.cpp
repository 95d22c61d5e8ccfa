// The ABI check reads files it has never seen: whatever their bytes, it gives
// a refusal and reads nothing outside them.
#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/module_loader.h"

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

}  // namespace
