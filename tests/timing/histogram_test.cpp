// The histograms' counting and their printed charts, character for character.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "timing/histogram.h"

static int five_i(int i) { return 5 * i; }
static int power_of_two(int i) { return 1 << i; }
static int ten_i(int i) { return 10 * i; }

static std::string printed(Histogram& h) {
    char* data = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&data, &size);
    h.print(stream);
    fclose(stream);
    std::string text(data, size);
    free(data);
    return text;
}

static std::string stars(int n) { return std::string(size_t(n), '*'); }

TEST(Histogram, SchedulerLatenessChart) {
    Histogram h(12, five_i, "Scheduler Lateness");
    for (int x : {3, 7, 7, 80}) h.add(x);
    EXPECT_EQ(h.bins[11].hits, 1);   // 0 - 4
    EXPECT_EQ(h.bins[10].hits, 2);   // 5 - 9
    EXPECT_EQ(h.bins[0].hits, 1);    // 55 & up
    // Mean 4/12: a bin of one hit gets 60 stars, which just fits in 70
    // columns; two hits would get 120 and are cut to 60 with "+".
    std::string expected = "Scheduler Lateness:\n"
                           "    0 - 4  |" + stars(60) + "   1\n"
                           "    5 - 9  |" + stars(60) + "+   2\n";
    for (int a = 10; a < 55; a += 5)
        expected += "  " + std::to_string(a) + " - " + std::to_string(a + 4) + "  |\n";
    expected += "  55 & up  |" + stars(60) + "   1\n"
                "  (maximum = 80)\n\n";
    EXPECT_EQ(printed(h), expected);
}

TEST(Histogram, EmptyInputQueueUsageChart) {
    Histogram h(10, power_of_two, "Input Queue Usage");
    EXPECT_EQ(printed(h),
              "Input Queue Usage:\n"
              "          1  |\n"
              "      2 - 3  |\n"
              "      4 - 7  |\n"
              "     8 - 15  |\n"
              "    16 - 31  |\n"
              "    32 - 63  |\n"
              "   64 - 127  |\n"
              "  128 - 255  |\n"
              "  256 - 511  |\n"
              "   512 & up  |\n"
              "  (maximum = 0)\n\n");
}

TEST(Histogram, OneQuietWhenEmptyPrintsOnlyOnceItHasASample) {
    Histogram h(10, power_of_two, "Input Queue Usage");
    h.quiet_when_empty = true;
    EXPECT_EQ(printed(h), "");
    h.add(3);
    EXPECT_NE(printed(h).find("      2 - 3  |"), std::string::npos);
    h.reset();
    EXPECT_EQ(printed(h), "");
}

// One bin holding everything: 20 x 10 stars, cut at 70 - 12.
TEST(Histogram, OneBinHoldingEverySampleIsCut) {
    Histogram h(10, power_of_two, "Input Queue Usage");
    for (int i = 0; i < 5; ++i) h.add(1);
    std::string text = printed(h);
    EXPECT_NE(text.find("          1  |" + stars(58) + "+   5\n"), std::string::npos);
    EXPECT_NE(text.find("      2 - 3  |\n"), std::string::npos);
    EXPECT_NE(text.find("  (maximum = 1)\n\n"), std::string::npos);
}

// Bars round to the nearest star: with 8 samples in 3 bins the scale is 7.5,
// so 1, 3 and 4 hits draw 8, 23 and 30 stars.
TEST(Histogram, BarsRoundHalfUp) {
    Histogram h(3, ten_i, "Rounding");
    h.add(0);
    for (int i = 0; i < 3; ++i) h.add(15);
    for (int i = 0; i < 4; ++i) h.add(1000);
    EXPECT_EQ(printed(h), "Rounding:\n"
                          "    0 - 9  |" + stars(8) + "   1\n"
                          "  10 - 19  |" + stars(23) + "   3\n"
                          "  20 & up  |" + stars(30) + "   4\n"
                          "  (maximum = 1000)\n\n");
}

TEST(Histogram, SamplesBelowTheLowestBinAndReset) {
    Histogram h(12, five_i, "Scheduler Lateness");
    h.add(-2);
    EXPECT_EQ(h.maximum, 0);
    for (unsigned j = 0; j < h.bin_count; ++j) EXPECT_EQ(h.bins[j].hits, 0);
    h.add(12);
    EXPECT_EQ(h.maximum, 12);
    EXPECT_EQ(h.bins[9].hits, 1);
    h.reset();
    EXPECT_EQ(h.maximum, 0);
    EXPECT_EQ(h.bins[9].hits, 0);
    EXPECT_EQ(h.bins[9].lower, 10);
}

// Bins of width one get a single number as their label.
TEST(Histogram, UnitWidthLabels) {
    Histogram h(3, nullptr, "Small");
    h.add(1);
    h.add(1);
    h.add(2);
    // Bounds 0, 1, 2; mean 1: 2 hits give 40 stars, 1 gives 20.
    EXPECT_EQ(printed(h), "Small:\n"
                          "       0  |\n"
                          "       1  |" + stars(40) + "   2\n"
                          "  2 & up  |" + stars(20) + "   1\n"
                          "  (maximum = 2)\n\n");
}
