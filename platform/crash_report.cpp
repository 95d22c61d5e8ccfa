// The crash report: fixed tables filled beforehand, and a handler that only
// reads them and calls write, open, fstat, close, clock_gettime, nanosleep,
// gettid, sigaction and raise, all async-signal-safe. dladdr and the formatting functions of the C
// library are not (they may take locks or allocate), so the handler finds the
// module by the ranges of the table and formats its numbers itself.
#include "platform/crash_report.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int crash_signal_count = sizeof crash_signals / sizeof crash_signals[0];
struct sigaction previous[crash_signal_count];
bool installed[crash_signal_count] = {};

static_assert(std::atomic<uintptr_t>::is_always_lock_free, "the handler needs lock-free atomics");

// Copies at most size - 1 bytes and always ends the text.
void copy_text(char* to, unsigned size, const char* from) {
    unsigned i = 0;
    for (; from != nullptr && from[i] != '\0' && i + 1 < size; ++i) to[i] = from[i];
    to[i] = '\0';
}

// A text the main thread replaces while the handler may read it: written into
// the buffer not being shown, then shown.
template <unsigned Size>
struct Latest {
    char text[2][Size] = {};
    std::atomic<int> shown{-1};  // -1: none

    void set(const char* value) {
        if (value == nullptr) {
            shown.store(-1);
            return;
        }
        int next = shown.load() == 0 ? 1 : 0;
        copy_text(text[next], Size, value);
        shown.store(next);
    }
    const char* get() const {
        int i = shown.load();
        return i < 0 ? nullptr : text[i];
    }
};

struct ModuleSlot {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    char path[512] = {};
    bool used = false;  // main thread only
};
constexpr int module_slots = 64;
ModuleSlot modules[module_slots];

Latest<512> loading;
Latest<64> parser;

struct LogEntry {
    char path[4200] = {};
    char head[4096] = {};
    long utc_offset = 0;
};
LogEntry log_entries[2];
std::atomic<int> log_shown{-1};

// Builds text in a fixed buffer.
struct Line {
    char* text;
    unsigned size;
    unsigned used = 0;

    Line(char* t, unsigned s) : text(t), size(s) {
        if (size > 0) text[0] = '\0';
    }
    Line& add(const char* s) {
        for (; s != nullptr && *s != '\0' && used + 1 < size; ++s) text[used++] = *s;
        if (size > 0) text[used] = '\0';
        return *this;
    }
    // Right-aligned in width characters, padded with pad.
    Line& number(long value, int width = 0, char pad = ' ') {
        char digits[24];
        int n = 0;
        bool negative = value < 0;
        unsigned long v = negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            digits[n++] = char('0' + v % 10);
            v /= 10;
        } while (v != 0 && n < 22);
        if (negative) digits[n++] = '-';
        char one[2] = {pad, '\0'};
        for (int i = n; i < width; ++i) add(one);
        for (int i = n - 1; i >= 0; --i) {
            one[0] = digits[i];
            add(one);
        }
        return *this;
    }
};

const char* signal_words(int signal) {
    switch (signal) {
    case SIGSEGV: return "a segmentation fault (SIGSEGV)";
    case SIGBUS: return "a bus error (SIGBUS)";
    case SIGILL: return "an illegal instruction (SIGILL)";
    case SIGFPE: return "an arithmetic error (SIGFPE)";
    default: return "a fatal signal";
    }
}

// asctime's form, without the line end: "Thu Dec 24 21:43:18 2026".
void add_time(Line& line, long utc_offset) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    long long t = static_cast<long long>(now.tv_sec) + utc_offset;
    long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long seconds = long(t - days * 86400);
    static const char* const week[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long long wd = days % 7;
    if (wd < 0) wd += 7;
    // Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1;
    long long month = mp < 10 ? mp + 3 : mp - 9;
    long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    line.add(week[wd]).add(" ").add(months[month - 1]).number(long(day), 3).add(" ");
    line.number(seconds / 3600, 2, '0').add(":").number(seconds / 60 % 60, 2, '0').add(":");
    line.number(seconds % 60, 2, '0').add(" ").number(long(year));
}

void write_all(int fd, const char* text) {
    unsigned n = 0;
    while (text[n] != '\0') ++n;
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w <= 0) return;
        text += w;
        n -= unsigned(w);
    }
}

void write_log(const char* report) {
    int i = log_shown.load();
    if (i < 0) return;
    const LogEntry& e = log_entries[i];
    // A FIFO or a device of that name is never waited on.
    int fd = open(e.path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char tail[1400];
        Line line(tail, sizeof tail);
        add_time(line, e.utc_offset);
        line.add("\n\n").add(report).add("\n");
        line.add("------------------------------------------------------------------------------\n");
        write_all(fd, e.head);
        write_all(fd, tail);
    }
    close(fd);
}

uintptr_t fault_pc(void* context) {
    if (context == nullptr) return 0;
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return uintptr_t(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return uintptr_t(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

// 0: no crash yet; 1: the first crash's report is being written; 2: written.
std::atomic<int> crashing{0};
std::atomic<long> crashing_thread{0};
static_assert(std::atomic<long>::is_always_lock_free, "the handler needs lock-free atomics");

void sleep_a_millisecond() {
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
}

void on_crash(int signal, siginfo_t*, void* context) {
    long me = long(syscall(SYS_gettid));
    int none = 0;
    if (crashing.compare_exchange_strong(none, 1)) {
        crashing_thread.store(me);
        char text[1024];
        crash_describe(signal, fault_pc(context), text, sizeof text);
        // The log first: a file never waits, while standard error may be a
        // terminal or a pipe that takes nothing.
        write_log(text);
        write_all(STDERR_FILENO, "\n");
        write_all(STDERR_FILENO, text);
        write_all(STDERR_FILENO, "\n");
        crashing.store(2);
    } else if (crashing_thread.load() != me) {
        // Another thread crashed first and is writing its report: this one
        // waits for it (a standard error that never takes the line holds it
        // at most a minute), then lets that thread end the process with its
        // own signal, as its report says. A crash inside the report itself,
        // on the reporting thread, goes straight on to the end.
        for (int i = 0; i < 60000 && crashing.load() != 2; ++i) sleep_a_millisecond();
        for (int i = 0; i < 1000; ++i) sleep_a_millisecond();
    }
    // Ends by the same signal: with the default action restored, the faulting
    // instruction faults again on return; a signal that was sent is raised
    // again (it is blocked until the handler returns).
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
}

}  // namespace

void crash_describe(int signal, uintptr_t pc, char* text, unsigned size) {
    Line line(text, size);
    line.add("Zindo Pelkwin crashed with ").add(signal_words(signal));
    const char* module = nullptr;
    for (ModuleSlot& m : modules) {
        uintptr_t b = m.begin.load(std::memory_order_acquire);
        uintptr_t e = m.end.load(std::memory_order_acquire);
        if (b != 0 && pc >= b && pc < e) module = m.path;
    }
    const char* running = parser.get();
    const char* loaded = loading.get();
    if (module != nullptr) {
        line.add(" in the code of the parser module ").add(module);
    } else if (loaded != nullptr) {
        line.add(" while loading the parser module ").add(loaded).add(" (in its static constructors)");
    } else {
        line.add(" in the program's own code");
    }
    if (running != nullptr)
        line.add(", while ").add(running).add(" ran.");
    else
        line.add(", with no parser running.");
}

void crash_report_install() {
    // Where the handler runs when the stack itself has overflowed.
    static char alternate[64 * 1024];
    stack_t st = {};
    st.ss_sp = alternate;
    st.ss_size = sizeof alternate;
    sigaltstack(&st, nullptr);
    for (int i = 0; i < crash_signal_count; ++i) {
        if (installed[i]) continue;
        struct sigaction action = {};
        action.sa_sigaction = on_crash;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        if (sigaction(crash_signals[i], &action, &previous[i]) == 0) installed[i] = true;
    }
}

void crash_report_restore() {
    for (int i = 0; i < crash_signal_count; ++i)
        if (installed[i] && sigaction(crash_signals[i], &previous[i], nullptr) == 0) installed[i] = false;
}

int crash_module_add(uintptr_t begin, uintptr_t end, const char* path) {
    for (int i = 0; i < module_slots; ++i) {
        ModuleSlot& m = modules[i];
        if (m.used) continue;
        m.used = true;
        copy_text(m.path, sizeof m.path, path);
        m.end.store(end, std::memory_order_release);
        m.begin.store(begin, std::memory_order_release);
        return i;
    }
    return -1;
}

void crash_module_remove(int slot) {
    if (slot < 0 || slot >= module_slots) return;
    ModuleSlot& m = modules[slot];
    m.begin.store(0, std::memory_order_release);
    m.end.store(0, std::memory_order_release);
    m.used = false;
}

void crash_module_loading(const char* path) { loading.set(path); }

void crash_parser_running(const char* name) { parser.set(name); }

void crash_log_prepare(const char* path, const char* head, long utc_offset) {
    if (head == nullptr || path == nullptr) {
        log_shown.store(-1);
        return;
    }
    int next = log_shown.load() == 0 ? 1 : 0;
    LogEntry& e = log_entries[next];
    copy_text(e.path, sizeof e.path, path);
    copy_text(e.head, sizeof e.head, head);
    e.utc_offset = utc_offset;
    log_shown.store(next);
}
