// The cost of parser modules at the menu, as the program pays it: the checks,
// the private copy, the load and the menu's printing (without the menu's own
// pause for the text window).
//  1. Reload: from a rebuilt one-parser module renamed into place (the rename
//     itself, the build tool's, not timed) to the menu listing it, beside a
//     bare dlopen + dlclose of the same file timed the same way: from a
//     rename over a file (another one, out of the module path). A rename over
//     a file leaves the next hundred microseconds or so slower for whatever
//     runs (here ext4 starts writing the new file out and drops the old
//     one); a bare dlopen + dlclose just after another is shown beside, warm.
//  2. The menu shown with 50 modules in the path and none changed (a stat of
//     each), beside the menu with no module at all; and the first menu, which
//     loads all 50, beside 50 bare dlopens.
//
//   module_reload [rounds]     (default 200)
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/modules.h"
#include "core/parser.h"
#include "core/zindo.h"

namespace {

namespace fs = std::filesystem;

int quiet(const char*, int) { return 0; }

double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::FILE* null_out = nullptr;

// What the menu does before it waits for a choice; true when name is listed.
bool show_menu(Zindo& z, ModuleSet& modules, const char* name) {
    modules.refresh(z);
    std::fprintf(null_out, "\nPlease select a parser by choosing a number from below:\n\t 0. exit\n");
    bool listed = false;
    int count = parser_count();
    for (int i = 0; i < count; ++i) {
        std::fprintf(null_out, "\t%2d. %s\n", i + 1, parser_name(i));
        if (name != nullptr && std::strcmp(parser_name(i), name) == 0) listed = true;
    }
    std::fflush(null_out);
    return listed;
}

struct Figures {
    double p50, p90;
};

Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}

std::string module_file(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "bench_module_%02d.so", i);
    return std::string(ZINDO_BENCH_MODULES) + "/" + name;
}

// A bare dlopen: the module's entries go to a list of their own, never into
// the registry.
void* bare_open(const fs::path& file) {
    ParserEntry* scratch = nullptr;
    ParserEntry** previous = parser_registry_capture(&scratch);
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    parser_registry_capture(previous);
    return h;
}

// A new file with the module's bytes, as a rebuild leaves it beside its place.
void stage(const std::string& from, const fs::path& to) {
    fs::remove(to);
    fs::copy_file(from, to);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
    null_out = std::fopen("/dev/null", "w");
    char pattern[] = "/tmp/zindo-module-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    fs::path dir(pattern);
    fs::create_directories(dir / "home");
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("ZINDO_PARSER_PATH", (dir / "path").c_str(), 1);
    fs::create_directories(dir / "path");

    Settings settings;
    settings.log_statistics = 0;
    settings.output_hook = quiet;
    {
        ModuleSet modules;  // outlives the environment, as in the program
        Zindo z(settings);

        // 1. Reload of one module.
        std::vector<double> reload, bare, warm;
        const std::string one = module_file(0);
        const fs::path placed = dir / "path" / "bench_module_00.so";
        const fs::path staged = dir / "path" / ".bench_module_00.so.new";
        // Out of the module path: renamed over before each baseline.
        const fs::path other = dir / "other.so";
        const fs::path other_staged = dir / ".other.so.new";
        stage(one, other);
        stage(one, staged);
        fs::rename(staged, placed);
        show_menu(z, modules, "bench_module_00");
        for (int i = 0; i < rounds; ++i) {
            stage(one, staged);
            fs::rename(staged, placed);
            // From the rename done: what the program does about it.
            double t0 = now_us();
            bool listed = show_menu(z, modules, "bench_module_00");
            reload.push_back(now_us() - t0);
            if (!listed) {
                std::fprintf(stderr, "the module is not in the menu after its reload\n");
                return 1;
            }
            fs::path copy = dir / ("bare-" + std::to_string(i) + ".so");
            stage(one, copy);
            stage(one, other_staged);
            fs::rename(other_staged, other);
            t0 = now_us();
            void* h = bare_open(copy);
            if (h != nullptr) dlclose(h);
            bare.push_back(now_us() - t0);
            fs::remove(copy);
            stage(one, copy);
            t0 = now_us();
            h = bare_open(copy);
            if (h != nullptr) dlclose(h);
            warm.push_back(now_us() - t0);
            fs::remove(copy);
        }
        Figures r = figures(reload), b = figures(bare), w = figures(warm);
        // The figures on lines of their own, whatever the environment printed
        // before them without ending its line (a device's notice at start).
        std::printf("\n");
        std::printf(
            "reload of a one-parser module, from its rename to the menu listing it: "
            "median %.1f us, p90 %.1f us (%d rounds)\n",
            r.p50, r.p90, rounds);
        std::printf(
            "baseline, dlopen + dlclose of the same file, from a rename over another file: median %.1f us, "
            "p90 %.1f us\n",
            b.p50, b.p90);
        std::printf("warm dlopen + dlclose of the same file, just after another: median %.1f us, p90 %.1f us\n",
                    w.p50, w.p90);
        fs::remove(placed);
        fs::remove(other);
        show_menu(z, modules, nullptr);

        // 2. The menu with no module, then with fifty.
        std::vector<double> empty, full;
        for (int i = 0; i < rounds; ++i) {
            double t0 = now_us();
            show_menu(z, modules, nullptr);
            empty.push_back(now_us() - t0);
        }
        for (int i = 0; i < 50; ++i)
            fs::copy_file(module_file(i), dir / "path" / fs::path(module_file(i)).filename());
        double t0 = now_us();
        bool listed = show_menu(z, modules, "bench_module_49");
        double first = now_us() - t0;
        if (!listed || modules.loaded() != 50) {
            std::fprintf(stderr, "%d of 50 modules loaded\n", modules.loaded());
            return 1;
        }
        for (int i = 0; i < rounds; ++i) {
            t0 = now_us();
            show_menu(z, modules, nullptr);
            full.push_back(now_us() - t0);
        }
        std::vector<void*> handles;
        t0 = now_us();
        for (int i = 0; i < 50; ++i) {
            fs::path copy = dir / ("bare-" + std::to_string(i) + ".so");
            fs::copy_file(module_file(i), copy);
            handles.push_back(bare_open(copy));
        }
        double bare_first = now_us() - t0;
        for (void* h : handles)
            if (h != nullptr) dlclose(h);
        Figures e = figures(empty), f = figures(full);
        std::printf("menu shown with 50 modules in the path, none changed: median %.1f us, p90 %.1f us\n", f.p50,
                    f.p90);
        std::printf("baseline, menu shown with no module: median %.1f us, p90 %.1f us\n", e.p50, e.p90);
        std::printf("first menu with 50 modules, loading them all: %.1f ms\n", first / 1000);
        std::printf("baseline, copying and dlopening the 50 files: %.1f ms\n", bare_first / 1000);
        z.install_parser(ParserHandle(), "");
    }
    fs::remove_all(dir);
    return 0;
}
