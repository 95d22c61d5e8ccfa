// Parser modules: shared libraries whose static ParserEntry objects register
// their parsers in the one menu. The menu brings the loaded modules in line
// with the module folders each time before it is shown, between parser runs:
// new files are loaded, files replaced since they were loaded are loaded
// again, and the parsers of files that are gone leave the menu.
#pragma once

#include <string>
#include <vector>

#include "platform/module_loader.h"

class Zindo;
struct ParserEntry;

class ModuleSet {
public:
    ModuleSet() = default;
    // Unloads every module: destroy it only after the environment, whose
    // scheduler may hold tasks of theirs.
    ~ModuleSet();
    ModuleSet(const ModuleSet&) = delete;
    ModuleSet& operator=(const ModuleSet&) = delete;

    // On the main thread, with no parser installed (with one it does nothing):
    // loads, reloads and drops modules, each refusal with one Warning, and
    // unloads old code none of whose tasks is pending any more.
    void refresh(Zindo& z);

    // Modules whose parsers are in the menu, and old code still held.
    int loaded() const { return int(modules.size()); }
    int retired() const { return int(old_code.size()); }

private:
    struct Module {
        std::string path;
        ModuleFileId id;
        LoadedModule code;
        std::vector<ParserEntry*> entries;
    };
    struct Refusal {
        std::string path;
        ModuleFileId id;
    };

    void drop(size_t index);
    void load(Zindo& z, const std::string& path, bool again);
    void unload_unused(Zindo& z);

    std::vector<Module> modules;
    // Code whose parsers left the menu, kept until no task points into it.
    std::vector<LoadedModule> old_code;
    // Files refused, as they were when refused: warned about once.
    std::vector<Refusal> refused;
    // Folders of ZINDO_PARSER_PATH that are not there, warned about once.
    std::vector<std::string> missing_folders;
};
