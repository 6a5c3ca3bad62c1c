// HugeInputTest.cpp - a run whose records-by-variables matrix passes 2^31 bits
//
// 2.2 million records of 1000 variables make 2.2e9 cells, beyond any 32-bit
// index, in a data file of some 9 GB and a record results file of the same size.
// The run must end well and the last record, whose cells all lie beyond 2^31,
// must come out with the data it was given and the figures its data imply.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RunHarness.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

constexpr long long kRecords = 2'200'000;
constexpr int kVariables = 1000;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// Two files of 9 GB each on disk; in memory the bit matrices (about 1 GB) and
// the record results writer's buffers, which today grow with its output.
constexpr double kDiskNeeded = 20 * kGiB;
constexpr double kMemoryNeeded = 12 * kGiB;

double AvailableMemory()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    double kib = 0;
    while (meminfo >> key >> kib) {
        if (key == "MemAvailable:") return kib * 1024.0;
        meminfo.ignore(1 << 10, '\n');
    }
    return 0;
}

// The last complete line of a file, read from its end.
std::string LastLineOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const auto size = static_cast<std::int64_t>(fs::file_size(path));
    const std::int64_t tail = std::min<std::int64_t>(size, 64 << 10);
    in.seekg(size - tail);
    std::string text(static_cast<std::size_t>(tail), '\0');
    in.read(text.data(), tail);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

std::vector<std::string> SplitPlain(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, ',')) fields.push_back(field);
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

// Column 13 of every coefficient row (set 3, "Y|X"), in row order.
std::vector<double> YGivenXCoefficients(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<double> values;
    while (std::getline(in, line)) values.push_back(std::stod(SplitPlain(line)[12]));
    return values;
}

TEST(HugeInputTest, MatrixBeyondTwoToTheThirtyOneBitsRunsEndToEnd)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "skipped under the sanitizers: a run of 9 GB would take far too long there";
#endif
    ASSERT_GT(kRecords * kVariables, std::int64_t{1} << 31);
    CScratchDir work;
    const double disk = static_cast<double>(fs::space(work.Path()).available);
    if (disk < kDiskNeeded || AvailableMemory() < kMemoryNeeded) {
        GTEST_SKIP() << "needs " << kDiskNeeded / kGiB << " GiB of free disk and " << kMemoryNeeded / kGiB
                     << " GiB of free memory; this machine has " << disk / kGiB << " and " << AvailableMemory() / kGiB;
    }
    const fs::path generator = fs::path(POARATES_BINARY_DIR) / "examples" / "poarates-generate";
    const auto made = RunProgram(generator,
                                 {"--records", std::to_string(kRecords), "--variables", std::to_string(kVariables),
                                  "--hospitals", "3000", "--poa-columns", "1", "--missing-x", "0", "--missing-poa", "0",
                                  "--draws", "1", "--out", "."},
                                 work.Path());
    ASSERT_EQ(made.status, 0) << made.err;

    const auto start = std::chrono::steady_clock::now();
    const auto result = RunProgram(BuiltProgram("poarates"), {"control.txt"}, work.Path(), "timeout 600");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "[ info     ] run of " << kRecords << " x " << kVariables << " cells took " << seconds << " s\n";
    ASSERT_EQ(result.status, 0) << result.out.substr(result.out.size() > 2000 ? result.out.size() - 2000 : 0);
    const std::string log = ReadFile(work / "out/run.log");
    EXPECT_EQ(log.rfind("Number of records: 2200000\nNumber of variables: 1000\nNumber of hospitals: 3000\n", 0), 0u)
        << log;

    const auto data = SplitPlain(LastLineOf(work / "data.csv"));
    const auto record = SplitPlain(LastLineOf(work / "out/records.csv"));
    ASSERT_EQ(data.size(), 4u + 2 * (kVariables - 1));
    ASSERT_EQ(record.size(), 9u + 2 * kVariables);
    EXPECT_EQ(record[0], data[0]) << "the last record keeps its key";
    EXPECT_EQ(record[2], data[2]) << "and its outcome";
    const auto coefficients = YGivenXCoefficients(work / "coefficients.csv");
    ASSERT_EQ(coefficients.size(), static_cast<std::size_t>(kVariables));
    double s = coefficients[0];
    int mismatches = 0;
    for (int j = 1; j < kVariables; ++j) {
        const std::string& z = data[3 + j];
        const std::string& x = data[3 + kVariables - 1 + j];
        if (record[9 + j] != z) ++mismatches;
        if (record[9 + kVariables + j] != x) ++mismatches;
        if (x == "1") s += coefficients[static_cast<std::size_t>(j)];
    }
    EXPECT_EQ(mismatches, 0) << "cells beyond 2^31 must hold the bits that were read";
    const double expected = 1.0 / (1.0 + std::exp(-s));
    EXPECT_NEAR(std::stod(record[4]), expected, 1e-5 * expected) << "Y|X of the last record";
}

}  // namespace
