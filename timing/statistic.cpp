// The process-wide list of statistics and the usage counter. The list head is
// constant-initialised, so statistics built during static initialisation (the
// module-level pools) can register in any order.
#include "timing/statistic.h"

static Statistic* head = nullptr;

Statistic::Statistic() {
    next = head;
    if (head) head->prev = this;
    head = this;
}

Statistic::~Statistic() {
    if (prev)
        prev->next = next;
    else if (head == this)
        head = next;
    if (next) next->prev = prev;
}

void reset_all() {
    for (Statistic* s = head; s; s = s->next) s->reset();
}

void print_all(FILE* f) {
    for (Statistic* s = head; s; s = s->next) s->print(f);
}

UsageCounter::UsageCounter(int capacity_, const char* name_) : capacity(capacity_), name(name_) {}

// Only the high-water mark starts again: what is in use stays in use.
void UsageCounter::reset() { high_water = 0; }

void UsageCounter::print(FILE* f) {
    if (!name || !*name) return;
    fprintf(f, "%s: %d of %d used\n\n", name, high_water.load(), capacity);
}
