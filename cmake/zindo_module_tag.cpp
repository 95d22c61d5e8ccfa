// The ABI tag of a parser module: an ELF note (owner "Zindo", type 1) whose text
// names the headers the module was compiled against. The program reads it from
// the file before it loads the module, so a module built against other headers
// is refused before any of its code runs. Added to every module by
// zindo_add_parser().
#include "core/module_abi.h"

__asm__(".pushsection .note.zindo.abi,\"a\",@note\n"
        ".balign 4\n"
        ".long 6\n"
        ".long 2f - 1f\n"
        ".long 1\n"
        ".asciz \"Zindo\"\n"
        ".balign 4\n"
        "1: .asciz \"" ZINDO_MODULE_ABI_TAG "\"\n"
        "2: .balign 4\n"
        ".popsection\n");
