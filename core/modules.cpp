// Parser modules: finding, loading, reloading and unloading them. Code of a
// module is unloaded only between parser runs, once the scheduler holds no
// task whose function or argument lies inside it; until then the old copy
// stays mapped while its parsers are gone from the menu (a replaced module's
// new copy is loaded beside it).
#include "core/modules.h"

#include <algorithm>

#include "core/module_abi.h"
#include "core/parser.h"
#include "core/zindo.h"

namespace {

// Keeps the parser menu in step with the module files on disk. A refresh lists the files, drops
// modules whose file is gone or changed, forgets outdated refusals, loads what is new and finally
// unloads retired code. Dropped code passes through old_code, where this test against each pending
// task decides whether it may go. The registry links point into the modules' own static entries,
// so entries are taken out before their code is unmapped.
bool holds(const LoadedModule& code, const Task& task) {
    // The function pointer goes through uintptr_t because a direct cast to an object pointer is
    // only conditionally supported in C++. The argument counts too: a task whose function lies
    // elsewhere may still be handed data inside the module.
    return code.contains(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(task.func))) ||
           code.contains(task.arg);
}

}  // namespace

ModuleSet::~ModuleSet() {
    for (Module& m : modules) {
        for (ParserEntry* e : m.entries) parser_registry_remove(e);
        module_unload(&m.code);
    }
    // No check for pending tasks is made here, unlike in unload_unused: the scheduler must already
    // be gone.
    for (LoadedModule& code : old_code) module_unload(&code);
    module_copies_remove();
}

void ModuleSet::refresh(Zindo& z) {
    if (z.parser) return;
    // Each folder opened once: its canonical path, whether it is one, and its files.
    std::vector<ModuleFolder> folders = module_folders_resolved(true);
    std::vector<std::string> missing;
    for (const std::string& folder : module_path_folders()) {
        // Asked again only when it was not resolved (or was left out as the
        // same folder as one before it).
        auto named = [&folder](const ModuleFolder& f) { return f.path == folder && !f.real.empty(); };
        if (std::any_of(folders.begin(), folders.end(), named) || is_folder(folder)) continue;
        missing.push_back(folder);
        if (std::find(missing_folders.begin(), missing_folders.end(), folder) == missing_folders.end())
            report_warning(&z.sink, "ZINDO_PARSER_PATH names \"%s\", which is not a folder.", folder.c_str());
    }
    missing_folders = missing;
    // Each file once, however many folders or links lead to it.
    std::vector<ModuleFile> files;
    for (ModuleFolder& folder : folders)
        for (ModuleFile& f : folder.files)
            if (std::none_of(files.begin(), files.end(), [&f](const ModuleFile& g) {
                    return g.id.device == f.id.device && g.id.inode == f.id.inode;
                }))
                files.push_back(std::move(f));
    auto listed = [&files](const std::string& path) -> const ModuleFile* {
        for (const ModuleFile& f : files)
            if (f.path == path) return &f;
        return nullptr;
    };

    // Parsers of files that are gone or changed leave the menu first, so that
    // a new version never collides with its own old names.
    std::vector<std::string> changed;
    for (size_t i = modules.size(); i-- > 0;) {
        const ModuleFile* now = listed(modules[i].path);
        if (now != nullptr && now->id == modules[i].id) continue;
        if (now != nullptr) changed.push_back(modules[i].path);
        drop(i);
    }
    refused.erase(std::remove_if(refused.begin(), refused.end(),
                                 [&listed](const Refusal& r) {
                                     const ModuleFile* now = listed(r.path);
                                     return now == nullptr || now->id != r.id;
                                 }),
                  refused.end());

    // Old code goes before new code comes: the memory file of its copy is
    // then at hand for the new copy of the same module.
    unload_unused(z);
    for (const ModuleFile& f : files) {
        auto same_path = [&f](const auto& item) { return item.path == f.path; };
        if (std::any_of(modules.begin(), modules.end(), same_path) ||
            std::any_of(refused.begin(), refused.end(), same_path))
            continue;
        load(z, f.path, std::find(changed.begin(), changed.end(), f.path) != changed.end());
    }
    // The code of a module refused once loaded (a parser name taken).
    unload_unused(z);
}

// Retires the module without unloading it, since the scheduler may still hold its tasks. The
// reference m is invalid after the erase, so the entries and code are used first.
void ModuleSet::drop(size_t index) {
    Module& m = modules[index];
    for (ParserEntry* e : m.entries) parser_registry_remove(e);
    old_code.push_back(m.code);
    modules.erase(modules.begin() + long(index));
}

void ModuleSet::load(Zindo& z, const std::string& path, bool again) {
    ParserEntry* captured = nullptr;
    // The module's static ParserEntry constructors run during the load and link themselves into
    // captured, leaving the registry untouched until the names are checked. The previous list is
    // put back right after, before any return.
    ParserEntry** previous = parser_registry_capture(&captured);
    LoadedModule code;
    ModuleFileId id;
    std::string why;
    ModuleRefusal refusal = module_load(path, ZINDO_MODULE_ABI_TAG, &code, &id, &why);
    parser_registry_capture(previous);

    const char* file = path.c_str();
    switch (refusal) {
    case ModuleRefusal::none: break;
    case ModuleRefusal::not_a_module:
        report_warning(&z.sink, "%s is not a parser module (%s); it is left out of the menu.", file, why.c_str());
        break;
    case ModuleRefusal::other_abi:
        report_warning(&z.sink,
                       "%s was built against other Zindo Pelkwin headers or options (%s); "
                       "rebuild it against this installation.",
                       file, why.c_str());
        break;
    case ModuleRefusal::load_failed: report_warning(&z.sink, "%s cannot be loaded: %s", file, why.c_str()); break;
    }
    if (refusal != ModuleRefusal::none) {
        refused.push_back({path, id});
        return;
    }

    // Copied out of the list first because parser_registry_add overwrites next; walking the list
    // while adding would stray into the registry.
    std::vector<ParserEntry*> entries;
    for (ParserEntry* e = captured; e != nullptr; e = e->next) entries.push_back(e);
    const char* taken = nullptr;
    std::string owner = "a built-in parser";
    for (size_t i = 0; i < entries.size() && taken == nullptr; ++i) {
        // The module's own entries are not in the registry yet, so they are compared with each
        // other here. Case is ignored: "Echo" and "echo" clash.
        for (size_t j = 0; j < i; ++j)
            if (parser_name_compare(entries[i]->name, entries[j]->name) == 0) {
                taken = entries[i]->name;
                owner = "another parser of the same module";
            }
        if (taken == nullptr && parser_name_registered(entries[i]->name)) {
            taken = entries[i]->name;
            // Looks for the module that owns the name; if none does, owner keeps its built-in
            // default.
            for (const Module& m : modules)
                for (ParserEntry* e : m.entries)
                    if (parser_name_compare(e->name, taken) == 0) owner = m.path;
        }
    }
    if (entries.empty() || taken != nullptr) {
        if (entries.empty())
            report_warning(&z.sink,
                           "%s registers no parser (it has no static ParserEntry); it is left out of the menu.",
                           file);
        else
            report_warning(&z.sink, "%s is not loaded: its parser name \"%s\" is taken already, by %s.", file,
                           taken, owner.c_str());
        refused.push_back({path, id});
        // This code was loaded before its names were refused, so it has to be retired like a
        // dropped module. None of its entries reached the registry.
        old_code.push_back(code);
        return;
    }
    for (ParserEntry* e : entries) parser_registry_add(e);
    modules.push_back({path, id, code, entries});
    if (again) report_info(&z.sink, "%s loaded again.", file);
}

void ModuleSet::unload_unused(Zindo& z) {
    if (old_code.empty() || z.parser) return;
    std::vector<char> busy(old_code.size(), 0);
    {
        // Held only for a walk of the pending tasks.
        CriticalSection::Guard guard(z.big_lock);
        for (ScheduledRecord* r = z.s.head; r != nullptr; r = r->next)
            for (size_t i = 0; i < old_code.size(); ++i)
                if (holds(old_code[i], r->task)) busy[i] = 1;
        // A task at a beat runs through the beat clock's own function task:
        // its code and argument are in the beat clock's records.
        for (int k = 0; k < BeatClock::task_count; ++k) {
            const BeatTask* b = z.s.beats.task(k);
            if (b == nullptr) continue;
            for (size_t i = 0; i < old_code.size(); ++i)
                if (old_code[i].contains(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(b->func))) ||
                    old_code[i].contains(b->arg))
                    busy[i] = 1;
        }
    }
    for (size_t i = old_code.size(); i-- > 0;) {
        if (busy[i]) continue;
        module_unload(&old_code[i]);
        old_code.erase(old_code.begin() + long(i));
    }
}
